/*
 * Makes four short test clips with ffmpeg, counts the packets of a file with ffprobe and publishes
 * files to a URL. TestMedia builds the set once per process through MakeMedia, which reuses cached
 * files and takes a file lock so that parallel processes do not make them twice; MakeFile produces
 * each clip. A missing program or a failed run comes back as an error text or false, so callers
 * must check the result before they use it.
 */
#include "support/media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "support/peers.h"

namespace ktest {

namespace {
// Making all four files takes a few seconds; this only guards against a hang.
constexpr auto kMakeTimeout = std::chrono::seconds(240);
constexpr auto kProbeTimeout = std::chrono::seconds(60);
// Bump when a recipe changes, so old caches are not reused.
constexpr const char *kRecipeVersion = "v1";

// Without the shared directory the cache sits beside the tested binary: /b/tool gives
// /b/test-media/v1. The version is part of both paths, so a new one starts with an empty
// directory.
std::string CacheDir() {
    // scripts/test points both builds at one cache.
    const char *shared = getenv("KELVANE_MEDIA_DIR");
    if (shared != nullptr && *shared != '\0')
        return std::string(shared) + "/" + kRecipeVersion;
    std::string bin = KELVANE_BIN;
    size_t slash = bin.rfind('/');
    std::string buildDir = slash == std::string::npos ? "." : bin.substr(0, slash);
    return buildDir + "/test-media/" + kRecipeVersion;
}

// An empty file counts as absent, so it is made again.
bool NonEmptyFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::vector<std::string> VideoInput() {
    return {"-f", "lavfi", "-i",
            "testsrc2=size=320x180:rate=25:duration=" + std::to_string(kMediaSeconds)};
}
std::vector<std::string> AudioInput() {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(kMediaSeconds)};
}
// A keyframe comes every 50 frames, which is 2 seconds at the 25 frames per second of VideoInput.
// The equal minimum interval and the disabled scene detection keep encoder decisions from moving
// it.
std::vector<std::string> VideoCodec() {
    return {"-c:v", "libx264", "-preset",     "veryfast", "-pix_fmt",      "yuv420p",
            "-b:v", "100k",    "-maxrate",    "150k",     "-bufsize",      "300k",
            "-g",   "50",      "-keyint_min", "50",       "-sc_threshold", "0"};
}
std::vector<std::string> AudioCodec() {
    return {"-c:a", "aac", "-b:a", "48k", "-ar", "44100"};
}

// Runs one ffmpeg recipe into a temp name, then renames: a file in the cache is whole.
bool MakeFile(const std::string &ffmpeg, const std::string &out,
              const std::vector<std::vector<std::string>> &parts, const std::string &format,
              std::string &error) {
    // Checked again for each file under the lock: a process that waited finds the files the other
    // one made and skips them.
    if (NonEmptyFile(out))
        return true;
    const std::string tmp = out + ".part";
    // The -y option lets ffmpeg overwrite a .part file left by an interrupted run.
    std::vector<std::string> argv = {ffmpeg, "-nostdin", "-v", "error", "-y"};
    for (const auto &part : parts)
        argv.insert(argv.end(), part.begin(), part.end());
    // The format must be named, because ffmpeg cannot tell it from the .part ending.
    argv.insert(argv.end(), {"-f", format, tmp});
    RunResult r = Run(argv, std::chrono::duration_cast<std::chrono::milliseconds>(kMakeTimeout));
    // A clean exit is not enough: an empty output must not reach the cache either.
    if (!r.finished || r.exitCode != 0 || !NonEmptyFile(tmp)) {
        error = "ffmpeg failed for " + out + ": " + r.err;
        unlink(tmp.c_str());
        return false;
    }
    // Both names are in one directory, so the rename is atomic, and other processes see either no
    // file or the finished one.
    if (rename(tmp.c_str(), out.c_str()) != 0) {
        error = "cannot rename " + tmp;
        return false;
    }
    return true;
}

MediaSet MakeMedia() {
    MediaSet m;
    m.dir = CacheDir();
    m.avFlv = m.dir + "/av.flv";
    m.audioFlv = m.dir + "/audio.flv";
    m.videoFlv = m.dir + "/video.flv";
    m.mp4 = m.dir + "/av.mp4";
    std::error_code ec;
    std::filesystem::create_directories(m.dir, ec);
    if (ec) {
        m.error = "cannot create " + m.dir;
        return m;
    }
    // Needs no lock, since only finished files get these names. With all four present, the tests
    // run even where ffmpeg is not installed.
    if (NonEmptyFile(m.avFlv) && NonEmptyFile(m.audioFlv) && NonEmptyFile(m.videoFlv) &&
        NonEmptyFile(m.mp4)) {
        m.ok = true;
        return m;
    }
    PeerCheck ffmpeg = FindPeer("ffmpeg");
    if (!ffmpeg.missing.empty()) {
        m.error = ffmpeg.missing;
        return m;
    }
    // Parallel test processes: one makes the files, the others wait for the lock.
    const std::string lockPath = m.dir + "/.lock";
    // The lock file stays in the directory. The kernel drops the lock when its holder dies, so a
    // crashed run does not block later ones.
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        m.error = "cannot lock " + lockPath;
        if (lock >= 0)
            close(lock);
        return m;
    }
    const std::vector<std::string> noAudio = {"-an"}, noVideo = {"-vn"};
    const std::vector<std::string> mp4Flags = {"-movflags", "+faststart"};
    // Stops at the first failure, so m.error describes that one. Clips already finished stay
    // cached for the next attempt.
    bool ok =
        MakeFile(ffmpeg.path, m.avFlv, {VideoInput(), AudioInput(), VideoCodec(), AudioCodec()},
                 "flv", m.error) &&
        MakeFile(ffmpeg.path, m.audioFlv, {AudioInput(), noVideo, AudioCodec()}, "flv", m.error) &&
        MakeFile(ffmpeg.path, m.videoFlv, {VideoInput(), noAudio, VideoCodec()}, "flv", m.error) &&
        MakeFile(ffmpeg.path, m.mp4,
                 {VideoInput(), AudioInput(), VideoCodec(), AudioCodec(), mp4Flags}, "mp4",
                 m.error);
    flock(lock, LOCK_UN);
    close(lock);
    m.ok = ok;
    return m;
}

