#ifndef KELVANE_TESTS_SUPPORT_ENHANCED_FLV_H
#define KELVANE_TESTS_SUPPORT_ENHANCED_FLV_H

// FLV files in the extended video form (the codec named by a FourCC), made from a clip
// ffmpeg encodes: ffprobe lists the MP4's packets with their bytes (already NAL units
// with 4-byte lengths) and the stream's configuration record, and the tags are built
// here: onMetaData, a sequence start, coded frames (coded frames X where the
// composition time is 0) and a sequence end. VP9 in MP4 keeps its configuration in
// the vpcC box, which ffprobe does not show: that box is read from the file.
//
//   KTEST_NEED_PEER(ktest::FindEnhancedEncoder(ktest::VideoCodec::kHevc));
//   ktest::EnhancedClip clip = ktest::MakeEnhancedClip(dir, 8, ktest::VideoCodec::kHevc);
//   ASSERT_TRUE(clip.ok) << clip.error;
//   ... serve dir with nginx, play clip.name ("hvc1.flv"); compare with clip.tags ...

#include <ostream>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/peers.h"

namespace ktest {

enum class VideoCodec { kHevc, kAv1, kVp9 };

// "hevc", "av1", "vp9": for test names.
const char *CodecName(VideoCodec codec);
// How gtest shows a row's codec.
inline void PrintTo(VideoCodec codec, std::ostream *os) {
    *os << CodecName(codec);
}
// "hvc1", "av01", "vp09".
const char *CodecFourCc(VideoCodec codec);

struct EnhancedClip {
    bool ok = false;
    std::string error;
    std::string encoder;      // the ffmpeg encoder that made it, e.g. "libx265"
    std::string fourcc;       // "hvc1", "av01" or "vp09"
    std::string name;         // the FLV's file name in the folder
    std::string path;         // folder + "/" + name
    std::vector<FlvTag> tags; // as written, onMetaData first
    int keyframes = 0;
};

// The first encoder ffmpeg has for the codec (HEVC: libx265; AV1: libsvtav1, then
// libaom-av1; VP9: libvpx-vp9) as the path, or what is missing (skip rule of peers.h).
PeerCheck FindEnhancedEncoder(VideoCodec codec);

// Encodes `seconds` of 320x180 at 25 fps with a keyframe every second with that encoder
// and converts it to dir + "/" + fourcc + ".flv".
EnhancedClip MakeEnhancedClip(const std::string &dir, int seconds, VideoCodec codec);

// The extended video tags of an MP4's first video stream; false with a reason.
bool ConvertMp4ToEnhancedFlv(const std::string &mp4, const std::string &fourcc,
                             const std::string &flvPath, std::vector<FlvTag> *tags,
                             std::string *error);

} // namespace ktest

#endif
