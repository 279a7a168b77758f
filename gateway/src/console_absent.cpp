// console_absent.cpp -- console_register for a build without the console
// module: the configuration may ask for it, and the log says it is missing.
#include "console_backend.h"
#include "http_router.h"
#include "util.h"

namespace qvgw {

ConsoleSessionCheck console_register(web::Router &server, ConsoleBackend &, const ConsoleConfig &)
{
    Log(kWarn, "console.enabled: this qvparkd was built without the console; /console answers 404");
    server.Get("/console", [](const web::Request &, web::Response &res) {
        res.status = 404;
        res.set_content("this qvparkd was built without the console\n", "text/plain");
    });
    return [](const web::Request &) { return false; };
}

// Without the console nothing checks logins, so nothing is refused here.
bool console_password_hash_ok(const std::string &, std::string *) { return true; }

}  // namespace qvgw
