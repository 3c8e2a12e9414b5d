#ifndef KELVANE_TOOL_CONTINUATION_H
#define KELVANE_TOOL_CONTINUATION_H

// After a lost connection the next attempt continues what this run wrote: a live
// recording follows its last tag, a recorded stream in a file continues like --resume
// from the file's last keyframe, one on standard output (or split into parts) from the
// last keyframe written, its repeats dropped.

#include "tool/download.h"
#include "tool/options.h"
#include "tool/resume.h"

// Makes the next attempt continue what this run wrote: dl's play start, resume state and
// output, and resume for the checks of the new stream. False when it cannot (logged).
bool PrepareContinuation(const DownloadSettings &settings, Download &dl, ResumeInfo &resume);

// A recorded stream in a file: the output is closed and the file read back as for
// --resume; from its last keyframe, or, with no keyframe after the first, started again
// (opened, its header pending). False (logged) when the file cannot be continued.
bool ContinueFile(const DownloadSettings &settings, Download &dl, ResumeInfo &resume);

// Standard output keeps what it got: the stream continues from the last keyframe written
// (dl.written), or starts over when there is none; what is there already is dropped.
void ContinueFromStdout(Download &dl, ResumeInfo &resume);

#endif
