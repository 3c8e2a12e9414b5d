#ifndef KELVANE_TOOL_FLVWRITER_H
#define KELVANE_TOOL_FLVWRITER_H

// Media messages of a session turned into FLV tags, with the checks that let a resumed
// download continue exactly after the partial file's last keyframe.

#include <cstdint>
#include <vector>

#include "foundation/flv.h"

namespace RTMP_LIB {
class CRTMP;
}

// Rule: waiting for the resume keyframe, the 51st dropped message of a kind ends the resume.
constexpr unsigned int MAX_IGNORED_FRAMES = 50;

// Messages other than aggregates, and aggregates, dropped while waiting for the keyframe.
extern unsigned int nIgnoredFrameCounter;
extern unsigned int nIgnoredFlvFrameCounter;

// WriteStream's results besides a byte count.
constexpr int kNothingToWrite = 0;        // a message consumed without output
constexpr int kNoMessage = -1;            // the session delivered nothing more (or no memory)
constexpr int kResumeOrStreamFailed = -2; // the resume check failed or an aggregate is corrupt

// Puts the 13-byte file header at the start of *ppBuffer (grown to 13 bytes when
// nBufLen is smaller). Returns 13, or -1 when memory ran out.
int WriteHeader(char **ppBuffer, unsigned int nBufLen);

// A copy of one tag of the partial file: its type and data.
struct FlvTagCopy {
    unsigned char type = 0;
    std::vector<char> data;
};

// Pulls the next media message from the session and lays it out as FLV tags at the start
// of *ppBuffer (replaced by a larger buffer when it needs more than nBufLen bytes).
// Returns the bytes to write, 0 for a message that produces nothing, -1 when the session
// delivered nothing (or memory ran out), -2 when the resume failed or an aggregate is
// corrupt. *pnTimestamp receives the timestamp of the last audio or video tag written.
// pTagsHeld: tags of the partial file that a server keeping its timeline may send again
// after the keyframe (see "servers that keep their timeline" in flvwriter.cpp); may be null.
int WriteStream(RTMP_LIB::CRTMP *pRtmp, char **ppBuffer, unsigned int nBufLen,
                unsigned int *pnTimestamp, bool bResuming, unsigned int nResumeTs,
                char *pFileMetadata, unsigned int nFileMetadataSize, char *pResumeKeyframe,
                unsigned char nResumeKeyframeType, unsigned int nResumeKeyframeSize,
                unsigned char *pnMediaFlags, const std::vector<FlvTagCopy> *pTagsHeld = nullptr);

// Plain messages of at least this many bytes are not copied into the caller's buffer by
// PullTags: their tag is written from the session's body where it lies.
constexpr unsigned int kMinHeldBody = 2048;

// One tag around a body taken from the session: its header, its data (within block)
// and its previous-tag-size. Whoever holds it gives block back with
// RTMP_LIB::ReleaseBody once the tag is written or dropped.
struct HeldTag {
    char header[FLV_TAG_HEADER_SIZE] = {};
    const char *data = nullptr;
    unsigned int size = 0;
    char trailer[FLV_TAG_TRAILER_SIZE] = {};
    char *block = nullptr; // nullptr: the tags were laid out in the buffer instead
    uint32_t capacity = 0;
};

// WriteStream with one difference: a plain message of kMinHeldBody bytes or more comes
// back in *pHeld (block set) instead of being copied to *ppBuffer. The result counts its
// bytes as a tag all the same.
int PullTags(RTMP_LIB::CRTMP *pRtmp, char **ppBuffer, unsigned int nBufLen,
             unsigned int *pnTimestamp, bool bResuming, unsigned int nResumeTs, char *pFileMetadata,
             unsigned int nFileMetadataSize, char *pResumeKeyframe,
             unsigned char nResumeKeyframeType, unsigned int nResumeKeyframeSize,
             unsigned char *pnMediaFlags, const std::vector<FlvTagCopy> *pTagsHeld, HeldTag *pHeld);

// One download per process keeps the resume state above; tests that run several in one
// process start each from scratch with this.
void ResetWriteStreamState();

// Why the resume checks ended the download (WriteStream's -2 while resuming).
enum class ResumeFailure {
    kNone,          // no check failed: the -2 came from a corrupt aggregate
    kAnotherStream, // the partial file belongs to another stream; no --skip can help
    kGap,           // the server started after the resume keyframe; an earlier one may do
    kNotFound,      // the stream did not restart with the resume keyframe
};

// The reason recorded by the last failed resume check since ResetWriteStreamState().
ResumeFailure LastResumeFailure();

#endif
