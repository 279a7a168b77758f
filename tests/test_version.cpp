// Firmware version texts: their split, their number on the common scale, and
// the decision a real V frame gets.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <string.h>

namespace {

// Checks how a firmware version text is split into fields, turned into one comparable number and
// judged by the server. One table serves twice: SplitAndNumber compares the parsed fields, and
// EveryTextOnlineOrRefused sends the same texts through simulated cameras and compares the log and
// the stored link state with the online column. The number tests call AnalyzeVersionToInt directly
// with further model and digit forms. In a row whose text cannot be parsed, result and notation
// are -1 and the codes are empty.
struct VersionCase {
    const char *text;
    int result;
    int notation;
    int family;
    const char *firstCode;
    const char *secondCode;
    const char *modelCode;
    const char *versionPart;
    unsigned int number;
    bool online;
};

// For model A the number is major * 0x10000 + minor * 0x100 + letter, with B counting 2 and Z 26:
// 4.2B gives 0x40202, 3.9Z gives 0x3091A. The online column does not follow the number alone,
// since an HWE text passes at 0x100 while an IPC_ text is refused at 0x3091A. A missing version
// part gives 0xFFFFFFFF and passes; models F and Z give 0 and are refused.
const VersionCase kCases[] = {
    {"HWE.CN.VE.A.1.0", 0, 1, 3, "CN", "VE", "A", "1.0", 0x10000, true},
    {"IPC_Vemora_A_4.2B", 0, 0, 0, "CN", "VE", "A", "4.2B", 0x40202, true},
    {"HWA.CN.UE.B.1.5", 0, 1, 1, "CN", "UE", "B", "1.5", 0x30600, false},
    {"HWA.CN.UE.B.2.0", 0, 1, 1, "CN", "UE", "B", "2.0", 0x40000, true},
    {"HWB.CN.VE.F.9.9", 0, 1, 2, "CN", "VE", "F", "9.9", 0, false},
    {"HWA.CN.VE.A", 0, 1, 1, "CN", "VE", "A", "", 0xFFFFFFFFu, true},
    {"ABC", -1, -1, 0, "", "", "", "", 0, false},
    {"IPC_Vemora_D_1.13", 0, 0, 0, "CN", "UE", "D", "1.13", 0x31000, false},
    // Further forms.
    {"IPC_Vemora_C_2.0", 0, 0, 0, "CN", "VE", "C", "2.0", 0x40000, true},
    {"IPC_Vemora_E_1.0", 0, 0, 0, "CN", "UE", "E", "1.0", 0x30B00, false},
    {"IPC_Vemora_G_1.2", 0, 0, 0, "CN", "UE", "G", "1.2", 0x30F00, false},
    {"IPC_Vemora_Z_9.0", 0, 0, 0, "CN", "", "Z", "9.0", 0, false},
    {"IPC_Vemora_A", 0, 0, 0, "CN", "VE", "A", "", 0xFFFFFFFFu, true},
    {"IPC_Vemora_A_3.9Z", 0, 0, 0, "CN", "VE", "A", "3.9Z", 0x3091A, false},
    {"HWE.CN.VE.A.0.1", 0, 1, 3, "CN", "VE", "A", "0.1", 0x100, true},
    {"HWA.CN.VE.A.4.0.7", 0, 1, 1, "CN", "VE", "A", "4.0.7", 0x40000, true},
    {"HWA.CN", 0, 1, 1, "CN", "", "", "", 0xFFFFFFFFu, true},
    {"HWA.CN.VE.B.0.0", 0, 1, 1, "CN", "VE", "B", "0.0", 0, false},
    {"hwa.CN.VE.A.5.0", -1, -1, 0, "", "", "", "", 0, false},
    {"HWC.CN.VE.A.5.0", -1, -1, 0, "", "", "", "", 0, false},
};

TEST(Version, SplitAndNumber)
{
    for (const VersionCase &c : kCases) {
        SCOPED_TRACE(c.text);
        _VersionInformation v;
        // The fill makes a field that the parser leaves unset show up, above all in the failing
        // rows, where the codes must come back as empty strings.
        memset(&v, 0x5A, sizeof v);
        EXPECT_EQ(c.result, AnalyzeVersionInformation(c.text, &v));
        // The full text is kept even when the parse fails, as for "ABC".
        EXPECT_STREQ(c.text, v.fullText);
        EXPECT_EQ(c.notation, v.notation);
        EXPECT_EQ(c.family, v.versionFamily);
        EXPECT_STREQ(c.firstCode, v.firstCode);
        EXPECT_STREQ(c.secondCode, v.secondCode);
        EXPECT_STREQ(c.modelCode, v.modelCode);
        EXPECT_STREQ(c.versionPart, v.versionPart);
        EXPECT_EQ(c.number, v.versionNumber);
    }
}

TEST(Version, NullArguments)
{
    _VersionInformation v;
    EXPECT_EQ(-1, AnalyzeVersionInformation(nullptr, &v));
    EXPECT_EQ(-1, AnalyzeVersionInformation("HWE.CN.VE.A.1.0", nullptr));
    char digits[] = "4.0";
    char model[] = "A";
    // A null argument gives the same number as a missing version part, not 0.
    EXPECT_EQ(0xFFFFFFFFu, AnalyzeVersionToInt(nullptr, digits));
    EXPECT_EQ(0xFFFFFFFFu, AnalyzeVersionToInt(model, nullptr));
}

TEST(Version, LongComponentsAreCut)
{
    _VersionInformation v;
    ASSERT_EQ(0, AnalyzeVersionInformation("HWA.ABCDEFGHIJKL.VE.A.4.0", &v));
    // Nine characters fit, so J, K and L are dropped, yet the parse goes on at the next dot and
    // the later fields are unharmed.
    EXPECT_STREQ("ABCDEFGHI", v.firstCode);
    EXPECT_STREQ("VE", v.secondCode);
    EXPECT_STREQ("4.0", v.versionPart);
    EXPECT_EQ(0x40000u, v.versionNumber);

    std::string longText = "IPC_Vemora_A_" + std::string(60, '7');
    ASSERT_EQ(0, AnalyzeVersionInformation(longText.c_str(), &v));
    EXPECT_EQ(49u, strlen(v.fullText));
    // The prefix takes 13 of the 49 bytes kept in fullText, which leaves 36 digits.
    EXPECT_EQ(std::string(36, '7'), v.versionPart);
}

struct NumberCase {
    const char *model;
    const char *digits;
    unsigned int number;
};

TEST(Version, NumberScale)
{
    // For the shifted models, major 1 adds an offset of the model's own and the rows with a higher
    // major add 0x20000: E 2.1 is 0x20100 + 0x20000 = 0x40100. B 1.255 therefore meets B 2.0 at
    // 0x40000.
    const NumberCase cases[] = {
        {"A", "4", 0x40000},         // no separator: the first field alone
        {"A", "4.", 0xFFFFFFFFu},    // empty second field
        {"A", ".5", 0xFFFFFFFFu},    // empty first field
        {"A", "", 0xFFFFFFFFu},
        {"A", "x1.0", 0xFFFFFFFFu},
        {"A", "4.2b", 0x40200},      // only upper-case letters count
        {"A", "4.2B7", 0x40202},     // reading stops after the letter
        {"A", "4-2", 0x40200},       // any non-digit separates
        {"A", "0.0", 0},
        {"B", "1.255", 0x1FF00 + 0x20100},
        {"B", "2.0", 0x40000},
        {"C", "1.0", 0x30300},
        {"D", "3.1", 0x30100 + 0x20000},
        {"E", "2.1", 0x40100},
        {"G", "1.0", 0x30D00},
        {"F", "9.9", 0},
        {"", "9.9", 0},
        {"a", "9.9", 0},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.digits);
        // Writable copies that end right at the terminator; "" becomes a buffer of one byte.
        std::vector<char> model(c.model, c.model + strlen(c.model) + 1);
        std::vector<char> digits(c.digits, c.digits + strlen(c.digits) + 1);
        EXPECT_EQ(c.number, AnalyzeVersionToInt(model.data(), digits.data()));
    }
}

