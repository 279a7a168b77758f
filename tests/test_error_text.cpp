// Errors with words: every result the header documents for every function
// has its own text (not the fallback), in GB2312 and, in UTF-8 mode, the
// same words in UTF-8; every exported function is either walked here or
// has no result to explain.  The system error behind a failed start is
// kept per thread.
#include "server_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <iconv.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row of the table: a function name exactly as qvparkErrorText expects it, and the codes that
// must have a text other than the fallback.
struct Documented {
    const char *function;
    std::vector<int> codes;
};

// The results each function documents in qvpark.h (and docs/integration.md
// section 7), success included where it has words of its own.
const std::vector<int> kCommand = {0, -1, -2, -3, QV_ERR_SEND};
// A new exported function needs a row here or an entry in kNoResult, otherwise
// EveryExportedFunctionIsCovered fails. A new result code has to be added to its row by hand,
// since no test compares the codes with the header.
const std::vector<Documented> kDocumented = {
    {"SocketInit", {0, -1, -3, -4, -5, QV_ERR_RUNNING, QV_ERR_IN_CALLBACK, QV_ERR_THREAD}},
    {"qvparkSocketInitOn", {0, -1, -3, -4, -5, QV_ERR_RUNNING, QV_ERR_IN_CALLBACK, QV_ERR_THREAD}},
    {"SocketClose", {0, QV_ERR_IN_CALLBACK}},
    {"getQVCAMinfo", {-1}},
    {"InitQVRecvImageCallbackFun", {0, -1}},
    {"InitQVQueryWhiteListProgressCallbackFun", {0, -1}},
    {"InitQVQueryDeviceStateCallbackFun", {0, -1}},
    {"qvparkSetCommunicateWay", {0, -1}},
    {"qvparkEnableSaveLog", {0, 1, 2, -1, -2, -3}},
    {"qvparkEnableSaveImage", {0, 1, 2, -1}},
    {"CaptureImage", {0, -1, -2, -3, -4, QV_ERR_SEND}},
    {"qvparkReboot", kCommand},
    {"qvparkGetVersion", {0, -1, -2}},
    {"qvparkOpen", kCommand},
    {"qvparkClose", kCommand},
    {"qvparkCompelOpen", kCommand},
    {"qvparkCompelClose", kCommand},
    {"qvparkRevert", kCommand},
    {"qvparkQueryStatus", {0, -1, -2, -3, -4, QV_ERR_SEND}},
    {"qvparkLedShow_P", {0, -1, -2, -3, QV_ERR_TEXT_TOO_LONG_P, QV_ERR_SEND, QV_ERR_ENCODING}},
    {"qvparkLedShow", {0, -1, -2, -3, QV_ERR_TEXT_TOO_LONG_P, QV_ERR_SEND, QV_ERR_ENCODING}},
    {"qvparkLedShow_Z3", {0, -1, -2, -3, -4, -5, -6, QV_ERR_SEND}},
    {"qvparkLedShow_ZF1",
     {0, -1, -2, -3, -4, QV_ERR_TEXT_TOO_LONG_ZF1, QV_ERR_SEND, QV_ERR_ENCODING}},
    {"qvVoiceSetting", {0, -1, -2, -3, -4, -5, -6, -7, -8, QV_ERR_SEND}},
    {"qvBroadcastContent",
     {0, -1, -2, -3, -4, -5, QV_ERR_TEXT_TOO_LONG_VOICE, QV_ERR_SEND, QV_ERR_ENCODING}},
    {"qvparkImportWhiteList", {0, -1, -2, -3, -4, -5, -6, QV_ERR_CSV_CONVERSION, QV_ERR_SEND}},
    {"qvparkQueryWhiteListProgress", {0, -1, -2}},
    {"JPEGTailInfo_GetJPEGEndAddr", {-1}},
    {"JPEGTailInfo_GetTailInfoEndAddr", {-1}},
    {"JPEGTailInfo_GetInfo", {0, -1}},
    {"JPEGTailInfo_SetInfo", {0, -1}},
    {"JPEGTailInfo_Initial", {0, -1}},
    {"JPEGTailInfo_VerLen", {0}},
    {"JPEGTailInfo_TotalLen", {0}},
    {"qvparkEnableCamera", kCommand},
    {"qvparkUPloadImageCount", {0, -1, -2, -3, -4, QV_ERR_SEND}},
    {"qvparkModifyCameraIP", {0, -1, -2, -3, -4, -5, QV_ERR_SEND}},
    {"qvparkModifyServerIP", {0, -1, -2, -3, -4, -5, QV_ERR_SEND}},
    {"qvparkModifyServerPort", {0, -1, -2, -3, -4, QV_ERR_SEND}},
    {"qvparkStopCameraDiscern", kCommand},
    {"qvparkQueryAuxiliayDevice", kCommand},
    {"VideoCommand", {0, -1}},
    {"SaveH264Command", {0, -1}},
    {"qvparkGetCameraStats", {0, -1, -2}},
    {"qvparkSetTextEncoding", {0, -1}},
    {"qvparkSetLogEncoding", {0, -1}},
    {"qvparkUtf8ToGb2312", {-1, -4, QV_ERR_ENCODING}},
    {"qvparkGb2312ToUtf8", {-1, -4, QV_ERR_ENCODING}},
    {"qvparkSetConsoleOutput", {0, -1}},
    {"qvparkSetConsoleDiagnostics", {0, -1}},
    {"qvparkSetRetention", {0, -1}},
    {"qvparkGetOutputStatus", {0, -1}},
    {"qvparkSetCameraAllowList", {0, -1, -4}},
    {"qvparkSetWhiteListWorkDir", {0, -1, -3}},
    {"Csv2Txt", {0, -1, -100}},
    {"iscsvfield", {0, -1}},
    {"csvchr_conv", {0, -2, -3, -4, -5, -6, -7, -8, -9, -12}},
    {"csvtime_conv", {0, -1, -2, -3, -4, -5, -6}},
    {"ErrorInfo", {0, -11}},
    {"Pack", {-1, -2}},
    {"UnPack", {0, -1, 3, 4, 5}},
    {"MakePacketData", {0, -1}},
    {"CopySendData", {-1}},
    {"CopyRecvData", {-1}},
    {"SendPacketData", {0, -1, -2, QV_ERR_SEND}},
    {"SendPacketData_EX", {0, -1, -2, QV_ERR_SEND}},
    {"DealCommand", {0, -1}},
    {"CheckIPStr", {1, -1}},
    {"CheckIDStr", {-1}},
    {"CreateImageName", {0, -1}},
    {"SaveImageFile", {0, 1, -1, -3, -4}},
    {"code_convert", {0, -1}},
    {"utf8Togb2312", {0, -1}},
    {"gb2312Toutf8", {0, -1}},
};

