#ifndef KELVANE_TESTS_SUPPORT_SEEK_BLOCK_H
#define KELVANE_TESTS_SUPPORT_SEEK_BLOCK_H

// Reads the seek block of a file (its first tag, an onMetaData with duration, filesize
// and keyframes { times, filepositions }, named seekpoint while it holds fewer than two
// entries) with an AMF0 reader of its own, and checks it against the file's own tags.
//
//   EXPECT_EQ(ktest::CheckSeekBlock(ReadFile(out)), "");

#include <string>
#include <vector>

#include "support/flv_reader.h"

namespace ktest {

struct SeekBlockFacts {
    bool ok = false;
    std::string error;
    double duration = -1;
    double filesize = -1;
    std::vector<double> times;
    std::vector<double> positions;
    size_t blockSize = 0;     // of the whole first tag, trailer included
    std::string serverFields; // the properties before streamduration/duration, as bytes
};

// The block's values as the file holds them.
SeekBlockFacts ReadSeekBlock(const std::string &file);

// "" when the block tells the truth about the file: filesize its size, duration the last
// media tag's time, every file position a seek point's tag (a video keyframe with a
// picture, or audio before any video) at the time given, every video keyframe listed
// (files short enough not to be thinned); otherwise what is wrong. lagMs > 0 accepts a
// block up to that much media time (and the bytes that came with it) behind the file.
std::string CheckSeekBlock(const std::string &file, unsigned lagMs = 0);

// The file without its block: the header and the tags after it.
std::string WithoutSeekBlock(const std::string &file);

} // namespace ktest

#endif
