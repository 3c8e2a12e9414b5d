// A live recording split into parts against nginx: parts begin at keyframes after the
// limit, each a whole seekable FLV from 0, their media joined equal to an unsplit
// recording of the same publication; names from the template that never replace a
// file; a cut continues the current part; --on-part-done and --report.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/seek_block.h"

namespace {

using namespace ktest;
using download_test::Contains;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{90};
constexpr uint32_t kKeyframeIntervalMs = 1000 * kMediaKeyframeInterval / kMediaFps;

// One line of the report, as Python's json module read it.
struct ReportLine {
    std::string type;
    std::map<std::string, std::string> fields; // numbers and strings as text
    std::vector<std::string> retryCauses;
};

// The report read by python3's json module: every line must be one JSON object.
std::vector<ReportLine> ReadReport(const std::string &path, std::string *error) {
    const char *script = "import json, sys\n"
                         "for raw in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
                         "    o = json.loads(raw)\n"
                         "    print(o['type'])\n"
                         "    for k, v in o.items():\n"
                         "        if k == 'retries':\n"
                         "            for r in v: print('retry\\t' + r['cause'])\n"
                         "        elif k != 'type': print(k + '\\t' + str(v))\n"
                         "    print('.')\n";
    RunResult r = ktest::Run({FindPeer("python3").path, "-c", script, path}, seconds(30));
    std::vector<ReportLine> lines;
    if (r.exitCode != 0) {
        *error = r.err;
        return lines;
    }
    std::istringstream in(r.out);
    std::string text;
    ReportLine current;
    bool open = false;
    while (std::getline(in, text)) {
        if (!open) {
            current = ReportLine();
            current.type = text;
            open = true;
        } else if (text == ".") {
            lines.push_back(current);
            open = false;
        } else {
            size_t tab = text.find('\t');
            std::string key = text.substr(0, tab), value = text.substr(tab + 1);
            if (key == "retry")
                current.retryCauses.push_back(value);
            else
                current.fields[key] = value;
        }
    }
    return lines;
}

std::vector<ReportLine> Parts(const std::vector<ReportLine> &lines) {
    std::vector<ReportLine> parts;
    for (const ReportLine &l : lines)
        if (l.type == "part")
            parts.push_back(l);
    return parts;
}

long Number(const ReportLine &l, const std::string &key) {
    auto it = l.fields.find(key);
    return it == l.fields.end() ? -1 : atol(it->second.c_str());
}

// Audio and video frames, codec configurations left out (every part repeats them).
std::vector<FlvTag> Frames(const FlvFile &f, uint32_t shift) {
    std::vector<FlvTag> frames;
    for (FlvTag t : MediaTags(f)) {
        if (t.IsSequenceHeader())
            continue;
        t.timestamp += shift;
        frames.push_back(t);
    }
    return frames;
}

// "" when `joined` and `whole` hold the same frames where both recorded (one recorder
// may have joined the publication a little later) up to the same last frame, their
// timestamps apart by one constant.
std::string SameFrames(const std::vector<FlvTag> &joined, const std::vector<FlvTag> &whole) {
    if (joined.empty() || whole.empty())
        return "no frames";
    auto find = [](const std::vector<FlvTag> &in, const FlvTag &t) {
        for (size_t i = 0; i < in.size(); i++)
            if (in[i].type == t.type && in[i].payload == t.payload)
                return (long)i;
        return -1L;
    };
    long a = 0, b = find(whole, joined[0]);
    if (b < 0) {
        a = find(joined, whole[0]);
        b = 0;
    }
    if (a < 0)
        return "the recordings share no frame";
    if (joined.size() - a != whole.size() - b)
        return "frames after the common start: " + std::to_string(joined.size() - a) + " joined, " +
               std::to_string(whole.size() - b) + " unsplit";
    const int64_t offset = (int64_t)whole[b].timestamp - (int64_t)joined[a].timestamp;
    for (size_t i = 0; a + i < joined.size(); i++) {
        const FlvTag &x = joined[a + i], &y = whole[b + i];
        if (x.type != y.type || x.payload != y.payload)
            return "frame " + std::to_string(i) + " after the common start differs";
        if ((int64_t)y.timestamp - (int64_t)x.timestamp != offset)
            return "frame " + std::to_string(i) + " at " + std::to_string(x.timestamp) +
                   " ms joined, " + std::to_string(y.timestamp) + " ms unsplit";
    }
    if (joined.size() - a < whole.size() / 2)
        return "the recordings overlap in less than half of the frames";
    return "";
}

// The files in dir whose names start with prefix, sorted.
std::vector<std::string> FilesStarting(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Split : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KTEST_NEED_PEER(FindPeer("python3"));
        ASSERT_TRUE(StartNginx(m_media->dir));
    }
    // Starts a recorder of the live stream "cam" with more arguments.
    void Record(Process &p, std::vector<std::string> args) {
        std::vector<std::string> argv = {KELVANE_BIN, "-r",          Nginx().LiveUrl("cam"),
                                         "--live",    "--live-wait", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(p.Start(argv));
        ASSERT_TRUE(p.WaitForStderr("Starting download", seconds(20))) << p.Stderr();
    }
    void Publish(Process &publisher, int publishSeconds) {
        ASSERT_TRUE(StartPausingPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"),
                                          publishSeconds, 0, 1));
    }
    void Finish(Process &p) {
        ASSERT_TRUE(p.Wait(kRunLimit)) << "still recording:\n" << p.Stderr();
        EXPECT_EQ(p.ExitCode(), 0) << p.Stderr();
    }
    // Every part: a whole FLV whose block tells the truth, whose media begins at 0 with a
    // keyframe, that ffprobe reads. Parts after the first begin with the codec
    // configurations (the first holds them where the publisher sent them).
    void CheckPart(const std::string &path, bool first) {
        SCOPED_TRACE(path);
        FlvFile f = ReadFlvFile(path);
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(CheckSeekBlock(ReadFile(path)), "");
        std::vector<FlvTag> media = MediaTags(f);
        ASSERT_GE(media.size(), 3u);
        EXPECT_EQ(media[0].timestamp, 0u);
        int configs = 0;
        for (const FlvTag &t : media) {
            if (!t.IsSequenceHeader())
                break;
            configs++;
        }
        std::string firstTags;
        for (size_t i = 0; i < media.size() && i < 6; i++)
            firstTags += std::to_string(media[i].type) + (media[i].IsSequenceHeader() ? "c" : "") +
                         "@" + std::to_string(media[i].timestamp) + " ";
        if (!first) {
            EXPECT_EQ(configs, 2) << "the audio and video configurations first: " << firstTags;
        }
        bool keyframeFirst = false;
        for (size_t i = 0; i < media.size(); i++)
            if (media[i].type == kFlvVideo && !media[i].IsSequenceHeader()) {
                keyframeFirst = media[i].IsKeyframe();
                break;
            }
        EXPECT_TRUE(keyframeFirst);
        PacketCounts c = ProbePackets(path);
        EXPECT_TRUE(c.ok) << c.error;
        EXPECT_GT(c.videoKeyframes, 0);
    }
    // The frames of the parts, each shifted by its first media time in the report.
    std::vector<FlvTag> Joined(const std::vector<ReportLine> &parts) {
        std::vector<FlvTag> joined;
        for (const ReportLine &p : parts) {
            FlvFile f = ReadFlvFile(p.fields.at("path"));
            EXPECT_TRUE(f.ok) << f.error;
            std::vector<FlvTag> frames = Frames(f, (uint32_t)Number(p, "first_ms"));
            joined.insert(joined.end(), frames.begin(), frames.end());
        }
        return joined;
    }
};

