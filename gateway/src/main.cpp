// main.cpp -- qvparkd: options, signals, service notification.
#include "config.h"
#include "gateway.h"
#include "util.h"

#include <qvpark.h>

#include <signal.h>
#include <string.h>

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <string>

namespace {

// Runs the gateway under systemd: reads the options, loads the configuration, starts a Gateway and
// then waits for signals until told to stop. The order matters, because the signals are blocked
// before the Gateway is made, so that threads it creates inherit the mask. SIGHUP loads the same
// path again and SIGUSR1 re-queues refused messages, and both return to the wait; SIGTERM and
// SIGINT leave through Stop. Readiness, reloading and stopping are reported to systemd on the way.
void Usage(FILE *out)
{
    fprintf(out,
            "usage: qvparkd [--config FILE] [--check]\n"
            "\n"
            "The site gateway: serves the cameras of one car park (the libqvpark server)\n"
            "and moves their events to an MQTT broker, commands back to the cameras.\n"
            "\n"
            "  --config FILE  configuration (default /etc/qvpark/qvparkd.toml)\n"
            "  --check        read and check the configuration, then exit\n"
            "  --version      versions of the gateway and the library\n"
            "\n"
            "Exit status: 0 stopped cleanly, 1 could not start, 2 bad configuration or usage.\n"
            "SIGTERM stops (cameras closed, spool published, \"offline\"), SIGHUP reloads,\n"
            "SIGUSR1 re-queues the messages the broker refused (the spool's dead/).\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string path = "/etc/qvpark/qvparkd.toml";
    bool check = false;
    // Options act as they are met: --help or --version ends the run before later ones are looked
    // at, and a later --config replaces an earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            printf("qvparkd 1.0 (library %s)\n", qvparkGetSDKVersion());
            return 0;
        } else if (a == "--check") {
            check = true;
        } else if ((a == "--config" || a == "-c") && i + 1 < argc) {
            // A --config with nothing after it fails the i + 1 test above and ends as an unknown
            // option.
            path = argv[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=", so --config=/tmp/a.toml gives /tmp/a.toml.
            path = a.substr(9);
        } else {
            fprintf(stderr, "qvparkd: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }

    qvgw::Config cfg;
    try {
        cfg = qvgw::LoadConfig(path);
    } catch (const qvgw::ConfigError &e) {
        fprintf(stderr, "qvparkd: %s\n", e.what());
        return 2;
    }
    if (check) {
        printf("qvparkd: %s is valid\n", path.c_str());
        return 0;
    }

    // Signals are taken by this thread only (sigwait); every other thread
    // inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    qvgw::Gateway gw(cfg);
    try {
        gw.Start();
    } catch (const std::exception &e) {
        fprintf(stderr, "qvparkd: %s\n", e.what());
        // Start may have thrown half way, so Stop runs here too.
        gw.Stop(0);
        return 1;
    }
    sd_notifyf(0, "READY=1\nSTATUS=site %s, cameras on port %d", cfg.site.c_str(), cfg.cameraPort);

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            gw.RequeueDead("SIGUSR1");
            continue;
        }
        if (sig == SIGHUP) {
            sd_notify(0, "RELOADING=1");
            try {
                // Loaded into a separate object: a file that does not parse throws before Reload
                // is reached.
                qvgw::Config next = qvgw::LoadConfig(path);
                gw.Reload(next);
            } catch (const qvgw::ConfigError &e) {
                qvgw::Log(qvgw::kError, "reload refused, the running configuration stays: %s", e.what());
            }
            // Sent after a refused reload as well, or systemd would go on seeing the service as
            // reloading.
            sd_notify(0, "READY=1");
            continue;
        }
        qvgw::Log(qvgw::kInfo, "%s: stopping", strsignal(sig));
        sd_notify(0, "STOPPING=1");
        gw.Stop(5000);
        qvgw::Log(qvgw::kInfo, "stopped");
        return 0;
    }
}