// Exported functions without a result to put into words: texts, pointers,
// void, always 0, or a value rather than a result.
const std::set<std::string> kNoResult = {
    "qvparkGetSDKVersion", "qvparkGetTextEncoding", "qvparkSetLinkEventCallback",
    "qvparkErrorText", "qvparkLastSystemError", "MySleep", "EnvironmentCheck",
    "TimeStamp2Str", "CarPlateColor2Str", "WhiteListImportEnd", "istime",
    "WriteLog", "Log_CreatGlobalMutex", "Log_destroyGlobalMutex", "Log_StrReplace",
    "_splitpath", "CreateDirectory", "GetModuleFileName",
    "qvparkCameraAllowed",   // a yes or no, not a result code
};

// Gets the fallback by asking for a name that does not exist. The text comes in the encoding set
// at that moment, so call it in the same mode as the texts it is compared with.
std::string Fallback()
{
    return qvparkErrorText("a function the library does not have", -1);
}

// Uses a conversion to UTF-16LE as a strict decoder. One input byte gives at most two output
// bytes, so the buffer of four per byte cannot run out, and a failed conversion means a malformed
// or cut-off sequence.
bool ValidUtf8(const std::string &s)
{
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    std::string out(s.size() * 4 + 4, '\0');
    char *ip = const_cast<char *>(s.data()), *op = &out[0];
    size_t il = s.size(), ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    return ok;
}