// Three recorders of one 20 s publication: split every 4 s of media (a program run on
// each part, a report), split on the clock every 2 s, and unsplit.
TEST_F(Split, EveryFourSecondsAtKeyframesJoinedEqualsOneRecording) {
    // A program whose path holds a space: a shell would not find it.
    const std::string program = Path("on done.sh");
    ASSERT_TRUE(WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + Path("done.txt") +
                                       "'\n[ $# -eq 1 ] || echo args >> '" + Path("done.txt") +
                                       "'\n"));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    Process split, clock, whole, publisher;
    Record(split, {"--split-every", "4", "-o", Path("part {part}.flv"), "--on-part-done", program,
                   "--report", Path("report.jsonl")});
    Record(clock, {"--split-every", "2", "--split-at-clock", "--utc", "-o",
                   Path("clock-%s-{part}.flv"), "--report", Path("clock.jsonl")});
    Record(whole, {"-o", Path("whole.flv")});
    Publish(publisher, 20);
    ASSERT_TRUE(publisher.Wait(kRunLimit));
    Finish(split);
    Finish(clock);
    Finish(whole);

    std::string error;
    std::vector<ReportLine> report = ReadReport(Path("report.jsonl"), &error);
    ASSERT_EQ(error, "");
    std::vector<ReportLine> parts = Parts(report);
    ASSERT_GE(parts.size(), 4u);
    ASSERT_EQ(report.back().type, "run");
    EXPECT_EQ(report.back().fields["verdict"], "complete");
    EXPECT_EQ(Number(report.back(), "exit_code"), 0);
    EXPECT_EQ(Number(report.back(), "attempts"), 1);
    EXPECT_EQ(Number(report.back(), "parts"), (long)parts.size());

    std::vector<std::string> files = FilesStarting(m_dir, "part ");
    ASSERT_EQ(files.size(), parts.size());
    std::set<std::string> done;
    std::istringstream doneLines(ReadFile(Path("done.txt")));
    for (std::string line; std::getline(doneLines, line);)
        done.insert(line);
    EXPECT_EQ(done, std::set<std::string>(files.begin(), files.end()));
    for (size_t i = 0; i < parts.size(); i++) {
        const ReportLine &p = parts[i];
        char name[32];
        snprintf(name, sizeof name, "part %03zu.flv", i + 1);
        EXPECT_EQ(p.fields.at("path"), Path(name));
        EXPECT_EQ(Number(p, "part"), (long)i + 1);
        EXPECT_EQ(Number(p, "bytes"), (long)ReadFile(p.fields.at("path")).size());
        EXPECT_GE(Number(p, "keyframes"), 1);
        CheckPart(p.fields.at("path"), i == 0);
        if (i + 1 < parts.size()) {
            // The next part begins at the first keyframe 4 s or more after this one began.
            long length = Number(parts[i + 1], "first_ms") - Number(p, "first_ms");
            EXPECT_GE(length, 4000) << name;
            EXPECT_LT(length, 4000 + (long)kKeyframeIntervalMs) << name;
            EXPECT_LT(Number(p, "last_ms"), Number(parts[i + 1], "first_ms"));
        }
    }
    FlvFile unsplit = ReadFlvFile(Path("whole.flv"));
    ASSERT_TRUE(unsplit.ok) << unsplit.error;
    EXPECT_EQ(SameFrames(Joined(parts), Frames(unsplit, 0)), "");

    // On the clock: every part after the first is named after the even second it follows.
    std::vector<ReportLine> clockParts = Parts(ReadReport(Path("clock.jsonl"), &error));
    ASSERT_GE(clockParts.size(), 3u);
    for (size_t i = 1; i < clockParts.size(); i++) {
        const std::string &path = clockParts[i].fields.at("path");
        long epoch = atol(path.c_str() + Path("clock-").size());
        EXPECT_EQ(epoch % 2, 0) << path;
        CheckPart(path, false);
    }
    EXPECT_EQ(SameFrames(Joined(clockParts), Frames(unsplit, 0)), "");
}

