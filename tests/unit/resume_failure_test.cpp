// Why WriteStream ended a resume, as LastResumeFailure() reports it: the driver gives the
// --skip advice for every reason but a partial file of another stream. The messages come
// through a socket pair, so no server and no network are involved.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"
#include "tool/flvwriter.h"

// Found by the test's printer through the enum's own (global) namespace.
static void PrintTo(ResumeFailure f, std::ostream *os) {
    static const char *const kNames[] = {"kNone", "kAnotherStream", "kGap", "kNotFound"};
    *os << kNames[(int)f];
}

namespace {

using namespace ktest;

struct Sent {
    uint8_t type;
    uint32_t ts;
    std::string body;
};

std::string Tag(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32(11 + (uint32_t)data.size());
}

// The partial file's: resume at 6000 ms from this keyframe, and this onMetaData.
constexpr uint32_t kT = 6000;
const std::string kKey = Hex("17 01 00 00 00 AA BB CC");
const std::string kMeta = Hex("02 000A 6F6E4D65746144617461 08 00000000 000009");
// Another field: the server's fields are what tells streams apart.
const std::string kOtherMeta =
    Hex("02 000A 6F6E4D65746144617461 08 00000001 0005 7769647468 00 4034000000000000 000009");
const std::string kOtherKey = Hex("17 01 00 00 00 AA BB CD");
const std::string kAvcConfig = Hex("17 00 00 00 00 01 64 00 0D");
const std::string kInter = Hex("27 01 00 00 00 DD EE");

struct Outcome {
    int last = 0; // the last WriteStream result
    ResumeFailure failure = ResumeFailure::kNone;
    std::string log;
};

// Sends the messages down one end of a socket pair and runs WriteStream on the other until
// it has nothing more (-1) or the resume fails (-2).
Outcome Feed(const std::vector<Sent> &messages) {
    Outcome o;
    ResetWriteStreamState();
    EXPECT_EQ(LastResumeFailure(), ResumeFailure::kNone);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        return o;
    }
    std::string bytes;
    for (const Sent &m : messages)
        bytes += Message(0, m.type == kAudio ? 4 : 6, m.ts, m.type, 1, m.body);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    shutdown(fds[1], SHUT_WR);

    LogCapture log;
    RTMP_LIB::CRTMP rtmp;
    rtmp.m_socket = fds[0];
    std::string metadata = kMeta;
    std::string keyframe = kKey;
    std::vector<FlvTagCopy> held;
    unsigned int bufLen = 64;
    char *buffer = (char *)calloc(1, bufLen);
    unsigned int lastTs = 0;
    unsigned char flags = 0;
    for (size_t i = 0; i <= messages.size(); i++) {
        o.last = WriteStream(&rtmp, &buffer, bufLen, &lastTs, true, kT, &metadata[0],
                             (unsigned)metadata.size(), &keyframe[0], kVideo,
                             (unsigned)keyframe.size(), &flags, &held);
        if (o.last < 0)
            break;
    }
    free(buffer);
    o.failure = LastResumeFailure();
    o.log = log.Text();
    close(fds[1]);
    return o;
}

struct Row {
    const char *name;
    std::vector<Sent> messages;
    int last;
    ResumeFailure failure;
    std::string logLine; // "" for none expected
};

std::vector<Sent> DifferentKeyframeAtZeroThenFifty() {
    std::vector<Sent> v = {{kVideo, 0, kOtherKey}};
    for (int i = 0; i < 50; i++)
        v.push_back({kAudio, 0, Hex("AF 01 02")});
    return v;
}

const char kAnother[] = "ERROR: WriteStream, the partial file belongs to another stream: ";

std::vector<Row> Rows() {
    return {
        {"MetadataDiffers",
         {{kNotify, 0, kOtherMeta}, {kVideo, 0, kKey}},
         -2,
         ResumeFailure::kAnotherStream,
         std::string(kAnother) + "its metadata differs from the server's\n"},
        // A server keeping its timeline sends the keyframe at T: one that differs is not
        // this stream's.
        {"KeyframeAtTheResumeTimestampDiffers",
         {{kNotify, 0, kMeta}, {kVideo, kT, kOtherKey}},
         -2,
         ResumeFailure::kAnotherStream,
         std::string(kAnother) + "its keyframe at 6000 ms differs from the server's\n"},
        {"KeyframeInsideAnAggregateDiffers",
         {{kFlv, 0, Tag(kVideo, kT, kOtherKey)}},
         -2,
         ResumeFailure::kAnotherStream,
         "ERROR: FLV Stream: Keyframe doesn't match!\n"},
        // A codec configuration at T is resent after a seek; the keyframe follows.
        {"CodecConfigurationAtTheResumeTimestampPasses",
         {{kVideo, kT, kAvcConfig}, {kVideo, kT, kKey}, {kVideo, kT + 40, kInter}},
         -1,
         ResumeFailure::kNone,
         "DEBUG: Checked keyframe successfully!\n"},
        {"CodecConfigurationInsideAnAggregateIsNoProof",
         {{kFlv, 0, Tag(kVideo, kT, kAvcConfig)}},
         -2,
         ResumeFailure::kNotFound,
         "ERROR: FLV Stream: Keyframe doesn't match!\n"},
        // At 0 another keyframe proves nothing: the server may have sought elsewhere.
        {"DifferentKeyframeAtZeroIsNotFound", DifferentKeyframeAtZeroThenFifty(), -2,
         ResumeFailure::kNotFound,
         "WARNING: Stream does not start with requested frame, ignoring data... \n"},
        {"StartAfterTheKeyframeIsAGap",
         {{kVideo, 8000, kOtherKey}},
         -2,
         ResumeFailure::kGap,
         "appending would leave a gap: message at 8000 ms, keyframe at 6000 ms\n"},
    };
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

class ResumeFailureTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResumeFailureTable, RecordsWhyTheResumeEnded) {
    const Row &r = GetParam();
    Outcome o = Feed(r.messages);
    EXPECT_EQ(o.last, r.last) << o.log;
    EXPECT_EQ(o.failure, r.failure) << o.log;
    EXPECT_NE(o.log.find(r.logLine), std::string::npos) << o.log;
    bool another = r.failure == ResumeFailure::kAnotherStream;
    // One ERROR where the mismatch is found, and only for another stream.
    EXPECT_EQ(o.log.find("another stream") != std::string::npos,
              another && r.logLine.find("another stream") != std::string::npos)
        << o.log;
}

INSTANTIATE_TEST_SUITE_P(FlvWriter, ResumeFailureTable, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// The reason stays until the next download starts.
TEST(FlvWriterResumeFailure, ResetClearsTheReason) {
    Outcome o = Feed({{kNotify, 0, kOtherMeta}});
    ASSERT_EQ(o.failure, ResumeFailure::kAnotherStream);
    EXPECT_EQ(LastResumeFailure(), ResumeFailure::kAnotherStream);
    ResetWriteStreamState();
    EXPECT_EQ(LastResumeFailure(), ResumeFailure::kNone);
}

} // namespace
