/* POSIX declarations (pipe, poll) also under -std=c89. */
#define _POSIX_C_SOURCE 200112L
/* A C application of the library, built as C89 and as C99 with
 * -pedantic-errors -Wwrite-strings -Werror: every call passes const texts.
 * Usage: consumer PORT CAMERA.  Prints one line per step; the driving test
 * plays the camera.  Exit status 0 only when every step gave what it should. */
#include <qvpark.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_pipe[2];

static void OnLink(const qvparkLinkEvent *e, void *user)
{
    unsigned char code[2];
    code[0] = (unsigned char)e->event;
    code[1] = (unsigned char)e->reason;
    (void)user;
    if (write(g_pipe[1], code, 2) != 2)
        abort();
}

/* Next link event within ms milliseconds: event * 100 + reason, or -1. */
static int NextEvent(int ms)
{
    struct pollfd p;
    unsigned char code[2];
    p.fd = g_pipe[0];
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, ms) != 1 || read(g_pipe[0], code, 2) != 2)
        return -1;
    return code[0] * 100 + code[1];
}

static int g_failures = 0;

static void Expect(const char *what, long got, long want)
{
    printf("%s=%ld%s\n", what, got, got == want ? "" : " (unexpected)");
    if (got != want)
        ++g_failures;
}

int main(int argc, char **argv)
{
    const char *camera;
    const char *blue = "\xC0\xB6";   /* GB2312 text of blue */
    char out[32];
    char stamp[20];
    qvparkCameraStats stats;
    int port;

    if (argc != 3)
        return 2;
    port = atoi(argv[1]);
    camera = argv[2];
    if (pipe(g_pipe) != 0)
        return 2;

    Expect("CheckIPStr", CheckIPStr("192.168.1.10"), 1);
    Expect("CheckIDStr", CheckIDStr("AB12"), 4);
    Expect("gb2312Toutf8", gb2312Toutf8(blue, 2, out, sizeof out), 0);
    Expect("utf8", strcmp(out, "\xE8\x93\x9D"), 0);
    Expect("utf8Togb2312", utf8Togb2312("\xE8\x93\x9D", 3, out, sizeof out), 0);
    Expect("gb2312", strcmp(out, blue), 0);
    Expect("CarPlateColor2Str", strcmp(CarPlateColor2Str(3, out), blue), 0);
    Expect("TimeStamp2Str", (long)strlen(TimeStamp2Str(0, stamp)), 19);
    Expect("qvparkCompelClose.offline", qvparkCompelClose(camera), -2);
    /* Every addition links from C against the shared library. */
    Expect("qvparkSetConsoleOutput", qvparkSetConsoleOutput(1), 0);
    Expect("qvparkSetRetention", qvparkSetRetention(0, 0, 0), 0);
    Expect("qvparkSetRetention.bad", qvparkSetRetention(-1, 0, 0), -1);
    Expect("qvparkSetTextEncoding", qvparkSetTextEncoding(QV_TEXT_GB2312), 0);
    Expect("qvparkGetTextEncoding", qvparkGetTextEncoding(), QV_TEXT_GB2312);
    Expect("qvparkSetLogEncoding", qvparkSetLogEncoding(QV_TEXT_GB2312), 0);
    Expect("qvparkUtf8ToGb2312", qvparkUtf8ToGb2312("\xE8\x93\x9D", out, sizeof out), 2);
    Expect("qvparkGb2312ToUtf8", qvparkGb2312ToUtf8(blue, out, sizeof out), 3);

    Expect("qvparkSetLinkEventCallback", qvparkSetLinkEventCallback(OnLink, NULL), 0);
    Expect("SocketInit", SocketInit(port), 0);
    printf("ready\n");
    fflush(stdout);

    Expect("event", NextEvent(10000), QV_EVENT_ONLINE * 100 + QV_REASON_HANDSHAKE);
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    Expect("qvparkGetCameraStats", qvparkGetCameraStats(camera, &stats), 0);
    Expect("stats.linkState", stats.linkState, QV_LINK_ONLINE);
    Expect("qvparkOpen", qvparkOpen(camera), 0);
    Expect("qvparkCompelClose", qvparkCompelClose(camera), 0);
    Expect("qvparkLedShow", qvparkLedShow(camera, "A12345"), 0);
    Expect("qvparkUPloadImageCount", qvparkUPloadImageCount(camera, 11), -4);
    printf("sent\n");
    fflush(stdout);

    Expect("event", NextEvent(10000), QV_EVENT_OFFLINE * 100 + QV_REASON_CLOSED);
    Expect("SocketClose", SocketClose(), 0);
    printf("done failures=%d\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
