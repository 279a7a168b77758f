// MQTT command messages as the gateway receives them: the input is the
// topic, a newline, then the payload.  It is read into a request and, for a
// camera command, run through the command table (no camera is online, so
// the library refuses what gets that far); the reply must serialise, and a
// reply address is accepted only inside the site's own subtree.
#include "fuzz_common.h"

#include "command_request.h"
#include "commands.h"
#include "text_safe.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

static std::string g_dir;

// White lists sent inline are stored: in a directory of this run only.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char t[] = "/tmp/qvgw-fuzz-wl-XXXXXX";
    if (mkdtemp(t)) g_dir = t;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string topic = nl == std::string::npos ? in : in.substr(0, nl);
    std::string payload = nl == std::string::npos ? "" : in.substr(nl + 1);
    const std::string base = "qvpark/site/";
    for (const std::string &t : {topic, base + topic}) {
        qvgw::CommandRequest r = qvgw::ParseCommandRequest(base, t, payload, 4096);
        if (r.kind == qvgw::CommandRequest::kNone) continue;
        if (!r.error.empty()) FUZZ_CHECK(r.body.is_null());
        if (payload.size() > 4096) FUZZ_CHECK(!r.error.empty());
        // A reply address from the body is used only inside the site's
        // own subtree, and never with a wildcard.
        for (const std::string &rt : {r.replyTo, topic}) {
            if (!qvgw::ReplyTopicAllowed(base, rt)) continue;
            FUZZ_CHECK(rt.compare(0, base.size(), base) == 0);
            FUZZ_CHECK(rt.find_first_of("+#") == std::string::npos && rt.find('\0') == std::string::npos);
        }
        if (r.kind == qvgw::CommandRequest::kCamera) {
            FUZZ_CHECK(r.level.find('/') == std::string::npos);
            if (!r.error.empty()) continue;
            std::string camera;
            if (!qvgw::TopicLevelDecode(r.level, &camera)) camera = r.level;
            qvgw::CommandContext ctx;
            ctx.whiteListDir = g_dir;
            ctx.knownCamera = [](const std::string &name) { return name.size() % 2 == 0; };
            nlohmann::json reply = qvgw::RunCommand(camera, r.body, ctx);
            qvgw::JsonPutText(reply, "camera", camera);
            std::string text = reply.dump();   // strict: throws on invalid UTF-8
            FUZZ_CHECK(reply.contains("ok") && reply["ok"].is_boolean());
            // Never "sent" to a single camera that is not online.
            if (camera != "ALL") FUZZ_CHECK(!(reply["code"].is_number() && reply["code"] == 0));
        }
    }
    return 0;
}
