#include "rtmp/rtmppacket.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/log.h"

namespace RTMP_LIB {

namespace {

// Bodies are page-aligned so that copies into them do not fall on the slow relative
// alignments, and allocated in whole pages.
constexpr size_t kBodyGranule = 4096;
constexpr std::align_val_t kBodyAlignment{kBodyGranule};
// Bodies up to this size get an eighth more room, so that the next message of about the
// same size fits the same block; larger ones get exactly their size (rounded to a page)
// and go back to the system when released, so a message costs its size and a page.
constexpr uint32_t kMaxPooledBody = 1024 * 1024;
// Rule: the pool keeps at most this many free bodies and this many bytes in them.
constexpr size_t kMaxPooledBodies = 256;
constexpr size_t kMaxPooledBytes = 2 * 1024 * 1024;

uint32_t RoundToGranule(size_t n) {
    return (uint32_t)((n + kBodyGranule - 1) / kBodyGranule * kBodyGranule);
}

void FreeBlock(char *block) {
    ::operator delete(block, kBodyAlignment);
}

struct FreeBody {
    char *block;
    uint32_t capacity;
};

// Set once the thread's pool is gone: packets that outlive it (statics destroyed after
// the thread's objects) free their bodies directly.
thread_local bool poolGone = false;

class BodyPool {
  public:
    BodyPool() = default;
    BodyPool(const BodyPool &) = delete;
    BodyPool &operator=(const BodyPool &) = delete;
    ~BodyPool() {
        for (const FreeBody &b : m_free)
            FreeBlock(b.block);
        m_free.clear();
        poolGone = true;
    }

    // The smallest free block that fits without wasting more than the body itself,
    // else a new one.
    char *Take(uint32_t size, uint32_t *pnCapacity) {
        if (poolGone)
            return NewBlock(size, pnCapacity);
        size_t best = m_free.size();
        for (size_t i = 0; i < m_free.size(); i++) {
            const uint32_t cap = m_free[i].capacity;
            if (cap >= size && cap <= 2 * (size_t)size + kBodyGranule &&
                (best == m_free.size() || cap < m_free[best].capacity))
                best = i;
        }
        if (best < m_free.size()) {
            FreeBody b = m_free[best];
            m_free[best] = m_free.back();
            m_free.pop_back();
            m_nFreeBytes -= b.capacity;
            *pnCapacity = b.capacity;
            return b.block;
        }
        return NewBlock(size, pnCapacity);
    }

    void Give(char *block, uint32_t capacity) {
        if (poolGone || capacity > kMaxPooledBody || m_free.size() >= kMaxPooledBodies ||
            m_nFreeBytes + capacity > kMaxPooledBytes) {
            FreeBlock(block);
            return;
        }
        m_free.push_back({block, capacity});
        m_nFreeBytes += capacity;
    }

  private:
    static char *NewBlock(uint32_t size, uint32_t *pnCapacity) {
        const uint32_t capacity =
            size > kMaxPooledBody ? RoundToGranule(size) : RoundToGranule(size + size / 8 + 1);
        char *block = static_cast<char *>(::operator new(capacity, kBodyAlignment, std::nothrow));
        *pnCapacity = block == nullptr ? 0 : capacity;
        return block;
    }

    std::vector<FreeBody> m_free;
    size_t m_nFreeBytes = 0;
};

thread_local BodyPool pool;

} // namespace

void ReleaseBody(char *body, uint32_t capacity) {
    if (body != nullptr)
        pool.Give(body, capacity);
}

RTMPPacket::RTMPPacket() : m_nTimeStamp(0), m_body(nullptr), m_nBodyCapacity(0) {
    Reset();
}

RTMPPacket::~RTMPPacket() {
    FreePacket();
}

RTMPPacket &RTMPPacket::operator=(const RTMPPacket &other) {
    m_nHeaderType = other.m_nHeaderType;
    m_nPacketType = other.m_nPacketType;
    m_nChannel = other.m_nChannel;
    m_nInfoField1 = other.m_nInfoField1;
    m_nInfoField2 = other.m_nInfoField2;
    m_bHasAbsTimestamp = other.m_bHasAbsTimestamp;
    m_nTimeStamp = other.m_nTimeStamp;
    m_nBodySize = other.m_nBodySize;
    m_nBytesRead = other.m_nBytesRead;
    m_body = other.m_body;
    m_nBodyCapacity = other.m_nBodyCapacity;
    return *this;
}

void RTMPPacket::Reset() {
    m_nHeaderType = 0;
    m_nPacketType = 0;
    m_nChannel = 0;
    m_nInfoField1 = 0;
    m_nInfoField2 = 0;
    m_bHasAbsTimestamp = false;
    m_nBodySize = 0;
    m_nBytesRead = 0;
    m_body = nullptr;
    m_nBodyCapacity = 0;
}

bool RTMPPacket::AllocPacket(int size, bool bZeroFill) {
    if (size < 0)
        return false;
    uint32_t capacity = 0;
    char *body = pool.Take(size > 0 ? (uint32_t)size : 1, &capacity);
    if (body == nullptr)
        return false;
    if (bZeroFill)
        memset(body, 0, size > 0 ? size : 1);
    m_body = body;
    m_nBodyCapacity = capacity;
    m_nBytesRead = 0;
    return true;
}

char *RTMPPacket::TakeBody(uint32_t *pnCapacity) {
    char *body = m_body;
    *pnCapacity = m_nBodyCapacity;
    m_body = nullptr;
    m_nBodyCapacity = 0;
    return body;
}

void RTMPPacket::FreePacketHeader() {
    ReleaseBody(m_body, m_nBodyCapacity);
    m_body = nullptr;
    m_nBodyCapacity = 0;
}

void RTMPPacket::FreePacket() {
    FreePacketHeader();
    Reset();
}

void RTMPPacket::Dump() {
    Log(LOG_LEVEL_DEBUG,
        "RTMP PACKET: packet type: 0x%02x. channel: 0x%02x. info 1: %d info 2: %d. Body size: %lu. "
        "body: 0x%02x",
        m_nPacketType, m_nChannel, (int)m_nInfoField1, (int)m_nInfoField2,
        (unsigned long)m_nBodySize, m_body ? (unsigned char)m_body[0] : 0);
}

} // namespace RTMP_LIB
