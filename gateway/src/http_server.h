// http_server.h -- the gateway's HTTP server: a Router's routes on a socket.
//
// Built on libmicrohttpd in its epoll mode with a small pool of threads, so
// that a connection costs a socket and a few kilobytes, never a thread: idle
// connections, clients that send their headers a byte at a time and logins
// that wait out their slow-down cannot keep /healthz from answering.  Slow
// work (password checks) runs on worker threads of its own while its
// connection is suspended; delayed answers and live streams wait in the
// ticker's lists, not in a thread.  The same library speaks TLS (GnuTLS)
// when the server is given a certificate.
#pragma once

#include "http_router.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qvgw {
namespace web {

struct Limits {
    unsigned threads = 4;                       // event threads
    unsigned maxConnections = 1000;             // held open at once (lowered to fit the open-file limit)
    unsigned perAddress = 64;                   // from one client address
    std::chrono::seconds idle{10};              // without a byte either way
    std::chrono::seconds headerTime{10};        // connect (or last answer) to the end of the headers
    std::chrono::seconds bodyTime{60};          // end of the headers to the end of the body
    std::chrono::seconds streamIdle{60};        // live streams: the page sends nothing
    size_t maxBody = (8u << 20) + (64u << 10);  // larger bodies get 413 before they are read
    unsigned workers = 2;                       // threads for deferred work
    size_t maxQueued = 64;                      // deferred work waiting; beyond it 503
    std::chrono::milliseconds tick{100};        // how often streams are polled and deadlines checked
};

class Server {
public:
    explicit Server(const Router &router, Limits limits = Limits());
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Speaks TLS 1.2 or 1.3 with this certificate (chain, PEM) and key
    // (PEM) from the next Start on.
    void SetTls(const std::string &certPem, const std::string &keyPem);

    // Listens on host:port (port 0: any free port) and serves from now on.
    // Returns the port, or -1 with the reason in *why.
    int Start(const std::string &host, int port, std::string *why);
    // Ends every connection and waits for the server's threads.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
}  // namespace qvgw