// Every version text of the table through a real V frame.
class VersionOnline : public ServerTest {};

TEST_F(VersionOnline, EveryTextOnlineOrRefused)
{
    int n = 2;
    for (const VersionCase &c : kCases) {
        SCOPED_TRACE(c.text);
        std::string ip = "127.0.0." + std::to_string(n++);
        camsim::Camera cam(ip);
        ASSERT_TRUE(cam.Connect(port));
        ASSERT_TRUE(cam.Handshake(c.text));
        std::string online = "[INFO](Server): " + ip + "连接成功\n";
        std::string refused = "[FATAL](Server): " + ip + "被下线,版本太低,请升级！\n";
        // Either outcome ends the wait, so a wrong decision shows up in the two counts below
        // rather than as a timeout.
        ASSERT_TRUE(WaitUntil([&] {
            return LogCount(online) + LogCount(refused) > 0;
        }));
        EXPECT_EQ(c.online ? 1 : 0, LogCount(online));
        EXPECT_EQ(c.online ? 0 : 1, LogCount(refused));
        // Stays -1 if no record has the address, which fails the state check.
        int state = -1;
        char stored[20] = "";
        // Only copies are taken under the lock; the checks come after the unlock.
        Ipinfo_Mutex_lock();
        for (int i = 0; i < g_cilentNum.load(); ++i)
            if (ip == g_ipInfo[i].ipAddress) {
                state = g_ipInfo[i].linkState;
                memcpy(stored, g_ipInfo[i].versionText, sizeof stored);
            }
        Ipinfo_Mutex_unlock();
        EXPECT_EQ(c.online ? QV_LINK_ONLINE : QV_LINK_REFUSED, state);
        EXPECT_STREQ(c.text, stored);
    }
}

TEST_F(VersionOnline, LaterVersionFrameInTheSameChunkDecidesAfresh)
{
    // The refused state is looked at only when new bytes arrive, so a second
    // V frame in the same chunk is handled and makes the camera online.
    std::vector<uint8_t> both;
    for (const char *text : {"HWA.CN.UE.B.1.5", "HWA.CN.UE.B.2.0"}) {
        camsim::Frame f;
        f.command = camsim::kV;
        f.timeStamp = 40;
        // The text follows two zero bytes and is sent without a terminator.
        f.payload.assign(2, 0);
        for (const char *p = text; *p; ++p)
            f.payload.push_back(static_cast<uint8_t>(*p));
        auto wire = camsim::EncodeFrame(f);
        both.insert(both.end(), wire.begin(), wire.end());
    }
    camsim::Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 1; }));
    // One send for both frames: sent apart, the second could arrive as new bytes and meet the
    // refused state first.
    ASSERT_TRUE(cam.SendRaw(both));
    EXPECT_TRUE(WaitOnline("127.0.0.2"));
    // The first frame's refusal is still logged, although the camera ends up online.
    EXPECT_EQ(1, LogCount("127.0.0.2被下线,版本太低"));
    EXPECT_EQ(1, LogCount("127.0.0.2连接成功"));
}

}  // namespace
