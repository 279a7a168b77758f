// replay.h -- plays a recorded camera session against a live server and
// compares the server's answers with the recorded ones.
//
// The camera sends exactly the recorded chunks, nothing of its own.  Before
// each chunk it waits until the server has sent the frames it had sent in
// the record before that chunk (so an acknowledgement never goes out before
// the frame it answers), at most answerWaitMs; a frame counts as sent, equal
// or not, when the replay has a frame of its group in its place, and as
// missing at once when the server has sent a frame equal to a later one of
// its group, or (for an answer) an answer equal to a later answer.  Then,
// unless fast, it keeps the recorded pacing: the recorded delay behind the
// last frame that came and behind the previous chunk, whichever ends later.
//
// Comparison of the server's frames (what counts as the same answer):
// - frames are compared decoded (header fields and payload; the escapes and
//   the checksum follow from them); a frame that does not decode is compared
//   byte for byte;
// - frames are grouped by command code, Y and Z frames by command and their
//   4-byte sub-command header; within a group the order must be the same,
//   between groups it is not compared (application commands race with the
//   answers to the camera);
// - timeStamp is compared in answers (C, D, F, J frames, the Y time and
//   capability answers, the Z time answers: they echo the camera's frame);
//   in frames the server originates it is the library's serial number and
//   is not compared;
// - time values are compared by form (a digit where the record has a digit,
//   every other byte equal): the time text of the Y 00 0B 00 01 answer, the
//   time text of the Z 00 0F 00 02 answer, the seconds of the Z 00 0F 00 04
//   answer, LED parking-record items 1, 2 and 12 (times and year);
// - the serial number a capture-all command (G) carries is not compared.
#ifndef CAMSIM_REPLAY_H
#define CAMSIM_REPLAY_H

#include "camsim.h"
#include "session.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace camsim {

struct ReplayOptions {
    uint16_t port = 0;                  // the server on 127.0.0.1
    std::string sourceIp = "127.0.0.2";
    bool fast = false;                  // no recorded delays, only the answer waits
    int answerWaitMs = 3000;            // longest wait for an answer a step needs
};

struct ReplayResult {
    bool connected = false;
    size_t chunksTotal = 0, chunksSent = 0;
    size_t recordedFrames = 0, replayedFrames = 0, sameFrames = 0;
    // One entry per difference; entries may hold several lines.
    std::vector<std::string> differences;
    bool Same() const
    {
        return connected && chunksSent == chunksTotal && differences.empty();
    }
};

// A frame from the server; one that does not decode keeps only its wire bytes.
struct Answer {
    Frame frame;
    bool decoded = true;
    double seconds = 0;   // since the connect
};

// Server frames of a session (cut from what the camera received).
std::vector<Answer> RecordedAnswers(const Session &session);

// The comparison described above; same counts the frames found equal.
std::vector<std::string> CompareAnswers(const std::vector<Answer> &recorded,
                                        const std::vector<Answer> &replayed,
                                        size_t *same);

// False, with the reason, when the session cannot be replayed: the camera
// sent no frame in it, or its first frame is not the connection message (C)
// that opens every session (a capture started after the camera connected;
// the server would take none of the rest).
bool Replayable(const Session &session, std::string *why);

// say gets progress lines (may be empty).
ReplayResult Replay(const Session &session, const ReplayOptions &options,
                    const std::function<void(const std::string &)> &say);

}  // namespace camsim

#endif  // CAMSIM_REPLAY_H
