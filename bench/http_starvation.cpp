// http_starvation -- how long /healthz and /metrics take to answer while
// other clients try to starve the gateway's HTTP server, against the same
// requests on the unloaded server of the same run:
//   500 connections that never send a byte,
//   50 slowloris clients (a header line every 3 s, reconnecting when cut),
//   50 wrong-password logins in flight (one per address, sent again as soon
//   as each is answered).
// Each request opens its own connection from 127.0.0.1 and must be answered
// within 5 s (else it counts as unanswered); they are 60 ms apart, so that a
// figure spans the server's 10 s deadlines for headers and idle connections.  Goal: p99 under 100 ms under
// load; PASS or MISS is printed, the exit status is 0 either way.
// With --tls the gateway serves HTTPS (a made certificate): every request
// and login is a TLS connection, and the slowloris clients drip the first
// record of a handshake instead of header lines.
//
// Needs mosquitto on PATH; QVPARKD names the gateway binary.
// Usage: http_starvation [requests per figure, default 200] [--tls]
#include "console_auth.h"
#include "gw_testkit.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using namespace gwtest;
using Clock = std::chrono::steady_clock;

namespace {

const char kPassword[] = "bench-Pa55-word";
std::string g_ca;   // with --tls: the made certificate, which clients trust

Answer Ask(const std::string &from, int port, const std::string &request, int timeoutMs)
{
    if (g_ca.empty()) return Exchange(from, port, request, timeoutMs);
    return TlsExchange(port, request, g_ca, nullptr, nullptr, timeoutMs, from);
}

double Pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

struct Figure {
    std::vector<double> ms;
    int unanswered = 0;
};

Figure Measure(int port, const std::string &path, int n, int gapMs)
{
    Figure f;
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        Answer a = Ask("127.0.0.1", port, Request("GET", path, host), 5000);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (a.status == 200)
            f.ms.push_back(ms);
        else
            f.unanswered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return f;
}

void Print(const char *what, const Figure &base, const Figure &load)
{
    double b50 = Pct(base.ms, 0.5), b99 = Pct(base.ms, 0.99), l50 = Pct(load.ms, 0.5), l99 = Pct(load.ms, 0.99);
    double lmax = load.ms.empty() ? 0 : *std::max_element(load.ms.begin(), load.ms.end());
    bool ok = load.unanswered == 0 && l99 < 100.0;
    printf("%-9s unloaded p50 %.2f ms p99 %.2f ms | loaded p50 %.2f ms p99 %.2f ms max %.2f ms, %d unanswered"
           " | p99 ratio %.1f | goal p99 < 100 ms: %s\n",
           what, b50, b99, l50, l99, lmax, load.unanswered, b99 > 0 ? l99 / b99 : 0.0, ok ? "PASS" : "MISS");
}

}  // namespace

int main(int argc, char **argv)
{
    int n = 200;
    bool tls = false;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--tls") tls = true;
        else n = std::max(10, atoi(argv[i]));
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &rl);

    std::string dir = TempDir("httpbench");
    Broker broker(dir);
    broker.Start();
    int port = FreePort();
    // The default iteration count: a wrong password costs what it costs on a site.
    std::string hash = console::HashPassword(kPassword);
    std::string toml = TomlFor(dir, "bench", FreePort(), broker.port(), port,
                               "[console]\nenabled = true\npassword_hash = \"" + hash + "\"\n");
    if (tls) {
        toml.replace(toml.find("tls = false\n"), 12, "");
        toml += "[http.tls]\ndir = \"" + dir + "/tls\"\n";
        g_ca = dir + "/tls/https.crt";
    }
    Gateway gw(dir, toml);
    gw.Start();
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto healthy = [&] { return Ask("127.0.0.1", port, Request("GET", "/healthz", host), 5000).status == 200; };
    if (!WaitUntil(healthy, 10000)) {
        fprintf(stderr, "qvparkd did not answer /healthz:\n%s\n", gw.Log().c_str());
        return 1;
    }

    const int gap = 60;
    Figure baseHealth = Measure(port, "/healthz", n, gap), baseMetrics = Measure(port, "/metrics", n, gap);

    std::atomic<bool> stop{false};
    std::mutex mu;
    // 500 idle connections from ten addresses, opened again when the server
    // closes them.
    std::vector<std::pair<std::string, int>> idle;
    for (int a = 0; a < 10; a++)
        for (int i = 0; i < 50; i++) {
            std::string from = "127.0.0." + std::to_string(10 + a);
            idle.emplace_back(from, Dial(from, port));
        }
    // 50 slowloris clients from five addresses.
    std::vector<std::pair<std::string, int>> slow;
    auto startSlow = [&](const std::string &from) {
        int fd = Dial(from, port);
        // A handshake record of 512 bytes announced, its first byte sent.
        if (fd >= 0) SendAll(fd, tls ? std::string("\x16\x03\x01\x02\x00\x01", 6) : "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n");
        return fd;
    };
    for (int a = 0; a < 5; a++)
        for (int i = 0; i < 10; i++) {
            std::string from = "127.0.0." + std::to_string(30 + a);
            slow.emplace_back(from, startSlow(from));
        }
    std::atomic<long> reopened{0}, guesses{0}, refused{0};
    std::thread keeper([&] {
        auto lastLine = Clock::now();
        while (!stop) {
            char c;
            for (auto &k : idle)
                if (k.second < 0 || recv(k.second, &c, 1, MSG_DONTWAIT) == 0) {
                    if (k.second >= 0) close(k.second);
                    k.second = Dial(k.first, port);
                    reopened++;
                }
            bool line = Clock::now() - lastLine >= std::chrono::seconds(3);
            for (auto &k : slow) {
                bool gone = k.second < 0 || recv(k.second, &c, 1, MSG_DONTWAIT) == 0;
                if (!gone && line) gone = !SendAll(k.second, tls ? std::string("\x03", 1) : "X-Slow: 1\r\n");
                if (gone) {
                    if (k.second >= 0) close(k.second);
                    k.second = startSlow(k.first);
                    reopened++;
                }
            }
            if (line) lastLine = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // 50 wrong passwords in flight, one address each.
    std::vector<std::thread> guessers;
    for (int i = 0; i < 50; i++)
        guessers.emplace_back([&, i] {
            std::string from = "127.0.0." + std::to_string(100 + i);
            std::string body = nlohmann::json{{"name", "op"}, {"password", "guess-" + std::to_string(i)}}.dump();
            while (!stop) {
                Answer a = Ask(from, port, Request("POST", "/api/console/login", host, "", body), 15000);
                guesses++;
                refused += a.status == 429;
                if (a.status < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    Figure loadHealth = Measure(port, "/healthz", n, gap), loadMetrics = Measure(port, "/metrics", n, gap);
    stop = true;
    keeper.join();
    for (auto &t : guessers) t.join();
    for (auto &k : idle) if (k.second >= 0) close(k.second);
    for (auto &k : slow) if (k.second >= 0) close(k.second);

    printf("http starvation%s: %d requests per figure, each on a new connection from 127.0.0.1, 60 ms apart; "
           "load: 500 idle connections, 50 slowloris clients, 50 wrong-password logins in flight\n",
           tls ? " (HTTPS)" : "", n);
    Print("/healthz", baseHealth, loadHealth);
    Print("/metrics", baseMetrics, loadMetrics);
    printf("load: %ld login answers (%ld refused as locked out), %ld load connections reopened after the server "
           "closed them\n", guesses.load(), refused.load(), reopened.load());
    gw.Term();
    return 0;
}
