#ifndef KELVANE_TESTS_SUPPORT_ENHANCED_FLV_H
#define KELVANE_TESTS_SUPPORT_ENHANCED_FLV_H

// FLV files in the extended video form (the codec named by a FourCC), made from a clip
// ffmpeg encodes: ffprobe lists the MP4's packets with their bytes (already NAL units
// with 4-byte lengths) and the stream's configuration record, and the tags are built
// here: onMetaData, a sequence start, coded frames (coded frames X where the
// composition time is 0) and a sequence end.
//
//   ktest::EnhancedClip clip = ktest::MakeEnhancedClip(dir, 12);
//   ASSERT_TRUE(clip.ok) << clip.error;
//   ... serve dir with nginx, play clip.name ("hevc.flv"); compare with clip.tags ...

#include <string>
#include <vector>

#include "support/flv_reader.h"

namespace ktest {

struct EnhancedClip {
    bool ok = false;
    std::string error;
    std::string fourcc;       // "hvc1", "av01" or "vp09"
    std::string name;         // the FLV's file name in the folder
    std::string path;         // folder + "/" + name
    std::vector<FlvTag> tags; // as written, onMetaData first
    int keyframes = 0;
};

// Encodes `seconds` of 320x180 at 25 fps with a keyframe every second, with the first
// of libx265, libsvtav1, libaom-av1 and libvpx-vp9 that ffmpeg has, and converts it.
EnhancedClip MakeEnhancedClip(const std::string &dir, int seconds);

// The extended video tags of an MP4's first video stream; false with a reason.
bool ConvertMp4ToEnhancedFlv(const std::string &mp4, const std::string &fourcc,
                             const std::string &flvPath, std::vector<FlvTag> *tags,
                             std::string *error);

} // namespace ktest

#endif
