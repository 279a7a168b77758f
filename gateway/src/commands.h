// commands.h -- one JSON command to one library call, and its reply.
#ifndef QVPARKD_COMMANDS_H
#define QVPARKD_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvgw {

struct CommandContext {
    std::string whiteListDir;
    // True for a camera the gateway has seen online since it started.
    std::function<bool(const std::string &)> knownCamera;
};

// {"ok":true|false,"action","camera","code":<library result>|null,
//  "meaning":"..."} or, when nothing was sent, {"ok":false,"error":"..."}.
nlohmann::json RunCommand(const std::string &camera, const nlohmann::json &body, const CommandContext &ctx);

// Every action RunCommand knows.
const std::vector<std::string> &CommandActions();

// Reply for a request refused before any library call.
nlohmann::json CommandError(const std::string &camera, const std::string &action, const std::string &error);

// Converts an uploaded CSV (GB2312 or UTF-8) into dir/<id>.csv and checks
// it with the library's own conversion.
nlohmann::json StoreWhiteList(const std::string &dir, const std::string &content);

}  // namespace qvgw

#endif
