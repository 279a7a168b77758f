// command_request.cpp -- see command_request.h.
#include "command_request.h"

namespace qvgw {

CommandRequest ParseCommandRequest(const std::string &base, const std::string &topic, const std::string &payload,
                                   std::size_t maxBytes)
{
    CommandRequest r;
    const std::string cameras = base + "camera/", leaf = "/command";
    if (topic == base + "command") {
        r.kind = CommandRequest::kSite;
    } else if (topic.size() > cameras.size() + leaf.size() && topic.compare(0, cameras.size(), cameras) == 0 &&
               topic.compare(topic.size() - leaf.size(), leaf.size(), leaf) == 0) {
        r.level = topic.substr(cameras.size(), topic.size() - cameras.size() - leaf.size());
        if (r.level.find('/') != std::string::npos) return CommandRequest{};
        r.kind = CommandRequest::kCamera;
    } else {
        return r;
    }
    if (payload.size() > maxBytes) {
        r.error = "payload of " + std::to_string(payload.size()) + " bytes is over the " + std::to_string(maxBytes) +
                  "-byte limit";
        return r;
    }
    nlohmann::json body = nlohmann::json::parse(payload, nullptr, false);
    if (body.is_discarded()) {
        r.error = "malformed JSON";
        return r;
    }
    if (body.is_object()) {
        auto who = body.find("who");
        if (who != body.end() && who->is_string()) r.who = "mqtt:" + who->get<std::string>();
    }
    r.body = std::move(body);
    return r;
}

}  // namespace qvgw