// Three output bytes per input byte are enough: ASCII stays one byte and a two-byte character
// usually becomes three. GBK contains GB2312, so it reads the library's GB2312 texts.
std::string GbkToUtf8(const std::string &s)
{
    iconv_t cd = iconv_open("UTF-8", "GBK");
    std::string out(s.size() * 3 + 4, '\0');
    char *ip = const_cast<char *>(s.data()), *op = &out[0];
    size_t il = s.size(), ol = out.size();
    // Afterwards ol holds the unused space. For one two-byte character the buffer is 10 bytes, 7
    // remain, and the resize keeps 3. On bad input the marker text makes the caller's comparison
    // fail.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        out = "(not GBK)";
    else
        out.resize(out.size() - ol);
    iconv_close(cd);
    return out;
}

class ErrorText : public ::testing::Test {
protected:
    // The encoding setting outlives a test, and the tests here switch to UTF-8. Restoring GB2312
    // keeps the next test from starting in the wrong mode, also when an ASSERT has left this one
    // early.
    void TearDown() override { qvparkSetTextEncoding(QV_TEXT_GB2312); }
};

TEST_F(ErrorText, EveryDocumentedCodeHasItsOwnWords)
{
    // Taken while GB2312 is set, so it is compared only with the GB2312 form below. The UTF-8 form
    // is covered by having to match that form word for word.
    const std::string fallbackGb = Fallback();
    ASSERT_FALSE(fallbackGb.empty());
    for (const Documented &d : kDocumented) {
        for (int code : d.codes) {
            SCOPED_TRACE(std::string(d.function) + " " + std::to_string(code));
            qvparkSetTextEncoding(QV_TEXT_GB2312);
            const char *gb = qvparkErrorText(d.function, code);
            ASSERT_NE(nullptr, gb);
            EXPECT_STRNE(fallbackGb.c_str(), gb);
            // Longer than two bytes means more than a single Chinese character.
            EXPECT_GT(strlen(gb), 2u);
            // Both sides are char pointers, so this compares addresses and not contents: a
            // repeated call must return the same string.
            EXPECT_EQ(gb, qvparkErrorText(d.function, code)) << "a static string";
            qvparkSetTextEncoding(QV_TEXT_UTF8);
            const char *u8 = qvparkErrorText(d.function, code);
            ASSERT_NE(nullptr, u8);
            EXPECT_TRUE(ValidUtf8(u8));
            // gb was fetched before the switch to UTF-8 and is read again here, so a returned text
            // must stay valid and unchanged when the encoding changes.
            EXPECT_EQ(GbkToUtf8(gb), u8) << "the same words in both forms";
        }
    }
}

// The fallback is the answer for anything undocumented, in either form.
TEST_F(ErrorText, UndocumentedPairsGetTheFallback)
{
    const std::string gb = Fallback();
    EXPECT_EQ(gb, qvparkErrorText("qvparkOpen", -99));
    // -4 has words for other functions but is not among the results of qvparkOpen, so the lookup
    // must go by the pair and not by the code alone. The same holds for -2 with SocketInit.
    EXPECT_EQ(gb, qvparkErrorText("qvparkOpen", -4));
    EXPECT_EQ(gb, qvparkErrorText("SocketInit", -2));
    EXPECT_EQ(gb, qvparkErrorText(nullptr, 0));
    EXPECT_EQ(gb, qvparkErrorText("", -1));
    EXPECT_EQ(gb, qvparkErrorText("qvparkopen", -2)) << "names are exact";
    // The plain literal has to equal the library's GB2312 bytes, so this source must be compiled
    // with a matching execution character set. The u8 literal below is UTF-8 whatever that set is.
    EXPECT_EQ("未说明的返回值", gb);
    qvparkSetTextEncoding(QV_TEXT_UTF8);
    EXPECT_EQ(std::string(u8"未说明的返回值"), qvparkErrorText("qvparkOpen", -99));
}

