// WriteStream fed by a scripted server: which messages become which FLV bytes, and how a
// resumed stream is checked against the partial file's keyframe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/session_harness.h"
#include "support/wire_builder.h"
#include "tool/flvwriter.h"

namespace {

using namespace ktest;

// One message the server sends: type, timestamp and body in hex.
struct Sent {
    // Picks the chunk channel in Serve as well: audio goes out on channel 4, every other type on
    // 6.
    uint8_t type;
    uint32_t ts;
    std::string bodyHex;
};

// What WriteStream is asked to check when resuming.
struct Resume {
    // While this is false the remaining fields are still handed to WriteStream, but they are empty
    // or zero, as in a plain download.
    bool on = false;
    uint32_t ts = 0;
    // Left empty, it reaches WriteStream as a null pointer of size 0, which is how the cases
    // without metadata run.
    std::string metadataHex;
    uint8_t keyframeType = 0;
    std::string keyframeHex;
    // Audio tags the file holds just before its keyframe, stamped like it.
    std::vector<std::string> audioBeforeKeyframeHex;
};

// Everything one Feed run produced. If the session cannot attach it stays empty, and since each
// expected result list ends in -1 or -2, the comparison of results then fails.
struct Outcome {
    std::vector<int> results;
    std::string output;
    unsigned int lastTs = 0;
    unsigned char flags = 0;
    std::string log;
};

// Writes each message with a full header (format 0), so its timestamp is absolute and does not
// depend on the message before it. A case can therefore go back in time, such as 60000 followed by
// 59990, without working out deltas.
std::string Serve(const std::vector<Sent> &messages) {
    std::string bytes;
    for (const Sent &m : messages)
        bytes += Message(0, m.type == kAudio ? 4 : 6, m.ts, m.type, 1, Hex(m.bodyHex));
    return bytes;
}

// Calls WriteStream until the session has nothing more (-1) or a check fails (-2).
Outcome Feed(const std::vector<Sent> &messages, const Resume &resume = Resume(),
             const std::string &rawBytes = "") {
    // WriteStream carries state from call to call, such as how many messages it has dropped. The
    // cases share one process, so without this reset one case would start with the counts of the
    // one before.
    ResetWriteStreamState();
    ScriptedSession s;
    // The close after the last message is what makes WriteStream return -1 and ends the loop
    // below.
    s.server.Accept().Send(rawBytes.empty() ? Serve(messages) : rawBytes).Close();
    Outcome o;
    if (!s.Attach())
        return o;
    std::string metadata = Hex(resume.metadataHex);
    std::string keyframe = Hex(resume.keyframeHex);
    // Only type and data are filled in for these copies. The timestamp keeps its default, so a
    // case says which audio the file holds by its bytes alone.
    std::vector<FlvTagCopy> before;
    for (const std::string &hex : resume.audioBeforeKeyframeHex) {
        std::string data = Hex(hex);
        FlvTagCopy copy;
        copy.type = kAudio;
        copy.data.assign(data.begin(), data.end());
        before.push_back(copy);
    }
    // Kept small so that a longer tag forces WriteStream to grow the buffer. It must come from the
    // heap, because WriteStream gets the address of the pointer and may move the block; the free
    // below then releases whichever block is current.
    unsigned int bufLen = 64;
    char *buffer = (char *)calloc(1, bufLen);
    for (;;) {
        // One call handles one message, so the results line up with the messages sent: a positive
        // value is the number of bytes to append, 0 a message that was dropped. An aggregate
        // counts as one message however many tags it holds.
        int n = WriteStream(&s.rtmp, &buffer, bufLen, &o.lastTs, resume.on, resume.ts,
                            metadata.empty() ? nullptr : &metadata[0], (unsigned)metadata.size(),
                            keyframe.empty() ? nullptr : &keyframe[0], resume.keyframeType,
                            (unsigned)keyframe.size(), &o.flags, &before);
        o.results.push_back(n);
        if (n > 0)
            o.output.append(buffer, (size_t)n);
        // Both -1 and -2 stop the loop after being recorded, so a failed check leaves the later
        // messages unread and they add no results.
        if (n < 0)
            break;
    }
    free(buffer);
    o.log = s.log.Text();
    s.server.Wait(kScriptWait);
    return o;
}

// ---- Plain downloads ----

struct WriteCase {
    const char *name;
    std::vector<Sent> messages;
    // One value per message up to the end. For an audio body of 2 bytes it is 17: 11 bytes of tag
    // header, 2 of body and 4 of trailing size.
    std::vector<int> results;
    std::string outputHex;
    // Stays 0 when nothing was written. For an aggregate it comes from the inner tags and not from
    // the message's own timestamp: inner stamps 0x64 and 0x78 give 120 although the message is
    // stamped 0.
    unsigned int lastTs;
    // Which media was seen, with the bits of the FLV header: 1 for video, 4 for audio, 5 for both.
    // A corrupt aggregate can set a bit although it writes nothing, because the inner tag's type
    // is noted before its size is refused.
    unsigned char flags;
    std::vector<std::string> logLines; // each must appear
    std::vector<std::string> absent;   // none may appear
};

const std::string kKey = "17 01 00 00 00 AA BB CC"; // an H.264 keyframe NALU, shortened
// Seven bytes long, so as a tag it takes 7 + 15 = 22, which is where the 7 + 15 in the resume
// results comes from.
const std::string kInter = "27 01 00 00 00 DD EE";  // an inter frame

// The expected bytes are grouped as type, body size, lower three timestamp bytes, upper timestamp
// byte, stream id, body and trailing size. The trailing size covers header and body but not
// itself: a 2-byte body gives 11 + 2 = 13, written 0000000D. In the upper-byte case, 0x01000005 is
// split into 000005 and 01.
const WriteCase kWriteCases[] = {
    {"AudioTagWithHeaderAndSize",
     {{kAudio, 1000, "AF 01"}},
     {17, -1},
     "08 000002 0003E8 00 000000 AF01 0000000D",
     1000,
     4,
     {},
     {"WARNING"}},
    {"TimestampUpperByteGoesToTheEighthByte",
     {{kVideo, 0x01000005, "27 01 00 00 00 11"}},
     {21, -1},
     "09 000006 000005 01 000000 270100000011 00000011",
     0x01000005,
     1,
     {},
     {}},
    {"VideoInfoFrameDroppedSilently", {{kVideo, 40, "52 00"}}, {0, -1}, "", 0, 0, {}, {"ignoring"}},
    {"TinyVideoDroppedWithWarning",
     {{kVideo, 40, "17 00 00 00 00"}},
     {0, -1},
     "",
     0,
     0,
     {"WARNING: ignoring too small video packet: size: 5\n"},
     {}},
    {"TinyAudioDroppedWithWarning",
     {{kAudio, 40, "AF"}},
     {0, -1},
     "",
     0,
     0,
     {"WARNING: ignoring too small audio packet: size: 1\n"},
     {}},
    // nginx stamps onPlayStatus 0 at the end of a recorded stream; the tag is written but
    // the progress timestamp stays with the last media tag.
    {"ScriptDataDoesNotMoveTheProgressTimestamp",
     {{kVideo, 40, "27 01 00 00 00 11"}, {kNotify, 0, "02 000C 6F6E506C6179537461747573"}},
     {21, 30, -1},
     "09 000006 000028 00 000000 270100000011 00000011"
     "12 00000F 000000 00 000000 02000C6F6E506C6179537461747573 0000001A",
     40,
     1,
     {},
     {}},
    {"AggregateWithCorrectSizesCopiedAsIs",
     {{kFlv, 0,
       "08 000002 000064 00 000000 AF01 0000000D"
       "09 000003 000078 00 000000 270100 0000000E"}},
     {35, -1},
     "08 000002 000064 00 000000 AF01 0000000D"
     "09 000003 000078 00 000000 270100 0000000E",
     120,
     5,
     {},
     {"WARNING", "ERROR: Wrong"}},
    {"AggregateWrongInnerSizeCorrectedSilently",
     {{kFlv, 0, "08 000002 000064 00 000000 AF01 000000FF"}},
     {17, -1},
     "08 000002 000064 00 000000 AF01 0000000D",
     100,
     4,
     {},
     {"WARNING", "ERROR: Wrong"}},
    {"AggregateMissingLastSizeAppended",
     {{kFlv, 0, "09 000003 000078 00 000000 270100"}},
     {18, -1},
     "09 000003 000078 00 000000 270100 0000000E",
     120,
     1,
     {"WARNING: No tagSize found, appending!\n"},
     {}},
    // One to three bytes of a torn size are replaced; nothing stale follows.
    {"AggregateTornLastSizeReplaced",
     {{kFlv, 0, "09 000003 000078 00 000000 270100 0000"}},
     {18, -1},
     "09 000003 000078 00 000000 270100 0000000E",
     120,
     1,
     {"WARNING: No tagSize found, appending!\n"},
     {}},
    {"AggregateThreeTornBytesReplaced",
     {{kFlv, 0, "09 000003 000078 00 000000 270100 000000"}},
     {18, -1},
     "09 000003 000078 00 000000 270100 0000000E",
     120,
     1,
     {"WARNING: No tagSize found, appending!\n"},
     {}},
    {"AggregateInnerSizePastTheEndIsCorrupt",
     {{kFlv, 0, "09 000020 000078 00 000000 270100 0000000E"}},
     {-2},
     "",
     0,
     1,
     {"ERROR: Wrong data size (32), stream corrupted, aborting!\n"},
     {}},
    {"AggregateScriptTagDoesNotMoveTheTimestamp",
     {{kFlv, 0,
       "08 000002 000064 00 000000 AF01 0000000D"
       "12 000001 0000C8 00 000000 05 0000000C"}},
     {33, -1},
     "08 000002 000064 00 000000 AF01 0000000D"
     "12 000001 0000C8 00 000000 05 0000000C",
     100,
     4,
     {},
     {}},
};

// Makes googletest show the case name in its messages and not a dump of the struct's bytes.
void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.name;
}

class WriteStreamTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteStreamTable, WritesExpectedBytes) {
    const WriteCase &c = GetParam();
    Outcome o = Feed(c.messages);
    EXPECT_EQ(o.results, c.results);
    // Converting the expected text to bytes and back removes the table's own spacing, so only the
    // bytes are compared and a mismatch prints in one format.
    EXPECT_EQ(ToHex(o.output), ToHex(Hex(c.outputHex)));
    EXPECT_EQ(o.lastTs, c.lastTs);
    EXPECT_EQ(o.flags, c.flags);
    // Matching is by substring, so a case with an empty list makes no claim about the log.
    for (const std::string &line : c.logLines)
        EXPECT_NE(o.log.find(line), std::string::npos) << line << "\n" << o.log;
    for (const std::string &text : c.absent)
        EXPECT_EQ(o.log.find(text), std::string::npos) << text << "\n" << o.log;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(FlvWriter, WriteStreamTable, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The body is 5 + 300 = 305 bytes, which makes a tag of 320, five times the 64 bytes Feed starts
// with. It is also longer than one 128-byte chunk, so it has to be put together from several.
TEST(FlvWriter, LargeMessageGrowsTheBuffer) {
    std::string body = "27 01 00 00 00";
    for (int i = 0; i < 300; i++)
        body += " 5A";
    Outcome o = Feed({{kVideo, 80, body}});
    ASSERT_EQ(o.results, (std::vector<int>{305 + 15, -1}));
    EXPECT_EQ(ToHex(o.output), ToHex(FlvTagBytes(kVideo, 80, Hex(body))));
}

// Nine bytes of FLV header followed by a four-byte previous tag size of 0. The flags byte is 05,
// audio and video, as no media has been seen yet that could narrow it.
TEST(FlvWriter, HeaderIsThirteenBytes) {
    // Four bytes cannot hold the header, so WriteHeader has to enlarge the block through the
    // pointer.
    char *buffer = (char *)calloc(1, 4);
    ASSERT_EQ(WriteHeader(&buffer, 4), 13);
    EXPECT_EQ(ToHex(std::string(buffer, 13)), "46 4C 56 01 05 00 00 00 09 00 00 00 00");
    free(buffer);
}

// ---- Resumed streams ----

struct ResumeCase {
    const char *name;
    Resume resume;
    std::vector<Sent> messages;
    std::vector<int> results;
    // Only what is to be appended to the partial file: the checked keyframe and whatever the file
    // already holds must not show up here.
    std::string output; // raw bytes (built with FlvTagBytes)
    std::vector<std::string> logLines;
};

// Every resume case shares kKey as the file's last keyframe. Without metadataHex no metadata is
// compared, so a case can start straight with media.
Resume ResumeAt(uint32_t ts, const std::string &metadataHex = "") {
    Resume r;
    r.on = true;
    r.ts = ts;
    r.metadataHex = metadataHex;
    r.keyframeType = kVideo;
    r.keyframeHex = kKey;
    return r;
}

const std::string kMeta = "02 000A 6F6E4D65746144617461 08 00000000 000009"; // onMetaData, {}
// Another field (width 20): the server's fields are what tells streams apart.
const std::string kOtherMeta =
    "02 000A 6F6E4D65746144617461 08 00000001 0005 7769647468 00 4034000000000000 000009";

// Messages stamped 0 use up the allowance of 50 dropped messages. Those of ReplayThenKeyframe,
// stamped above 0 but before the keyframe, do not.
std::vector<Sent> ManyAt0(int n) {
    std::vector<Sent> v;
    for (int i = 0; i < n; i++)
        v.push_back({kAudio, 0, "AF 01 02"});
    return v;
}

std::vector<Sent> ReplayThenKeyframe() {
    std::vector<Sent> v;
    // Gives 149 messages, from 40 to 5960 ms, well beyond the 50 that would be allowed if they
    // counted.
    for (uint32_t ts = 40; ts < 6000; ts += 40)
        v.push_back({kVideo, ts, kInter});
    v.push_back({kVideo, 6000, kKey});
    v.push_back({kVideo, 6040, kInter});
    return v;
}

// The keyframe's stamp decides how the rest is treated. Found at 0, the timeline restarted: other
// media at 0 is dropped and later stamps are shifted, so 40 becomes 60000 + 40 = 60040. Found at
// the resume timestamp, the stamps are kept, and what follows the keyframe is written even when
// stamped slightly earlier, such as 59990.
const ResumeCase kResumeCases[] = {
    // A server that restarts its timeline: the keyframe comes at 0.
    {"KeyframeAtZeroCheckedThenTimelineContinued",
     ResumeAt(60000, kMeta),
     {{kNotify, 0, kMeta}, {kVideo, 0, kKey}, {kAudio, 0, "AF 01 02"}, {kVideo, 40, kInter}},
     {0, 0, 0, 7 + 15, -1},
     FlvTagBytes(kVideo, 60040, Hex(kInter)),
     {"DEBUG: Checked keyframe successfully!\n"}},
    // A server that keeps its timeline (nginx with an MP4): the keyframe comes at T.
    // What follows it stamped T is written: the file was cut just after the keyframe.
    {"KeyframeAtResumeTimestampAccepted",
     ResumeAt(60000, kMeta),
     {{kNotify, 0, kMeta},
      {kVideo, 60000, kKey},
      {kAudio, 60000, "AF 01 02"},
      {kAudio, 59990, "AF 01 03"},
      {kVideo, 60040, kInter}},
     {0, 0, 3 + 15, 3 + 15, 7 + 15, -1},
     FlvTagBytes(kAudio, 60000, Hex("AF 01 02")) + FlvTagBytes(kAudio, 59990, Hex("AF 01 03")) +
         FlvTagBytes(kVideo, 60040, Hex(kInter)),
     {"DEBUG: Checked keyframe successfully!\n"}},
    // ... unless the file holds it before its keyframe.
    {"KeptTimelineDropsWhatTheFileHoldsBeforeTheKeyframe",
     [] {
         Resume r = ResumeAt(60000, kMeta);
         // Only the message with these bytes is dropped. The next one has the same timestamp but
         // ends in 04, so it is new and gets written: the stamp alone does not decide.
         r.audioBeforeKeyframeHex = {"AF 01 02"};
         return r;
     }(),
     {{kNotify, 0, kMeta},
      {kVideo, 60000, kKey},
      {kAudio, 60000, "AF 01 02"},
      {kAudio, 60000, "AF 01 04"},
      {kVideo, 60040, kInter}},
     {0, 0, 0, 3 + 15, 7 + 15, -1},
     FlvTagBytes(kAudio, 60000, Hex("AF 01 04")) + FlvTagBytes(kVideo, 60040, Hex(kInter)),
     {"DEBUG: Checked keyframe successfully!\n"}},
    {"DifferentMetadataFailsTheResume",
     ResumeAt(60000, kMeta),
     {{kNotify, 0, kOtherMeta}, {kVideo, 0, kKey}},
     {-2},
     "",
     {}},
    {"FiftyDroppedMessagesAllowedTheFiftyFirstFails",
     ResumeAt(60000),
     ManyAt0(51),
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2},
     "",
     {"WARNING: Stream does not start with requested frame, ignoring data... \n"}},
    // nginx plays an FLV without keyframe index from its start: what comes before the
    // keyframe is already in the file and does not count against the limit.
    {"ReplayBeforeTheKeyframeDroppedWithoutCounting",
     ResumeAt(6000),
     ReplayThenKeyframe(),
     [] {
         // 149 replayed frames plus the keyframe itself, which is checked and dropped too. The
         // logged count stays at 149 because it leaves the keyframe out.
         std::vector<int> r(150, 0);
         r.push_back(7 + 15);
         r.push_back(-1);
         return r;
     }(),
     FlvTagBytes(kVideo, 6040, Hex(kInter)),
     {"DEBUG: WriteStream, dropped 149 messages the file already holds\n"}},
    // nginx starts an FLV with keyframe index at the next keyframe after T.
    {"MediaAfterTheResumeTimestampIsAGap",
     ResumeAt(6000),
     {{kVideo, 8000, kKey}},
     {-2},
     "",
     {"ERROR: WriteStream, stream restarts after the resume keyframe, appending would leave a "
      "gap: message at 8000 ms, keyframe at 6000 ms\n"}},
    {"KeyframeInsideAnAggregateWrittenFromAfterIt",
     ResumeAt(6000),
     {{kFlv, 0,
       ToHex(FlvTagBytes(kAudio, 5990, Hex("AF 01 09")) + FlvTagBytes(kVideo, 6000, Hex(kKey)) +
             FlvTagBytes(kVideo, 6040, Hex(kInter)))}},
     {7 + 15, -1},
     FlvTagBytes(kVideo, 6040, Hex(kInter)),
     {"DEBUG: Found keyframe with resume-keyframe timestamp!\n"}},
    {"MismatchingKeyframeInsideAnAggregateFails",
     ResumeAt(6000),
     {{kFlv, 0, ToHex(FlvTagBytes(kVideo, 6000, Hex("17 01 00 00 00 AA BB CD")))}},
     {-2},
     "",
     {"ERROR: FLV Stream: Keyframe doesn't match!\n"}},
    // The tag claims the keyframe's size but the body ends early: never read past it.
    {"KeyframeRunningPastTheAggregateFails",
     ResumeAt(6000),
     {{kFlv, 0, "09 000008 001770 00 000000 17 01 00"}},
     {-2},
     "",
     {"ERROR: FLV Stream: Keyframe doesn't match!\n"}},
};

void PrintTo(const ResumeCase &c, std::ostream *os) {
    *os << c.name;
}

class ResumeTable : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeTable, ChecksAndAppends) {
    const ResumeCase &c = GetParam();
    Outcome o = Feed(c.messages, c.resume);
    // For a resume the position of each 0 matters as well as the bytes: it shows which message was
    // dropped and at which one a check failed.
    EXPECT_EQ(o.results, c.results);
    EXPECT_EQ(ToHex(o.output), ToHex(c.output));
    for (const std::string &line : c.logLines)
        EXPECT_NE(o.log.find(line), std::string::npos) << line << "\n" << o.log;
}

INSTANTIATE_TEST_SUITE_P(FlvWriter, ResumeTable, ::testing::ValuesIn(kResumeCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
