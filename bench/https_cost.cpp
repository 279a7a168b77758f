// https_cost -- what HTTPS adds to the gateway's HTTP: GET /healthz, each on
// a new connection from 127.0.0.1 (the worst case: a full TLS handshake
// with an EC P-256 certificate every time, and the client checking it),
// against the same request in plain HTTP on a second gateway of the same
// run; and the start with a certificate to make against one to reuse.
// No goal: the figures and their ratios are printed.
//
// QVPARKD names the gateway binary.
// Usage: https_cost [requests per figure, default 500]
#include "gw_testkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace gwtest;
using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The start until the HTTP server listens, from the gateway's own line.
double StartMs(Gateway &gw, const std::string &dir)
{
    unlink((dir + "/qvparkd.log").c_str());
    auto t0 = Clock::now();
    gw.Start();
    if (!WaitUntil([&] { return gw.Log().find("HTTP 127.0.0.1:") != std::string::npos; }, 20000)) {
        fprintf(stderr, "qvparkd did not start:\n%s\n", gw.Log().c_str());
        exit(1);
    }
    return Ms(t0);
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::max(10, atoi(argv[1])) : 500;
    std::string dir = TempDir("httpsbench"), plainDir = dir + "/plain", tlsDir = dir + "/tls";
    mkdir(plainDir.c_str(), 0700);
    mkdir(tlsDir.c_str(), 0700);
    int plainPort = FreePort(), tlsPort = FreePort();
    // No broker: /healthz answers without one, and nothing else runs.
    Gateway plain(plainDir, TomlFor(plainDir, "bench", FreePort(), FreePort(), plainPort));
    std::string toml = TomlFor(tlsDir, "bench", FreePort(), FreePort(), tlsPort);
    toml.replace(toml.find("tls = false\n"), 12, "");
    Gateway tls(tlsDir, toml + "[http.tls]\ndir = \"" + tlsDir + "/cert\"\n");

    std::vector<double> made, reused;
    for (int i = 0; i < 5; i++) {
        system(("rm -rf " + tlsDir + "/cert").c_str());
        made.push_back(StartMs(tls, tlsDir));
        tls.Term();
        reused.push_back(StartMs(tls, tlsDir));
        if (i < 4) tls.Term();
    }
    StartMs(plain, plainDir);

    const std::string ca = tlsDir + "/cert/https.crt";
    std::vector<double> p, t;
    int failed = 0;
    // Interleaved, so that whatever else the machine does falls on both.
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        failed += Exchange("127.0.0.1", plainPort, Request("GET", "/healthz", "127.0.0.1")).status != 200;
        p.push_back(Ms(t0));
        t0 = Clock::now();
        failed += TlsExchange(tlsPort, Request("GET", "/healthz", "127.0.0.1"), ca).status != 200;
        t.push_back(Ms(t0));
    }
    printf("https cost: %d requests per figure, GET /healthz, each on a new connection from 127.0.0.1\n", n);
    printf("%-28s %8s %8s\n", "", "p50 ms", "p99 ms");
    printf("%-28s %8.3f %8.3f\n", "plain HTTP", Pct(p, 0.5), Pct(p, 0.99));
    printf("%-28s %8.3f %8.3f\n", "HTTPS (full handshake)", Pct(t, 0.5), Pct(t, 0.99));
    printf("%-28s %8.1f %8.1f\n", "ratio", Pct(t, 0.5) / Pct(p, 0.5), Pct(t, 0.99) / Pct(p, 0.99));
    printf("start to listening (median of 5): certificate made %.1f ms, reused %.1f ms\n", Pct(made, 0.5),
           Pct(reused, 0.5));
    if (failed) printf("FAILED requests: %d\n", failed);
    plain.Term();
    tls.Term();
    return failed ? 1 : 0;
}
