#ifndef KELVANE_TOOL_PARTS_H
#define KELVANE_TOOL_PARTS_H

// A recording split into parts, and the account of every file the run finishes. A new
// part begins at the first seek point (a video keyframe; the first audio tag of a
// stream without video) at or after the limit: media time, bytes, or a multiple of the
// interval on the wall clock. Each part is a whole FLV file: the header, the server's
// last onMetaData (in the seek block when the file has one), the last codec
// configurations, then the keyframe, all stamped from 0. The tags are gathered for the
// output in the order they came; none is dropped or written twice at a boundary.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tool/flvwriter.h"
#include "tool/output.h"
#include "tool/seekmeta.h"

struct PartRules {
    uint32_t nEveryMs = 0; // media time of a part (or the clock's interval); 0: no limit
    uint64_t nSize = 0;    // bytes of a part; 0: no limit
    bool bAtClock = false; // nEveryMs boundaries fall on multiples of it on the wall clock
    bool bUtc = false;     // names (and clock boundaries) in UTC instead of local time
    bool Splits() const { return nEveryMs > 0 || nSize > 0; }
};

// What a finished file is known by.
struct PartAccount {
    std::string path;
    unsigned number = 0;                // the part counter (1 without splitting)
    bool bMedia = false;                // an audio or video tag reached the file
    uint32_t nFirstMs = 0, nLastMs = 0; // media time of its first and last media tag
    uint64_t nBytes = 0;
    uint32_t nKeyframes = 0; // video keyframes holding a picture
};

class Parts {
  public:
    // tmpl: the -o template when splitting; seek: the seek block each part gets
    // (nullptr: the server's metadata as it came).
    void SetUp(const PartRules &rules, const char *tmpl, SeekBlock *seek);
    bool Splitting() const { return m_rules.Splits(); }
    // Called with each part finished at a boundary.
    void OnFinished(std::function<void(const PartAccount &)> finished) {
        m_finished = std::move(finished);
    }

    // Laid-out tags for the output, written on as WriteOut does; before a boundary the
    // part ends and the next begins. False when a write failed or no part could be made
    // (logged; out.bWriteFailed set).
    bool Write(Output &out, char *tags, size_t len, bool bMedia);
    // The same for one tag around a held body (given back also when it fails).
    bool WriteHeld(Output &out, HeldTag &tag, bool bMedia);

    // The output's file is about to close: the flags byte of a part, the seek block, and
    // the file's account.
    PartAccount Closing(Output &out);
    // Whether a part of this run holds media, also one finished before the current.
    bool AnyMedia() const { return m_nFinishedWithMedia > 0; }
    unsigned Finished() const { return m_nFinishedWithMedia; }

  private:
    bool OpenPart(Output &out, time_t when);
    bool BeginsPart(const Output &out, unsigned char type, uint32_t ts, const char *data,
                    uint32_t size) const;
    bool NextPart(Output &out, uint32_t ts);
    void Note(char *header, unsigned char type, uint32_t ts, const char *data, uint32_t size);
    void NextClockBoundary(time_t now);
    time_t PartStartTime(time_t now) const;

    PartRules m_rules;
    std::string m_template;
    SeekBlock *m_seek = nullptr;
    std::function<void(const PartAccount &)> m_finished;

    bool m_bOpen = false; // a part file is open (splitting)
    std::string m_path;   // its name (the output's name points here)
    unsigned m_nNext = 1; // the counter of the next part
    unsigned m_nFinishedWithMedia = 0;
    char m_header[FLV_HEADER_SIZE] = {};
    uint32_t m_nBase = 0; // the recording's time of the part's 0
    time_t m_nClockBoundary = 0;
    PartAccount m_part;         // the current part as far as it went
    unsigned char m_nFlags = 0; // kinds of media in the current part
    bool m_bVideoSeen = false;

    // Written again at the start of every part.
    std::vector<char> m_metadata;   // the server's last onMetaData (data only)
    std::vector<char> m_configs[2]; // the last audio and video codec configuration
};

#endif
