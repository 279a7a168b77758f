// The camera allow-list: any text from a caller, the environment or a
// gateway config.  Its result is compared with an independent reading of
// the rules, and a set list is checked against addresses drawn from the
// input (the acceptor's real check, on a closed descriptor).
#include "fuzz_common.h"

#include "qvpark_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qvparkEnableSaveLog(0, 0, 0, nullptr);   // no log file per input
    return 0;
}

namespace {

struct Net {
    uint32_t net, mask;
};

bool Separator(char c) { return strchr(",; \t\r\n", c) != nullptr && c != '\0'; }

bool Id(const std::string &s)
{
    if (s.empty() || s.size() > 11)
        return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// 0, -1 or -4 as the rules say; nets filled.
int Reference(const std::string &text, std::vector<Net> *nets, int *ids)
{
    std::vector<std::string> items;
    std::string cur;
    for (char c : text) {
        if (Separator(c)) {
            if (!cur.empty())
                items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        items.push_back(cur);
    *ids = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 256)
            return -4;
        const std::string &it = items[i];
        if (it.size() >= 32)
            return -1;
        size_t slash = it.find('/');
        std::string host = it.substr(0, slash);
        int bits = 32;
        if (slash != std::string::npos) {
            std::string b = it.substr(slash + 1);
            char *end = nullptr;
            long v = strtol(b.c_str(), &end, 10);
            if (b.empty() || *end != '\0' || v < 0 || v > 32)
                return -1;
            bits = static_cast<int>(v);
        }
        struct in_addr a;
        if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
            uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
            nets->push_back({ntohl(a.s_addr) & mask, mask});
        } else if (slash == std::string::npos && Id(it)) {
            ++*ids;
        } else {
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();   // the API takes a C string
    std::vector<Net> nets;
    int ids = 0;
    int want = Reference(text, &nets, &ids);
    int got = qvparkSetCameraAllowList(text.c_str());
    FUZZ_CHECK(got == want);
    if (got == 0) {
        // Addresses from the input's bytes, and each listed network's own.
        std::vector<uint32_t> probes;
        for (size_t i = 0; i + 4 <= size && probes.size() < 8; i += 4)
            probes.push_back(static_cast<uint32_t>(data[i]) << 24 | data[i + 1] << 16 |
                             data[i + 2] << 8 | data[i + 3]);
        for (const Net &n : nets)
            probes.push_back(n.net);
        for (uint32_t p : probes) {
            bool allowed = nets.empty();
            for (const Net &n : nets)
                allowed = allowed || (p & n.mask) == n.net;
            struct sockaddr_in peer;
            memset(&peer, 0, sizeof peer);
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(p);
            FUZZ_CHECK(CameraAllow_RefuseAddress(-1, peer) == !allowed);
        }
    }
    qvparkSetCameraAllowList(nullptr);
    return 0;
}