// A function-specific code means that function's fault, not another's.
TEST_F(ErrorText, SpecificCodesNameTheirOwnFault)
{
    // The same number stands for different faults: -4 is a port in use for SocketInit, a wrong
    // file type for the white list import and a port range for qvparkModifyServerPort. Each row
    // names a fragment that only fits its own fault.
    const struct {
        const char *function;
        int code;
        const char *words;   // part of the text
    } cases[] = {
        {"SocketInit", -4, "端口已被占用"},
        {"qvparkLedShow_ZF1", -4, "';'"},
        {"qvparkLedShow_Z3", -4, "1到6"},
        {"qvBroadcastContent", -6, "1017"},
        {"qvparkImportWhiteList", -4, ".csv"},
        {"qvparkImportWhiteList", QV_ERR_CSV_CONVERSION, "CSV"},
        {"qvVoiceSetting", -8, "播报来源"},
        {"qvparkModifyServerPort", -4, "1024"},
        {"qvparkOpen", QV_ERR_SEND, "套接字"},
        {"UnPack", 5, "校验和"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.code));
        // strstr compares bytes, so this relies on GB2312 mode, the encoding of the plain literals
        // in the table.
        EXPECT_NE(nullptr, strstr(qvparkErrorText(c.function, c.code), c.words))
            << qvparkErrorText(c.function, c.code);
    }
}

// Every exported function is walked above or has no result to explain, so
// a new function cannot come without its words.
TEST_F(ErrorText, EveryExportedFunctionIsCovered)
{
    const char *src = getenv("QV_SOURCE_DIR");
    std::string file = __FILE__;
    std::string path = (src != nullptr ? std::string(src) + "/tests/"
                                       : file.substr(0, file.rfind('/') + 1)) +
                       "exported_symbols.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::set<std::string> walked;
    for (const Documented &d : kDocumented)
        walked.insert(d.function);
    std::string line;
    int names = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Cuts the parameter list, so Name(int) becomes Name. With no parenthesis, find returns
        // npos and substr keeps the whole line.
        std::string name = line.substr(0, line.find('('));
        ++names;
        EXPECT_TRUE(walked.count(name) == 1 || kNoResult.count(name) == 1)
            << name << " has documented results without words";
    }
    // Guards against an empty or truncated list, with which the loop would pass while checking
    // little or nothing.
    EXPECT_GT(names, 100);
}

// A port another socket holds: -4, and the thread's system error says why;
// another thread's stays its own.  An address that is not this host's:
// -4 with EADDRNOTAVAIL; one that is no address: -1 and no system error.
TEST_F(ErrorText, SystemErrorOfAFailedStart)
{
    int port = FreeTcpPort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in a;
    // Zeroing also sets the address to INADDR_ANY, so the holder takes the port on every local
    // IPv4 address.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
    // On Linux a listening socket keeps the port from others even if they set SO_REUSEADDR, so the
    // start below is sure to fail.
    ASSERT_EQ(0, listen(holder, 1));

    EXPECT_EQ(-4, SocketInit(port));
    EXPECT_EQ(EADDRINUSE, qvparkLastSystemError());
    // Starts at -1 so that the 0 checked below can only come from the call in the new thread. The
    // join makes the value ready to read.
    int other = -1;
    std::thread([&] { other = qvparkLastSystemError(); }).join();
    EXPECT_EQ(0, other) << "kept per thread";

    EXPECT_EQ(-4, qvparkSocketInitOn("192.0.2.1", port));
    EXPECT_EQ(EADDRNOTAVAIL, qvparkLastSystemError());
    EXPECT_EQ(-1, qvparkSocketInitOn("127.0.0.300", port));
    // 300 is too large for an address octet, so the call is refused for its argument. The 0 shows
    // that such a refusal clears the error of the earlier failure.
    EXPECT_EQ(0, qvparkLastSystemError());
    EXPECT_EQ(-1, SocketInit(0));
    EXPECT_EQ(0, qvparkLastSystemError());
    // Frees the port, so that the same number that failed above can now start.
    close(holder);

    ASSERT_EQ(0, SocketInit(port));
    EXPECT_EQ(0, qvparkLastSystemError());
    // Stops the server before the test ends, since a later start in this process would otherwise
    // find it still running.
    EXPECT_EQ(0, SocketClose());
}

}  // namespace