// By size, with strftime fields in the name: an existing part is never replaced, the
// counter moves past it.
TEST_F(Split, BySizeNamedFromTheTemplateWithoutReplacingAFile) {
    const time_t now = time(nullptr);
    char day[16], nextDay[16];
    const time_t later = now + 60;
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    strftime(nextDay, sizeof nextDay, "%Y%m%d", gmtime(&later));
    for (const char *d : {day, nextDay})
        ASSERT_TRUE(WriteFile(Path(std::string("cam-") + d + "-001.flv"), "not ours"));
    Process rec, publisher;
    Record(rec, {"--split-size", "64K", "--utc", "-o", Path("cam-%Y%m%d-{part}.flv"), "--report",
                 Path("report.jsonl")});
    Publish(publisher, 10);
    ASSERT_TRUE(publisher.Wait(kRunLimit));
    Finish(rec);

    for (const char *d : {day, nextDay})
        EXPECT_EQ(ReadFile(Path(std::string("cam-") + d + "-001.flv")), "not ours");
    std::string error;
    std::vector<ReportLine> parts = Parts(ReadReport(Path("report.jsonl"), &error));
    ASSERT_EQ(error, "");
    ASSERT_GE(parts.size(), 2u);
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string &path = parts[i].fields.at("path");
        EXPECT_TRUE(
            path == Path(std::string("cam-") + day + "-00" + std::to_string(i + 2) + ".flv") ||
            path == Path(std::string("cam-") + nextDay + "-00" + std::to_string(i + 2) + ".flv"))
            << path;
        const long bytes = (long)ReadFile(path).size();
        EXPECT_EQ(Number(parts[i], "bytes"), bytes);
        if (i + 1 < parts.size()) {
            EXPECT_GE(bytes, 64 * 1024) << path;
        }
        CheckPart(path, i == 0);
    }
}

