// command_request.cpp -- see command_request.h.
#include "command_request.h"

#include <mosquitto.h>

namespace qvgw {

// Sorts one incoming message by its topic and reads the JSON payload into a CommandRequest, and
// separately decides where a reply may be published. The topic is judged first, so a payload on
// another topic is never measured or parsed. Kind and level are set before the payload checks, so
// a refused request still says which command it was, with error set and body left null.
// ReplyTopicAllowed is not called from here: replyTo comes back just as the sender wrote it.
CommandRequest ParseCommandRequest(const std::string &base, const std::string &topic, const std::string &payload,
                                   std::size_t maxBytes)
{
    CommandRequest r;
    const std::string cameras = base + "camera/", leaf = "/command";
    if (topic == base + "command") {
        r.kind = CommandRequest::kSite;
    } else if (topic.size() > cameras.size() + leaf.size() && topic.compare(0, cameras.size(), cameras) == 0 &&
               topic.compare(topic.size() - leaf.size(), leaf.size(), leaf) == 0) {
        // The strict size test above leaves at least one byte for the level. With base "p/s/", the
        // topic "p/s/camera/c1/command" gives "c1".
        r.level = topic.substr(cameras.size(), topic.size() - cameras.size() - leaf.size());
        // A fresh result drops the level set one line earlier.
        if (r.level.find('/') != std::string::npos) return CommandRequest{};
        r.kind = CommandRequest::kCamera;
    } else {
        return r;
    }
    // Tested before parsing; a payload of exactly maxBytes passes.
    if (payload.size() > maxBytes) {
        r.error = "payload of " + std::to_string(payload.size()) + " bytes is over the " + std::to_string(maxBytes) +
                  "-byte limit";
        return r;
    }
    // With exceptions off, bad or empty input gives a discarded value instead of a throw.
    nlohmann::json body = nlohmann::json::parse(payload, nullptr, false);
    if (body.is_discarded()) {
        r.error = "malformed JSON";
        return r;
    }
    if (body.is_object()) {
        auto who = body.find("who");
        if (who != body.end() && who->is_string()) r.who = "mqtt:" + who->get<std::string>();
        auto to = body.find("reply_to");
        if (to != body.end()) {
            if (!to->is_string() || to->get_ref<const std::string &>().empty()) {
                r.error = "\"reply_to\" must be a non-empty string";
                return r;
            }
            r.replyTo = to->get<std::string>();
        }
        auto corr = body.find("correlation");
        if (corr != body.end()) {
            if (!corr->is_string()) {
                r.error = "\"correlation\" must be a string";
                return r;
            }
            r.hasCorrelation = true;
            r.correlation = corr->get<std::string>();
        }
    }
    // Moved last, because the iterators above point into body.
    r.body = std::move(body);
    return r;
}

bool ReplyTopicAllowed(const std::string &base, const std::string &topic)
{
    // The length bound also keeps the cast to int below exact.
    if (topic.empty() || topic.size() > 1024 || topic.find('\0') != std::string::npos) return false;
    if (mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS ||
        mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS)
        return false;
    const std::string reply = base + "reply";
    if (topic == reply) return true;
    if (topic.size() > reply.size() + 1 && topic.compare(0, reply.size() + 1, reply + "/") == 0) return true;
    const std::string cameras = base + "camera/", leaf = "/reply";
    if (topic.size() > cameras.size() + leaf.size() && topic.compare(0, cameras.size(), cameras) == 0 &&
        topic.compare(topic.size() - leaf.size(), leaf.size(), leaf) == 0) {
        std::string level = topic.substr(cameras.size(), topic.size() - cameras.size() - leaf.size());
        return level.find('/') == std::string::npos;
    }
    return false;
}

}  // namespace qvgw
