// command_request.h -- an MQTT message on one of the command topics, read
// into what the gateway acts on.  Pure: no library call, no state.
#ifndef QVPARKD_COMMAND_REQUEST_H
#define QVPARKD_COMMAND_REQUEST_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qvgw {

struct CommandRequest {
    enum Kind { kCamera, kSite, kNone } kind = kNone;
    std::string level;            // kCamera: the camera's topic level (still escaped)
    nlohmann::json body;          // null when error is set
    std::string who = "mqtt";     // "mqtt" or "mqtt:" + the body's "who"
    std::string error;            // refused before any action; the reply says this
    // Where MQTT 3.1.1 (or a bridge that drops properties) leaves no response
    // topic and correlation data, the body may carry them: "reply_to" and
    // "correlation" (a string, echoed in the reply's body).
    std::string replyTo;
    bool hasCorrelation = false;
    std::string correlation;
};

// base: "{prefix}/{site}/".  {base}camera/{level}/command is a camera
// command, {base}command a site command; anything else is kNone.
CommandRequest ParseCommandRequest(const std::string &base, const std::string &topic, const std::string &payload,
                                   std::size_t maxBytes);

// Response topics a reply may go to: the site's own {base}reply and
// {base}reply/..., and {base}camera/{level}/reply.  Anywhere else a
// site's account could be made to write for another, so it is refused.
bool ReplyTopicAllowed(const std::string &base, const std::string &topic);

}  // namespace qvgw

#endif