// A cut in the middle of a part: the retry continues that part, no new one begins.
TEST_F(Split, ACutMidPartIsContinuedInThePart) {
    FaultProxy proxy;
    proxy.SetFault(0, {Fault::kCut, 60000});
    ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();
    Process rec, publisher;
    ASSERT_TRUE(rec.Start(
        {KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live/cam",
         "--live", "--live-wait", "1", "--retries", "3", "--retry-delay", "1", "--split-every",
         "600", "-o", Path("p-{part}.flv"), "--report", Path("report.jsonl")}));
    ASSERT_TRUE(rec.WaitForStderr("Starting download", seconds(20))) << rec.Stderr();
    Publish(publisher, 10);
    ASSERT_TRUE(publisher.Wait(kRunLimit));
    Finish(rec);
    EXPECT_TRUE(proxy.Fired(0));

    std::string error;
    std::vector<ReportLine> report = ReadReport(Path("report.jsonl"), &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].fields["path"], Path("p-001.flv"));
    EXPECT_EQ(FilesStarting(m_dir, "p-"), std::vector<std::string>{Path("p-001.flv")});
    const ReportLine &run = report[1];
    EXPECT_EQ(run.type, "run");
    EXPECT_EQ(Number(run, "attempts"), 2);
    ASSERT_EQ(run.retryCauses.size(), 1u);
    EXPECT_TRUE(Contains(rec.Stderr(), run.retryCauses[0])) << run.retryCauses[0];
    FlvFile f = ReadFlvFile(Path("p-001.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(CheckSeekBlock(ReadFile(Path("p-001.flv"))), "");
    // Both connections' media in the one part, its timeline rising.
    std::vector<FlvTag> frames = Frames(f, 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames.back().timestamp, 5000u);
    EXPECT_TRUE(ProbePackets(Path("p-001.flv")).ok);
}

// What cannot go with splitting is a usage error before anything is opened.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    const char *line;
};

class SplitRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SplitRefusal, IsAUsageError) {
    const RefusalCase &c = GetParam();
    std::vector<std::string> argv = {KELVANE_BIN, "-r", "rtmp://127.0.0.1:1/live/cam", "--live"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = ktest::Run(argv, seconds(10));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
    EXPECT_FALSE(Contains(r.err, "Connecting")) << r.err;
}

const RefusalCase kRefusalCases[] = {
    {"ToStandardOutput", {"--split-every", "60", "-o", "-"}, "the parts of a split recording"},
    {"WithoutOutput", {"--split-size", "10M"}, "give -o TEMPLATE"},
    {"WithResume", {"--split-every", "60", "--resume", "-o", "/nonexistent/x.flv"}, "--resume"},
    {"ClockWithoutInterval", {"--split-at-clock", "-o", "x.flv"}, "needs --split-every"},
    {"UtcWithoutSplit", {"--utc", "-o", "x.flv"}, "--utc names the files"},
    {"SizeWithAWrongUnit", {"--split-size", "10X", "-o", "x.flv"}, "not \"10X\""},
    {"SizeZero", {"--split-size", "0", "-o", "x.flv"}, "not \"0\""},
    {"SizeAboveATebibyte", {"--split-size", "1025G", "-o", "x.flv"}, "not \"1025G\""},
    {"EveryZero", {"--split-every", "0", "-o", "x.flv"}, "--split-every needs"},
    {"HookOnStandardOutput", {"--on-part-done", "true", "-o", "-"}, "give -o FILE"},
};

INSTANTIATE_TEST_SUITE_P(Split, SplitRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
