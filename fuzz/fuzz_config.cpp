// The gateway's configuration: any text through the TOML parser and every
// check of qvparkd.toml (offline: no host look-ups, no secret files).
// Properties: only ConfigError leaves; a fault is one line naming the file;
// an accepted configuration holds what the gateway relies on at start; the
// same text gives the same verdict.
#include "fuzz_common.h"

#include "config.h"
#include "console_auth.h"

#include <string>

namespace qvgw {
// As the console defines it (the harness leaves its routes out).
bool console_password_hash_ok(const std::string &hash, std::string *why)
{
    return console::ParsePasswordHash(hash, why);
}
}  // namespace qvgw

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static bool Verdict(const std::string &text, qvgw::Config *out, std::string *error)
{
    try {
        *out = qvgw::ParseConfig(text, "fuzz.toml", true);
        return true;
    } catch (const qvgw::ConfigError &e) {
        *error = e.what();
        return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    qvgw::Config c;
    std::string error;
    bool ok = Verdict(text, &c, &error);
    if (!ok) {
        FUZZ_CHECK(error.rfind("fuzz.toml: ", 0) == 0);
        for (unsigned char ch : error) FUZZ_CHECK(ch >= 0x20 && ch != 0x7f);
    } else {
        FUZZ_CHECK(!c.site.empty() && c.site.size() <= 64);
        FUZZ_CHECK(c.cameraPort >= 1 && c.cameraPort <= 65535);
        FUZZ_CHECK(c.httpPort >= 0 && c.httpPort <= 65535 && !c.httpHost.empty());
        FUZZ_CHECK(c.spoolMaxBytes >= 65536 && c.spoolMaxBytes <= (1ull << 50));
        FUZZ_CHECK(c.spoolReserveBytes == ~0ull || c.spoolReserveBytes <= (1ull << 50));
        FUZZ_CHECK(!c.topicPrefix.empty() && c.topicPrefix[0] != '$' && c.topicPrefix.back() != '/');
        FUZZ_CHECK(c.topicPrefix.find_first_of("#+") == std::string::npos);
        FUZZ_CHECK(c.reconnectMinMs <= c.reconnectMaxMs && !c.brokers.empty());
        for (auto &b : c.brokers) FUZZ_CHECK(b.port >= 1 && b.port <= 65535 && !b.host.empty());
        FUZZ_CHECK(c.logDir.size() <= 198 && c.imageDir.size() <= 198);
        FUZZ_CHECK(!c.spoolDir.empty() && !c.whiteListDir.empty());
    }
    qvgw::Config again;
    std::string error2;
    FUZZ_CHECK(Verdict(text, &again, &error2) == ok && error2 == error);
    return 0;
}
