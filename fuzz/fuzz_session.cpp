// What qvcamsim --replay reads from a site: a capture (pcap or pcapng) or a
// simulator record, through ReadSession from a file, then what the replay
// makes of it before it connects: the handshake check, the server frames
// cut from it, their comparison.  Properties: a session's answers compared
// with themselves are all the same and give no difference; with the last
// one left out, exactly one difference (it is missing).
#include "fuzz_common.h"

#include "replay.h"
#include "session.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

static std::string g_path;
static int g_fd = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char name[] = "/tmp/qvfuzz_session.XXXXXX";
    g_fd = mkstemp(name);
    FUZZ_CHECK(g_fd >= 0);
    unlink(name);   // the open descriptor keeps it, /proc/self/fd names it
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(g_fd, 0) == 0);
    FUZZ_CHECK(pwrite(g_fd, data, size, 0) == static_cast<ssize_t>(size));
    // As read with the server's port from the connection's start, and given
    // (as for a capture begun after it).
    for (uint16_t port : {uint16_t(0), uint16_t(9000)}) {
        camsim::CaptureChoice choice;
        choice.serverPort = port;
        camsim::Session s;
        std::string error;
        if (!camsim::ReadSession(g_path, choice, &s, &error)) {
            FUZZ_CHECK(!error.empty());
            continue;
        }
        std::string why;
        if (!camsim::Replayable(s, &why)) FUZZ_CHECK(!why.empty());
        std::vector<camsim::Answer> rec = camsim::RecordedAnswers(s);
        size_t same = 0;
        FUZZ_CHECK(camsim::CompareAnswers(rec, rec, &same).empty());
        FUZZ_CHECK(same == rec.size());
        if (!rec.empty()) {
            std::vector<camsim::Answer> shorter(rec.begin(), rec.end() - 1);
            FUZZ_CHECK(camsim::CompareAnswers(rec, shorter, &same).size() == 1);
            FUZZ_CHECK(same == rec.size() - 1);
        }
    }
    return 0;
}
