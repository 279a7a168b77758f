/* minimal.c -- the smallest useful application: listen for cameras, open
 * the gate for every plate result.  C99; see parking_app.cpp for more.
 *
 *   minimal [PORT [SECONDS]]      (defaults: 9000, 60)
 */
#include <qvpark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Runs on the library's receive thread; the pointers are valid only until
 * it returns.  Command functions may be called from here. */
static void on_plate(char *camera, unsigned char *image, int image_size,
                     char *image_path, int colour, char *plate,
                     int confidence, char *header, int extra,
                     int x1, int y1, int x2, int y2)
{
    (void)image; (void)image_path; (void)plate; (void)header; (void)extra;
    (void)x1; (void)y1; (void)x2; (void)y2;
    printf("%s: plate result, colour %d, confidence %d, picture %d bytes\n",
           camera, colour, confidence, image_size);
    if (qvparkOpen(camera) == 0)
        printf("%s: gate opened\n", camera);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 9000;
    int seconds = argc > 2 ? atoi(argv[2]) : 60;
    int rc;

    InitQVRecvImageCallbackFun(on_plate);
    qvparkSetTextEncoding(QV_TEXT_UTF8);   /* the library's words in UTF-8 */
    rc = SocketInit(port);
    if (rc != 0) {
        int sys = qvparkLastSystemError();
        fprintf(stderr, "cannot listen on port %d: %s (%d)%s%s\n", port,
                qvparkErrorText("SocketInit", rc), rc, sys != 0 ? ": " : "",
                sys != 0 ? strerror(sys) : "");
        return 1;
    }
    printf("%s listening on port %d\n", qvparkGetSDKVersion(), port);
    fflush(stdout);                 /* seen at once when stdout is a file */
    sleep((unsigned)seconds);
    SocketClose();
    return 0;
}
