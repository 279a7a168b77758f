// A C++11 application of the library, compiled by its test with
// -pedantic-errors -Werror: every function that only reads its texts is
// called with std::string::c_str() and with literals.  Run without a
// server, each call must answer as the function it names (so a const
// declaration bound to the wrong symbol shows).  Exit status 0 only when
// every call gave what it should.
#include <qvpark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int g_failed = 0;

void Expect(const char *what, int got, int want)
{
    if (got != want) {
        std::printf("%s: %d, expected %d\n", what, got, want);
        ++g_failed;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string camera = "10.1.2.3";
    const std::string address = "10.1.2.4";
    const std::string dir = argc > 1 ? argv[1] : "/tmp";

    Expect("CheckIPStr", CheckIPStr(camera.c_str()), 1);
    Expect("CheckIPStr literal", CheckIPStr("10.1.2"), -1);
    Expect("CheckIDStr", CheckIDStr(std::string("CAM12").c_str()), 5);
    Expect("CheckIDStr literal", CheckIDStr("cam"), -1);

    // No server runs: a well-formed name finds no camera (-2); the checks
    // made before the look-up answer with their own codes.
    Expect("qvparkCompelClose", qvparkCompelClose(camera.c_str()), -2);
    Expect("qvparkCompelClose literal", qvparkCompelClose("10.1.2.3"), -2);
    Expect("qvparkEnableCamera", qvparkEnableCamera(camera.c_str(), 1), -2);
    Expect("qvparkUPloadImageCount", qvparkUPloadImageCount(camera.c_str(), 11), -4);
    Expect("qvparkUPloadImageCount literal", qvparkUPloadImageCount("10.1.2.3", 2), -2);
    Expect("qvparkModifyCameraIP", qvparkModifyCameraIP(camera.c_str(), address.c_str()), -2);
    Expect("qvparkModifyCameraIP null", qvparkModifyCameraIP("10.1.2.3", 0), -4);
    Expect("qvparkModifyServerPort", qvparkModifyServerPort(camera.c_str(), 80), -4);
    Expect("qvparkModifyServerIP", qvparkModifyServerIP("10.1.2.3", "10.1.2.9"), -2);
    Expect("qvparkStopCameraDiscern", qvparkStopCameraDiscern(camera.c_str()), -2);
    Expect("qvparkQueryAuxiliayDevice", qvparkQueryAuxiliayDevice("10.1.2.3"), -2);
    Expect("VideoCommand", VideoCommand(camera.c_str(), 1), 0);
    Expect("VideoCommand 2", VideoCommand("10.1.2.3", 2), -1);
    Expect("SaveH264Command", SaveH264Command(camera.c_str(), 0), 0);
    Expect("SaveH264Command 3", SaveH264Command("10.1.2.3", 3), -1);

    Expect("istime", istime(std::string("2020-01-05 08:30").c_str()), 1);
    Expect("istime literal", istime("2020-1-5 8:3"), 0);

    // "\xD6\xD0" is one GB2312 character, three bytes in UTF-8.
    const std::string gb = "\xD6\xD0";
    char out[16];
    Expect("code_convert", code_convert("gb2312", "utf-8", gb.c_str(), 2, out, sizeof out), 0);
    Expect("code_convert length", static_cast<int>(std::strlen(out)), 3);
    Expect("gb2312Toutf8", gb2312Toutf8(gb.c_str(), 2, out, sizeof out), 0);
    const std::string utf8 = out;
    Expect("utf8Togb2312", utf8Togb2312(utf8.c_str(), 3, out, sizeof out), 0);
    Expect("utf8Togb2312 bytes", std::strcmp(out, gb.c_str()), 0);
    Expect("utf8Togb2312 literal", utf8Togb2312("\xFF", 1, out, sizeof out), -1);

    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::string path = dir + "/const_texts_" + std::to_string(getpid()) + ".jpg";
    Expect("SaveImageFile", SaveImageFile(jpeg, 4, path.c_str()), 0);
    Expect("SaveImageFile again", SaveImageFile(jpeg, 4, path.c_str()), -3);
    Expect("SaveImageFile empty path", SaveImageFile(jpeg, 4, ""), 1);
    unlink(path.c_str());

    std::printf("%s\n", g_failed == 0 ? "all calls answered" : "calls failed");
    return g_failed == 0 ? 0 : 1;
}