// The line "video,K__" raises both video counts, "video,___" only the first; other packet types
// are skipped. Output without any packets is still ok, with counts of 0, so tests must look at the
// numbers too.
PacketCounts ParseProbe(const RunResult &r) {
    PacketCounts c;
    if (!r.finished || r.exitCode != 0) {
        c.error = r.finished ? r.err : "ffprobe timed out";
        return c;
    }
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines look like "video,K__" or "audio,K__".
        size_t comma = line.find(',');
        std::string type = line.substr(0, comma);
        std::string flags = comma == std::string::npos ? "" : line.substr(comma + 1);
        if (type == "video") {
            c.video++;
            if (!flags.empty() && flags[0] == 'K')
                c.videoKeyframes++;
        } else if (type == "audio") {
            c.audio++;
        }
    }
    c.ok = true;
    return c;
}

PacketCounts Probe(const std::string &input, const std::string &stdinPath) {
    PeerCheck ffprobe = FindPeer("ffprobe");
    if (!ffprobe.missing.empty()) {
        PacketCounts c;
        c.error = ffprobe.missing;
        return c;
    }
    ProcessOptions o;
    o.stdinPath = stdinPath;
    // The p=0 setting leaves out the section name, so each line starts with the codec type, as
    // ParseProbe expects.
    return ParseProbe(Run({ffprobe.path, "-v", "error", "-show_entries", "packet=codec_type,flags",
                           "-of", "csv=p=0", input},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout), o));
}
} // namespace

// Threads that call at the same time wait for the first one. A failure is kept as well: later
// calls in this process return the same error without another attempt.
const MediaSet &TestMedia() {
    static std::once_flag once;
    static MediaSet media;
    std::call_once(once, [] { media = MakeMedia(); });
    return media;
}

PacketCounts ProbePackets(const std::string &path) {
    return Probe(path, "");
}

// Here pipe:0 makes ffprobe read its standard input, and the path travels as the file behind it.
PacketCounts ProbePacketsFromStdin(const std::string &path) {
    return Probe("pipe:0", path);
}

// The streams are copied at their natural speed (-re), not encoded again. False means either that
// ffmpeg is missing or that the process did not start.
bool StartPublisher(Process &publisher, const std::string &file, const std::string &url,
                    bool loop) {
    PeerCheck ffmpeg = FindPeer("ffmpeg");
    if (!ffmpeg.missing.empty())
        return false;
    std::vector<std::string> argv = {ffmpeg.path, "-nostdin", "-v", "error", "-re"};
    // An input option, so it has to come before -i; -1 repeats the file without end.
    if (loop)
        argv.insert(argv.end(), {"-stream_loop", "-1"});
    argv.insert(argv.end(), {"-i", file, "-c", "copy", "-f", "flv", url});
    return publisher.Start(argv);
}

// Pauses come only between rounds: 5 seconds of publishing, a pause of 2 and 3 rounds make
// 5+2+5+2+5, about 19 seconds. Each round is a new ffmpeg run, so it connects again and starts at
// the beginning of the file. A failing run ends the script with ffmpeg's exit code.
bool StartPausingPublisher(Process &publisher, const std::string &file, const std::string &url,
                           int publishSeconds, int pauseSeconds, int rounds) {
    PeerCheck ffmpeg = FindPeer("ffmpeg");
    if (!ffmpeg.missing.empty())
        return false;
    // Values travel as positional parameters, so no path needs shell quoting.
    const std::string loop = "i=0; while [ $i -lt \"$3\" ]; do"
                             " if [ $i -gt 0 ]; then sleep \"$2\"; fi;"
                             " \"$4\" -nostdin -v error -re -i \"$5\" -t \"$1\""
                             " -c copy -f flv \"$6\" || exit $?;"
                             " i=$((i + 1)); done";
    // The second "sh" fills $0, so the values after it become $1 to $6 in the order the script
    // uses them.
    return publisher.Start({"sh", "-c", loop, "sh", std::to_string(publishSeconds),
                            std::to_string(pauseSeconds), std::to_string(rounds), ffmpeg.path, file,
                            url});
}

} // namespace ktest
