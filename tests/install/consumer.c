/* A small application built against the installed SDK (C99): checks the
 * version text, the tail-record layout and one start/stop/restart of the
 * server on a free port.  Prints "consumer ok" and exits 0 when all hold. */
#include <qvpark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef char tail_info_is_89_bytes[sizeof(TailInfo) == 89 ? 1 : -1];

static int fail(const char *what)
{
    printf("consumer FAILED: %s\n", what);
    return 1;
}

/* A port nobody uses right now on any address (the server binds them all). */
static int free_port(void)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

static int can_connect(int port)
{
    struct sockaddr_in a;
    int ok, fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

int main(void)
{
    int port = -1, rc = -1, tries;
    const char *version = qvparkGetSDKVersion();

    printf("version %s, sizeof(TailInfo) %u, pointer %u bytes\n",
           version ? version : "(null)", (unsigned)sizeof(TailInfo),
           (unsigned)sizeof(void *));
    if (!version || strcmp(version, QVPARK_VERSION_TEXT) != 0)
        return fail("qvparkGetSDKVersion");
    if (JPEGTailInfo_TotalLen(0, 2) != 73 || JPEGTailInfo_TotalLen(1, 0) != 0)
        return fail("JPEGTailInfo_TotalLen");

    for (tries = 0; tries < 20 && rc != 0; tries++) {
        port = free_port();
        if (port > 0) rc = SocketInit(port);
    }
    if (rc != 0) {
        printf("SocketInit(%d) returned %d\n", port, rc);
        return fail("SocketInit");
    }
    if (SocketInit(port) != QV_ERR_RUNNING) return fail("second SocketInit");
    if (!can_connect(port)) return fail("connect to the running server");
    if (SocketClose() != 0) return fail("SocketClose");
    if (can_connect(port)) return fail("server still listening after SocketClose");
    if (SocketInit(port) != 0) return fail("restart with SocketInit");
    if (SocketClose() != 0) return fail("second SocketClose");

    printf("consumer ok\n");
    return 0;
}
