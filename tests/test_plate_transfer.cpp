// Plate results through real TCP: simulated cameras send J transfers to a
// running server; the callback, the replies, the saved file and the log
// line are checked byte for byte.  Literals are GB2312 (u8"" for UTF-8).
#include "plate_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using camsim::Camera;
using camsim::PlateHeader;
using camsim::TailValues;
using camsim::TransferPlan;
using camsim::TransferResult;
using Bytes = std::vector<uint8_t>;

namespace {

// Values for the record at the tail of a simulated picture. The order matters: a to d must come
// back as coord[0] to coord[3] of the callback, so tests pass four different numbers where a swap
// should show. SinglePiecePicture passes 0 for minor, the other callers keep 2.
TailValues Coords(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int minor = 2)
{
    TailValues v;
    v.minor = minor;
    v.coord[0] = a;
    v.coord[1] = b;
    v.coord[2] = c;
    v.coord[3] = d;
    return v;
}

// Result data with defaults that the tests compare as they come back. 95 has two digits, so the
// padding to 095 in the file name shows while the log keeps 95. The extra byte 0xC8 is 200, above
// 127: read as a signed byte it would come back as -56.
PlateHeader Header(uint32_t size, const std::string &plate = "A12345",
                   uint8_t color = 3, uint16_t confidence = 95)
{
    PlateHeader h;
    h.headerText = "HDR-TEXT-0123456789-ABCDEFGH";   // all 28 bytes
    h.color = color;
    h.plate = plate;
    h.confidence = confidence;
    h.extraByte = 0xC8;
    h.imageSize = size;
    return h;
}

// Formats in the local time zone, which is what the path and the log line use. The caller's format
// must fit 64 bytes with its terminator, as strftime leaves the buffer undefined otherwise; the
// longest one used here gives 19 characters.
std::string LocalText(time_t t, const char *format)
{
    struct tm tm;
    // The reentrant form fills the local tm, so another thread of this process converting a time
    // cannot change it before strftime reads it.
    localtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof out, format, &tm);
    return out;
}

// The saved path the library should choose for a header handled at t.
std::string ExpectedPath(const std::string &root, time_t t,
                         const std::string &camera, const std::string &rest)
{
    // No slash is added after root, so root must end with one. For 2024-03-05 07:00:00 the parts
    // are CaptureImage, 2024-03-05, the camera, 07, and a file that starts with 20240305070000,
    // five levels in all. The camera name appears twice, as a directory and inside the file name.
    return root + "CaptureImage/" + LocalText(t, "%Y-%m-%d") + "/" + camera +
           "/" + LocalText(t, "%H") + "/" + LocalText(t, "%Y%m%d%H%M%S") + "_" +
           camera + "_" + rest + ".jpg";
}

// Built from the two ends and not from a C string, so zero bytes inside a picture do not cut the
// comparison with the file short.
std::string AsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The plain case from end to end. 3000 bytes travel as pieces of 1024, 1024 and 952, and the
// header counts as packet 0, hence a packet count of 4 and a last index of 3.
TEST_F(PlateTest, ThreeThousandBytePicture)
{
    // Has to be on before the picture is sent: with saving off the callback gets an empty path, as
    // SinglePiecePicture checks.
    EnableSaving();
    auto cam = Online("127.0.0.2");
    ASSERT_TRUE(cam);
    const TailValues tail = Coords(11, 22, 33, 44);
    const Bytes picture = camsim::BuildPicture(3000, &tail);
    ASSERT_EQ(3000u, picture.size());
    // The camera's own time, far from the present. It must appear in the log line and in the
    // replies, while the saved path takes the time of handling.
    const uint32_t stamp = 1709647629;

    // The path carries the second in which the server handled the header. That second may change
    // during the transfer, so the times on both sides are kept and either path is accepted below.
    time_t before = time(nullptr);
    TransferResult r = camsim::SendPicture(*cam, stamp,
                                           camsim::LongHeader(Header(3000)), picture);
    time_t after = time(nullptr);
    ASSERT_TRUE(r.headerReply);
    EXPECT_EQ(Bytes{0x00}, *r.headerReply);
    // An empty answer to the last piece means that nothing is missing. The count is asserted, not
    // just expected, because the next line indexes the list.
    ASSERT_EQ(1u, r.lastReplies.size());
    EXPECT_TRUE(r.lastReplies[0].empty());
    EXPECT_TRUE(r.completed);
    // Two answers only: the header's and the last piece's (nothing to 1, 2).
    ASSERT_EQ(2u, r.replies.size());
    EXPECT_EQ(0, r.replies[0].packetIndex);
    EXPECT_EQ(3, r.replies[1].packetIndex);
    for (const auto &f : r.replies) {
        EXPECT_EQ(stamp, f.timeStamp);
        EXPECT_EQ(4, f.packetCount);
    }

    // The last piece is answered before the picture is saved and handed over, so a completed
    // transfer does not yet prove a call; the test has to wait for it.
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(1u, calls.size());
    const PlateCall &c = calls[0];
    EXPECT_EQ("127.0.0.2", c.camera);
    EXPECT_FALSE(c.imageNull);
    EXPECT_EQ(3000, c.imageSize);
    EXPECT_EQ(picture, c.image);
    // The confidence is padded to three digits here but not in the log line. The path is UTF-8,
    // hence the u8 prefix, while the log literals below stay GB2312.
    const std::string rest = u8"095(蓝A12345)";
    EXPECT_TRUE(c.path == ExpectedPath(saveRoot, before, "127.0.0.2", rest) ||
                c.path == ExpectedPath(saveRoot, after, "127.0.0.2", rest))
        << c.path;
    EXPECT_EQ(3, c.color);
    EXPECT_EQ("A12345", c.plate);
    EXPECT_EQ(95, c.confidence);
    EXPECT_EQ("HDR-TEXT-0123456789-ABCDEFGH", c.headerText);
    EXPECT_EQ(0xC8, c.extra);
    EXPECT_EQ(11, c.coord[0]);
    EXPECT_EQ(22, c.coord[1]);
    EXPECT_EQ(33, c.coord[2]);
    EXPECT_EQ(44, c.coord[3]);

    // The file holds exactly the bytes the camera sent.
    EXPECT_EQ(AsText(picture), ReadFile(c.path));

    // The confidence is unpadded here, and the time is the camera's stamp in local time, not the
    // time at which the line was written.
    const std::string message =
        "Recv(127.0.0.2):车牌:A12345,颜色:蓝,可信度:95,抓拍时间戳:" +
        LocalText(stamp, "%Y-%m-%d %H:%M:%S") + ",车牌坐标:{11,22,33,44}";
    auto lines = WaitLogLines("车牌:", 1);
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    // The real clock runs in this test, so just the shape of the leading time is checked.
    // regex_match must cover the whole line, which means that stray text at either end fails too.
    ASSERT_TRUE(std::regex_match(
        lines[0], m,
        std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\]\(Client\): (.*))")))
        << lines[0];
    EXPECT_EQ(message, m[1].str());
}

// The plate line as the format "Recv(%s):车牌:%s,..." always wrote it, for
// camera texts with control bytes, high bytes, a NUL or all 15 bytes, every
// kind of colour code, and the ends of the stamp (0 is not sent: the
// simulator numbers it) and of the numbers.
std::string FormattedPlateLine(const char *name, const char *plate, const char *color,
                               int confidence, unsigned int stamp, const int coord[4])
{
    // The cast widens an unsigned value, so a stamp above 2147483647 stays positive: 4294967295
    // becomes a date in 2106 and not the second before 1970.
    const time_t t = static_cast<time_t>(stamp);
    struct tm tm;
    localtime_r(&t, &tm);
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char text[512];
    // %s stops at the first NUL, so a plate sent as AB, NUL, CD is expected as AB. That is the
    // rule the library's line has to follow as well.
    snprintf(text, sizeof text,
             "Recv(%s):车牌:%s,颜色:%s,可信度:%d,抓拍时间戳:%s,车牌坐标:{%d,%d,%d,%d}\n",
             name, plate, color, confidence, when, coord[0], coord[1], coord[2], coord[3]);
    return text;
}

// The text built piece by piece is the formatted one, for every kind of
// camera text and both ends of the numbers; a buffer too small for it
// gets nothing.
TEST(PlateLogText, IsTheFormattedText)
{
    // The smallest int is the longest number, 11 characters with its sign, and its negation does
    // not fit an int, so digits cannot be made by simply negating first.
    const int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    struct Case {
        const char *name, *plate, *color;
        int confidence;
        int coord[4];
    };
    // Percent sequences in the texts would show at once if a camera text were ever used as a
    // format. Control and high bytes must pass unchanged at this level, since escaping is a
    // separate step, and empty texts must leave the fixed parts in place.
    const Case cases[] = {
        {"127.0.0.2", "京A12345", "蓝", 95, {11, 22, 33, 44}},
        {"255.255.255.255", "京A1234567890XY", "绿", 65535, {kMin, kMax, -1, 0}},
        {"", "", "", 0, {0, 0, 0, 0}},
        {"ID\x01\n\xB2\xE2\x7F%s", "A\nB\r%s%d\x7F", "", -1, {-9, -10, 99, -100}},
        {"ABCDEFGHIJK", "\xFF\xFE\x80\x81", "白", kMin, {kMax, kMax, kMin, kMin}},
        {"%n%s%%", "%n%s", "黑", kMax, {1000000000, -1000000000, 100000, -99999}},
    };
    // The date is handed over as finished text, so the time zone plays no part in this test.
    const char *const stamps[] = {"1970-01-01 08:00:00", "2106-02-07 06:28:15"};
    for (const Case &c : cases) {
        for (const char *stamp : stamps) {
            char want[512];
            // snprintf returns the length without the terminator. This n is therefore the exact
            // room that the text itself needs, and the size checks below build on it.
            const int n = snprintf(
                want, sizeof want,
                "Recv(%s):车牌:%s,颜色:%s,可信度:%d,抓拍时间戳:%s,车牌坐标:{%d,%d,%d,%d}\n",
                c.name, c.plate, c.color, c.confidence, stamp, c.coord[0], c.coord[1],
                c.coord[2], c.coord[3]);
            ASSERT_GT(n, 0);
            char got[512];
            // The filler makes a write past the text visible: the byte right after it must still
            // be a '#', so not even a terminator is added and callers must go by the returned
            // length.
            memset(got, '#', sizeof got);
            const size_t length = PlateResult_LogText(got, sizeof got, c.name, c.plate, c.color,
                                                      c.confidence, stamp, c.coord);
            EXPECT_EQ(std::string(want, n), std::string(got, length)) << c.name;
            EXPECT_EQ('#', got[length]);
            // Exactly its size is enough; a byte less is not.
            EXPECT_EQ(static_cast<size_t>(n),
                      PlateResult_LogText(got, static_cast<size_t>(n), c.name, c.plate,
                                          c.color, c.confidence, stamp, c.coord));
            // With one byte too few the result is 0 and not the length of a cut text, so a caller
            // can tell a refusal from a short line.
            EXPECT_EQ(0u, PlateResult_LogText(got, static_cast<size_t>(n) - 1, c.name,
                                              c.plate, c.color, c.confidence, stamp,
                                              c.coord));
        }
    }
}

// Log_SetClock takes a plain function, which cannot carry a value of its own, so the fixed time
// passes through this global. It is set before the clock is installed and stays the same for the
// whole test.
long long g_logNow = 0;
long long LogNow() { return g_logNow; }

// Sends each case through a real connection and compares the log file as a whole, so the order of
// the lines, their prefix and the escaping are checked together with the text.
TEST_F(PlateTest, LogLineIsTheFormattedLineByteForByte)
{
    // Under this setting the name in the line is text sent by the camera, which may hold control
    // bytes and percent signs; an IP address could not test that.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    // The fixed time decides both the prefix of every expected line and the date in the log file's
    // name further down.
    g_logNow = LocalSeconds(2024, 3, 5, 7, 0, 0);
    Log_SetClock(LogNow);
    const std::string ids[] = {"C1", "ID\x01\n\xB2\xE2\x7F%s", "ABCDEFGHIJK"};
    std::vector<std::unique_ptr<Camera>> cams;
    for (size_t k = 0; k < 3; ++k) {
        cams.push_back(Online("127.0.0." + std::to_string(40 + k), ids[k]));
        ASSERT_TRUE(cams.back()) << k;
    }
    const int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    struct Case {
        size_t cam;
        std::string plate;
        uint8_t color;
        const char *colorText;
        uint16_t confidence;
        uint32_t stamp;
        int coord[4];
    };
    // Colour codes 1 to 5 have a text; 0, 6 and 255 give an empty one. The stamps include both
    // sides of the signed 32-bit limit, 2147483647 and 2147483648, and the largest unsigned value.
    // Confidences 32768 and 65535 would turn negative if the 16 bits were read as signed.
    const Case cases[] = {
        {0, "京A12345", 3, "蓝", 95, 1709647629u, {11, 22, 33, 44}},
        {0, "京A1234567890XY", 5, "绿", 65535, 86399u, {kMin, kMax, -1, 0}},
        {1, "", 0, "", 0, 4294967295u, {1000000000, -1000000000, 9, 10}},
        {1, "A\nB\r%s%d\x7F\x1B", 6, "", 100, 2147483647u, {-9, -10, 99, -100}},
        {2, std::string("AB\0CD", 5), 255, "", 1, 2147483648u, {kMax, kMax, kMin, kMin}},
        {2, "\xFF\xFE\x80\x81 ", 1, "白", 9999, 951868799u, {123456789, -123456789, 1, -1}},
        {0, "%n%s\x7F", 2, "黑", 10000, 978307200u, {2147483646, -2147483647, 100000, 99999}},
        {0, "粤B", 4, "黄", 32768, 1u, {0, 0, 0, 0}},
    };
    std::string expected;
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        TailValues tail;
        // Negative positions travel as their 32-bit pattern, -1 as FFFFFFFF, and must come back
        // negative in the line.
        for (int k = 0; k < 4; ++k)
            tail.coord[k] = static_cast<uint32_t>(c.coord[k]);
        const Bytes picture = camsim::BuildPicture(1200, &tail);
        PlateHeader h = Header(1200, c.plate, c.color, c.confidence);
        ASSERT_TRUE(camsim::SendPicture(*cams[c.cam], c.stamp, camsim::LongHeader(h),
                                        picture).completed);
        ASSERT_TRUE(PlateRecorder::WaitCalls(++n));   // one line after the other
        const std::string line = "[2024-03-05 07:00:00][INFO](Client): " +
                                 FormattedPlateLine(ids[c.cam].c_str(), c.plate.c_str(),
                                                    c.colorText, c.confidence, c.stamp,
                                                    c.coord);
        char safe[2048];
        // The library's own escape function prepares the expected text, so this checks that the
        // line is escaped as a whole, not how each byte is escaped. Without that step the line
        // feed in the second ID would split its record into two lines.
        expected += std::string(safe, Log_EscapeControls(line.data(), line.size(), safe,
                                                         sizeof safe));
    }
    const std::string path = logDir + "/ZiDeziDaviri_20240305.log";
    std::string got;
    // The file is read afresh on each try, as the lines may reach it later than the callbacks.
    // Other log lines are filtered out. The result of the wait is not checked because the
    // comparison below fails with both texts if lines are missing or too many.
    WaitUntil([&] {
        got.clear();
        std::istringstream in(ReadFile(path));
        std::string line;
        while (std::getline(in, line))
            if (line.find("[INFO](Client): Recv(") != std::string::npos)
                got += line + "\n";
        return got.size() >= expected.size();
    });
    EXPECT_EQ(expected, got);
}

// The answer to the last piece lists what is still missing, three bytes for each piece: piece 2 is
// 00 02 01. The simulator sends the listed pieces again, then the last one, until the answer is
// empty.
TEST_F(PlateTest, MissingPiecesAreAskedForAgain)
{
    // Each set in lost belongs to one round of sending, the first to the original round and the
    // next to the re-send. lastReplies holds the answer expected to the last piece of each round.
    struct Case {
        const char *what;
        std::vector<std::set<uint16_t>> lost;
        std::vector<Bytes> lastReplies;
    };
    // In the third case pieces 1 and 2 are dropped, so both are asked for; of the re-send just
    // piece 1 arrives, so the second answer names piece 2 alone; the third round brings it and the
    // answer is empty.
    const Case cases[] = {
        {"piece 2 lost", {{2}}, {{0x00, 0x02, 0x01}, {}}},
        {"pieces 1 and 2 lost", {{1, 2}}, {{0x00, 0x01, 0x01, 0x00, 0x02, 0x01}, {}}},
        {"piece 2 lost again on re-send", {{1, 2}, {2}},
         {{0x00, 0x01, 0x01, 0x00, 0x02, 0x01}, {0x00, 0x02, 0x01}, {}}},
    };
    auto cam = Online("127.0.0.3");
    ASSERT_TRUE(cam);
    const TailValues tail = Coords(1, 2, 3, 4);
    const Bytes picture = camsim::BuildPicture(3000, &tail);
    // Counted up for each case, so every transfer is a new picture on the same connection and not
    // a restart of the one before.
    uint32_t stamp = 5000;
    size_t expectedCalls = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TransferPlan plan;
        plan.lost = k.lost;
        TransferResult r = camsim::SendPicture(
            *cam, ++stamp, camsim::LongHeader(Header(3000)), picture, plan);
        EXPECT_EQ(k.lastReplies, r.lastReplies);
        EXPECT_TRUE(r.completed);
        // Re-sent middle pieces are not answered either.
        EXPECT_EQ(1 + k.lastReplies.size(), r.replies.size());
        ASSERT_TRUE(PlateRecorder::WaitCalls(++expectedCalls));
        auto calls = PlateRecorder::Calls();
        // However many rounds a transfer took, it adds exactly one call.
        ASSERT_EQ(expectedCalls, calls.size());
        EXPECT_EQ(picture, calls.back().image);
        EXPECT_EQ(4, calls.back().coord[3]);
    }
}

// With 500 bytes there is one piece, first and last at once. It has to be answered as a last
// piece, and the packet count is 2 because the header is counted.
TEST_F(PlateTest, SinglePiecePicture)
{
    auto cam = Online("127.0.0.4");
    ASSERT_TRUE(cam);
    const TailValues tail = Coords(7, 8, 9, 10, 0);
    const Bytes picture = camsim::BuildPicture(500, &tail);
    TransferPlan plan;
    TransferResult r = camsim::SendPicture(*cam, 77, camsim::LongHeader(Header(500)),
                                           picture, plan);
    ASSERT_EQ(2u, r.replies.size());
    EXPECT_EQ(2, r.replies[1].packetCount);
    EXPECT_EQ(1, r.replies[1].packetIndex);
    EXPECT_TRUE(r.replies[1].payload.empty());
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto c = PlateRecorder::Calls()[0];
    EXPECT_EQ(picture, c.image);
    EXPECT_EQ("", c.path);   // saving is off
    EXPECT_EQ(7, c.coord[0]);
    EXPECT_EQ(10, c.coord[3]);
}

// A camera may give up on a picture and start the next. The unfinished one is then delivered as
// far as it came, before the new one, instead of being lost.
TEST_F(PlateTest, NewTimeStampDeliversAbandonedPicture)
{
    auto cam = Online("127.0.0.5");
    ASSERT_TRUE(cam);
    const TailValues tail = Coords(5, 6, 7, 8);
    const Bytes first = camsim::BuildPicture(3000, &tail);
    const Bytes second = camsim::BuildPicture(2500, &tail);

    ASSERT_TRUE(camsim::SendHeader(*cam, 100, 4,
                                   camsim::LongHeader(Header(3000, "OLD1", 1, 50))));
    ASSERT_TRUE(camsim::WaitAnswer(*cam, 100, 0));
    ASSERT_TRUE(camsim::SendPiece(*cam, 100, 4, 1, first));
    // Piece 2 is left out on purpose. Sending the last piece makes the library answer with the
    // list, which proves that the gap is known before the next header arrives.
    ASSERT_TRUE(camsim::SendPiece(*cam, 100, 4, 3, first));
    auto missing = camsim::WaitAnswer(*cam, 100, 3);
    ASSERT_TRUE(missing);
    EXPECT_EQ((Bytes{0x00, 0x02, 0x01}), missing->payload);

    // The new stamp is what ends picture 100. 2500 bytes also make a packet count of 4, so the two
    // transfers differ in stamp and size, not in count.
    TransferResult r = camsim::SendPicture(
        *cam, 101, camsim::LongHeader(Header(2500, "NEW2", 2, 60)), second);
    EXPECT_TRUE(r.completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(2u, calls.size());
    // The old picture as far as it came, with its own result data.
    EXPECT_EQ(3000, calls[0].imageSize);
    // The new header has already been received when the old picture goes out, so these checks
    // would fail if its plate, colour or confidence had replaced the old ones too early.
    EXPECT_EQ("OLD1", calls[0].plate);
    EXPECT_EQ(1, calls[0].color);
    EXPECT_EQ(50, calls[0].confidence);
    ASSERT_EQ(3000u, calls[0].image.size());
    // Piece k starts at byte (k - 1) * 1024, so the gap runs from 1024 to 2047. It must read as
    // zeros, not as whatever an earlier picture left in the buffer.
    Bytes expected = first;
    std::fill(expected.begin() + 1024, expected.begin() + 2048, 0);   // piece 2 never came
    EXPECT_EQ(expected, calls[0].image);
    EXPECT_EQ(5, calls[0].coord[0]);   // the record lies in piece 3
    EXPECT_EQ(second, calls[1].image);
    EXPECT_EQ("NEW2", calls[1].plate);

    // The lines follow the order of delivery, and the first one shows stamp 100 of the old
    // picture, not 101 of the header that pushed it out.
    auto lines = WaitLogLines("车牌:", 2);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("车牌:OLD1,颜色:白,可信度:50,抓拍时间戳:" +
                                               LocalText(100, "%Y-%m-%d %H:%M:%S")));
    EXPECT_NE(std::string::npos, lines[1].find("车牌:NEW2,颜色:黑,可信度:60"));
}

// The counterpart to the test above: a repeated header with the same stamp starts the same picture
// over. Nothing is delivered for the first attempt.
TEST_F(PlateTest, SameTimeStampRestartsPicture)
{
    auto cam = Online("127.0.0.6");
    ASSERT_TRUE(cam);
    const Bytes picture = camsim::BuildPicture(3000, nullptr);
    const Bytes header = camsim::LongHeader(Header(3000));
    ASSERT_TRUE(camsim::SendHeader(*cam, 200, 4, header));
    ASSERT_TRUE(camsim::WaitAnswer(*cam, 200, 0));
    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 1, picture));
    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 2, picture));
    // The same header again: what came so far is discarded.
    ASSERT_TRUE(camsim::SendHeader(*cam, 200, 4, header));
    auto again = camsim::WaitAnswer(*cam, 200, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(Bytes{0x00}, again->payload);
    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 3, picture));
    auto missing = camsim::WaitAnswer(*cam, 200, 3);
    ASSERT_TRUE(missing);
    // Pieces 1 and 2 did arrive before the second header. That both are listed shows that the
    // restart forgot them and kept no old marks.
    EXPECT_EQ((Bytes{0x00, 0x01, 0x01, 0x00, 0x02, 0x01}), missing->payload);
    EXPECT_TRUE(PlateRecorder::Calls().empty());

    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 1, picture));
    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 2, picture));
    // Piece 3 was already received, but the answer comes with the last piece, so it is sent once
    // more to close the transfer.
    ASSERT_TRUE(camsim::SendPiece(*cam, 200, 4, 3, picture));
    auto done = camsim::WaitAnswer(*cam, 200, 3);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->payload.empty());
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(picture, calls[0].image);
    // No tail record: no plate position.
    EXPECT_EQ(0, calls[0].coord[0]);
    EXPECT_EQ(0, calls[0].coord[3]);
}

// A short header brings the new size but no plate data. The plate, colour, confidence, extra byte
// and header text are then those of the last long header on this connection, so the order of the
// two transfers matters.
TEST_F(PlateTest, ShortHeaderReusesLastLongHeader)
{
    EnableSaving();
    auto cam = Online("127.0.0.7");
    ASSERT_TRUE(cam);
    const TailValues tail = Coords(1, 1, 1, 1);
    const Bytes a = camsim::BuildPicture(1500, &tail);
    const Bytes b = camsim::BuildPicture(2000, &tail);
    PlateHeader h = Header(1500, "京B66666", 4, 88);
    h.extraByte = 9;
    h.headerText = "short text";
    ASSERT_TRUE(camsim::SendPicture(*cam, 300, camsim::LongHeader(h), a).completed);
    ASSERT_TRUE(camsim::SendPicture(*cam, 301, camsim::ShortHeader(2000), b).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(2u, calls.size());
    const PlateCall &c = calls[1];
    // The size must come from the short header: 2000, not the 1500 of the long header whose other
    // values are used again.
    EXPECT_EQ(2000, c.imageSize);
    EXPECT_EQ(b, c.image);
    EXPECT_EQ("京B66666", c.plate);
    EXPECT_EQ(4, c.color);
    EXPECT_EQ(88, c.confidence);
    EXPECT_EQ(9, c.extra);
    EXPECT_EQ("short text", c.headerText);
    EXPECT_NE(std::string::npos, c.path.find(u8"_088(黄京B66666)")) << c.path;
    // Within one second both have the same name: the second file gets "_2"
    // before ".jpg".  The files never merge.
    const std::string &first = calls[0].path;
    // Guards the subtraction below, which would wrap around for a path shorter than the four
    // characters of ".jpg".
    ASSERT_GT(first.size(), 4u);
    // The name holds the second, so equal beginnings mean that both pictures fell into the same
    // one and the suffix is due. If the clock moved on between them, the names differ by
    // themselves and no suffix is expected.
    if (c.path.compare(0, first.size() - 4, first, 0, first.size() - 4) == 0)
        EXPECT_EQ(first.substr(0, first.size() - 4) + "_2.jpg", c.path);
    EXPECT_NE(first, c.path);
    EXPECT_EQ(AsText(a), ReadFile(first));
    EXPECT_EQ(AsText(b), ReadFile(c.path));
}

// Saving does not depend on a callback, but the plate line in the log does.
TEST_F(PlateTest, WithoutCallbackFileIsWrittenAndNothingLogged)
{
    gRecvImageCallback.store(nullptr);   // the API cannot unregister
    EnableSaving();
    auto cam = Online("127.0.0.8");
    ASSERT_TRUE(cam);
    const Bytes picture = camsim::BuildPicture(1200, nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 400, camsim::LongHeader(Header(1200)),
                                    picture).completed);
    // The reply to the last piece goes out before the picture is saved.
    std::vector<fs::path> files;
    // With no callback there is no call to wait for, so the test looks for the file itself.
    // Matching the full size passes over one that is still being written, and the list is cleared
    // so that a retry does not count a file twice.
    WaitUntil([&] {
        files.clear();
        for (const auto &e : fs::recursive_directory_iterator(saveRoot))
            if (e.is_regular_file() && fs::file_size(e.path()) == picture.size())
                files.push_back(e.path());
        return !files.empty();
    });
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(AsText(picture), ReadFile(files[0].string()));
    // A picture with a callback afterwards: its line is the only one.
    PlateRecorder::Install();
    ASSERT_TRUE(camsim::SendPicture(*cam, 401, camsim::LongHeader(Header(1200, "SECOND")),
                                    picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    // Had the first picture been logged, its line would stand here too and the count would be 2.
    auto lines = WaitLogLines("车牌:", 1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("车牌:SECOND,"));
}

// When cameras are named by ID, the ID replaces the address in the callback, the directory, the
// file name and the log line. Confidence 7 becomes 007 in the name and stays 7 in the log.
TEST_F(PlateTest, DeviceIdNamesCameraAndDirectory)
{
    // Chosen before the camera connects, so that its name is the ID from the start.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    EnableSaving();
    auto cam = Online("127.0.0.9", "CAM01");
    ASSERT_TRUE(cam);
    const Bytes picture = camsim::BuildPicture(2100, nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 500, camsim::LongHeader(Header(2100, "A1", 5, 7)),
                                    picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    auto c = PlateRecorder::Calls()[0];
    EXPECT_EQ("CAM01", c.camera);
    fs::path rel = fs::path(c.path).lexically_relative(saveRoot);
    auto it = rel.begin();
    // The parts are CaptureImage, date, camera, hour and file. The count is asserted first because
    // the iterator is then moved two steps to the camera without checking for the end.
    ASSERT_EQ(5, std::distance(rel.begin(), rel.end()));
    ++it;
    ++it;
    EXPECT_EQ("CAM01", it->string());
    EXPECT_NE(std::string::npos, c.path.find(u8"_CAM01_007(绿A1).jpg"));
    auto lines = WaitLogLines("Recv(CAM01):车牌:A1,颜色:绿,可信度:7,", 1);
    EXPECT_EQ(1u, lines.size());
}

// Both transfers use stamp 1 and packet count 4 and their pieces alternate, so nothing but the
// connection tells them apart. 2049 bytes make pieces of 1024, 1024 and 1, which also covers a
// last piece of a single byte.
TEST_F(PlateTest, InterleavedCamerasKeepTheirOwnPictures)
{
    auto a = Online("127.0.0.10");
    auto b = Online("127.0.0.11");
    ASSERT_TRUE(a && b);
    const Bytes pa = camsim::BuildPicture(3000, nullptr);
    const Bytes pb = camsim::BuildPicture(2049, nullptr);
    ASSERT_TRUE(camsim::SendHeader(*a, 1, 4, camsim::LongHeader(Header(3000, "AAA"))));
    ASSERT_TRUE(camsim::SendHeader(*b, 1, 4, camsim::LongHeader(Header(2049, "BBB"))));
    ASSERT_TRUE(camsim::WaitAnswer(*a, 1, 0));
    ASSERT_TRUE(camsim::WaitAnswer(*b, 1, 0));
    for (uint16_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(camsim::SendPiece(*b, 1, 4, i, pb));
        ASSERT_TRUE(camsim::SendPiece(*a, 1, 4, i, pa));
    }
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    // The two connections are independent, so either picture may be delivered first; the camera's
    // name decides which data to expect.
    for (const PlateCall &c : PlateRecorder::Calls()) {
        if (c.camera == "127.0.0.10") {
            EXPECT_EQ("AAA", c.plate);
            EXPECT_EQ(pa, c.image);
        } else {
            EXPECT_EQ("127.0.0.11", c.camera);
            EXPECT_EQ("BBB", c.plate);
            EXPECT_EQ(pb, c.image);
        }
    }
}

// The callback runs without the table lock: it may command the camera.
TEST_F(PlateTest, CallbackMayCallTheLibrary)
{
    auto cam = Online("127.0.0.12");
    ASSERT_TRUE(cam);
    // The starting values are the failing ones: 99 is not the 0 of success, held is true and
    // otherInTime is false. A hook that never ran, or stopped halfway, therefore cannot pass the
    // checks.
    std::atomic<int> openResult{99}, sendResult{99}, otherResult{99};
    std::atomic<bool> held{true}, otherInTime{false};
    std::thread other;
    PlateRecorder::SetHook([&](const PlateCall &c) {
        // The library functions called below take a writable, terminated char pointer, so the name
        // is copied and given its NUL.
        std::vector<char> name(c.camera.begin(), c.camera.end());
        name.push_back('\0');
        // Has to be asked here, on the thread that runs the callback, since the answer is about
        // the calling thread.
        held = Ipinfo_Mutex_HeldByMe();
        // Another thread gets through while the callback still runs.
        auto finished = std::make_shared<std::promise<void>>();
        // The promise is shared with the thread, so it still exists if the wait below times out
        // and the hook returns first. The name is captured by value for the same reason, and
        // mutable lets data() give a writable pointer.
        auto done = finished->get_future();
        other = std::thread([&otherResult, finished, name]() mutable {
            otherResult = qvparkClose(name.data());
            finished->set_value();
        });
        // If the callback ran under the table lock, qvparkClose on the other thread could not
        // finish. The time limit turns that into a failed check instead of a test that hangs.
        otherInTime = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        openResult = qvparkOpen(name.data());
        // The record is looked up and used within one hold of the lock, so it cannot change hands
        // in between. If it is not found, sendResult keeps its 99 and the test fails.
        Ipinfo_Mutex_lock();
        _IPCAMInfo *rec = GetTargetIPCAMInfo(name.data());
        if (rec != nullptr) {
            Packet p;
            byte data[2] = {0x12, 0x34};
            MakePacketData(&p, NextTimeStamp(), 0x47, 1, 0, 2, data);
            sendResult = SendPacketData(&p, rec);
        }
        Ipinfo_Mutex_unlock();
    });
    const Bytes picture = camsim::BuildPicture(1100, nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 600, camsim::LongHeader(Header(1100)),
                                    picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    // A std::thread destroyed while joinable ends the whole process. The join also makes sure that
    // otherResult is final before it is read.
    if (other.joinable())
        other.join();
    EXPECT_FALSE(held.load());
    EXPECT_TRUE(otherInTime.load());
    EXPECT_EQ(0, otherResult.load());
    EXPECT_EQ(0, openResult.load());
    EXPECT_EQ(0, sendResult.load());
    EXPECT_TRUE(cam->WaitForCommand(camsim::kZ));   // qvparkClose
    // A result of 0 says that the call was accepted; these waits prove that the frames of the hook
    // really reached the camera. The G frame is the one built by hand with command 0x47 and its
    // two data bytes.
    auto open = cam->WaitForCommand(camsim::kR);
    ASSERT_TRUE(open);
    EXPECT_EQ(32u, open->payload.size());
    auto g = cam->WaitForCommand(camsim::kG);
    ASSERT_TRUE(g);
    EXPECT_EQ((Bytes{0x12, 0x34}), g->payload);

    // The camera goes on working after the callback.
    PlateRecorder::SetHook(nullptr);
    ASSERT_TRUE(camsim::SendPicture(*cam, 601, camsim::LongHeader(Header(1100)),
                                    picture).completed);
    EXPECT_TRUE(PlateRecorder::WaitCalls(2));
}

// A piece carries the time stamp of its picture's header.  A late re-send
// of picture 1's piece that arrives after picture 2's header (the same
// piece count) is not picture 2's: it is not stored, delivers nothing, a
// last piece is told nothing more is wanted of picture 1, and car 2 gets
// its own picture, on the decode-in-place path and the dispatch alike.
struct StaleCase {
    // Becomes part of the test's name, so it may hold letters and digits but no spaces.
    const char *what;
    uint16_t staleIndex;   // the piece of picture 1 sent again
    bool placedPath;
};

// Runs the same scenario for both ways in which a piece can be taken in, chosen by a switch that
// applies to the whole process.
class StalePiece : public PlateTest, public ::testing::WithParamInterface<StaleCase> {
protected:
    // The switch outlives the test, and a failed ASSERT leaves the body early, so it is set back
    // here and not at the end of the body.
    void TearDown() override
    {
        Frame_UsePlacedPath(true);
        PlateTest::TearDown();
    }
};

// Reads the counter of the camera with this address. g_ipInfo and g_slotExtra share their index,
// and the lock keeps a slot from moving between the comparison and the read. An address that is
// not in the table gives 0.
unsigned int StalePiecesCounted(const std::string &ip)
{
    unsigned int n = 0;
    Ipinfo_Mutex_lock();
    for (int i = 0; i < g_cilentNum.load(); ++i)
        if (ip == g_ipInfo[i].ipAddress)
            n = g_slotExtra[i].piecesStale;
    Ipinfo_Mutex_unlock();
    return n;
}

TEST_P(StalePiece, CarTwoGetsItsOwnPicture)
{
    const StaleCase &c = GetParam();
    Frame_UsePlacedPath(c.placedPath);
    auto cam = Online("127.0.0.30");
    ASSERT_TRUE(cam);
    // Different tail records make the two pictures differ in their last piece, and coord[0] then
    // tells whose record was read.
    const TailValues tail1 = Coords(1, 1, 1, 1), tail2 = Coords(2, 2, 2, 2);
    const Bytes first = camsim::BuildPicture(3000, &tail1);
    const Bytes second = camsim::BuildPicture(3000, &tail2);
    // If both pictures were equal, a wrongly stored piece could not be noticed.
    ASSERT_NE(first, second);
    const uint32_t t1 = 400, t2 = 401;

    ASSERT_TRUE(camsim::SendPicture(*cam, t1, camsim::LongHeader(Header(3000, "CAR1")), first)
                    .completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));

    // The answer to this header shows that picture 2 is the current one, so a piece with stamp t1
    // sent from now on is late for certain.
    ASSERT_TRUE(camsim::SendHeader(*cam, t2, 4, camsim::LongHeader(Header(3000, "CAR2"))));
    ASSERT_TRUE(camsim::WaitAnswer(*cam, t2, 0));
    // The harder case: pieces 1 and 2 of car 2 are in place, so taking the late piece 3 would
    // complete its picture with the end of car 1's. The answer must carry the old stamp and be
    // empty, and the real piece 3 must still be accepted afterwards.
    if (c.staleIndex == 3) {
        ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, 1, second));
        ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, 2, second));
        ASSERT_TRUE(camsim::SendPiece(*cam, t1, 4, 3, first));
        auto answer = camsim::WaitAnswer(*cam, t1, 3);
        ASSERT_TRUE(answer);
        EXPECT_EQ(Bytes{}, answer->payload);
        ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, 3, second));
    } else {
        // The same index of car 2 is held back. If the late piece had been stored, the list below
        // would be empty; instead it names that index, 00 01 01 for piece 1.
        ASSERT_TRUE(camsim::SendPiece(*cam, t1, 4, c.staleIndex, first));
        for (uint16_t k = 1; k <= 3; ++k)
            if (k != c.staleIndex)
                ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, k, second));
        auto missing = camsim::WaitAnswer(*cam, t2, 3);
        ASSERT_TRUE(missing);
        EXPECT_EQ((Bytes{0x00, static_cast<uint8_t>(c.staleIndex), 0x01}), missing->payload);
        ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, c.staleIndex, second));
        // The last piece goes out again after the missing one, because it is the one that is
        // answered and closes the transfer.
        ASSERT_TRUE(camsim::SendPiece(*cam, t2, 4, 3, second));
    }
    auto done = camsim::WaitAnswer(*cam, t2, 3);
    ASSERT_TRUE(done);
    EXPECT_EQ(Bytes{}, done->payload);
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    auto calls = PlateRecorder::Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("CAR2", calls[1].plate);
    EXPECT_EQ(second, calls[1].image);
    EXPECT_EQ(2, calls[1].coord[0]);
    // The late piece is counted once, and none of car 2's own pieces, re-sent ones included, are
    // taken for stale.
    EXPECT_EQ(1u, StalePiecesCounted("127.0.0.30"));
}

// The late last piece runs on both paths because it alone is answered and could complete a
// picture. The lambda turns the label of a case into the name shown for it.
INSTANTIATE_TEST_SUITE_P(
    ResentAfterNextHeader, StalePiece,
    ::testing::Values(StaleCase{"LastPiecePlaced", 3, true},
                      StaleCase{"LastPieceDispatched", 3, false},
                      StaleCase{"FirstPiecePlaced", 1, true},
                      StaleCase{"FirstPieceDispatched", 1, false},
                      StaleCase{"MiddlePiecePlaced", 2, true}),
    [](const ::testing::TestParamInfo<StaleCase> &i) { return std::string(i.param.what); });

// Naming by ID a camera has its name, and its online event, only with its
// D frame.  A picture completed between V and D is held and handed over
// after the online event, under the camera's ID; one that can never be
// (the link ends first, or a later picture came before the ID) is set
// aside with a log line, never handed over nameless.
std::mutex g_orderMu;
// Both callbacks append to this one list, so the order between an online event and a picture can
// be compared. They may run on library threads, which is why each access takes g_orderMu.
std::vector<std::string> g_order;   // "online:<name>", "plate:<name>:<plate>"

// Other events are left out, since the test compares the complete list and a further entry would
// fail it. The name is copied, so nothing of the event is kept after the return.
void NoteOnline(const qvparkLinkEvent *e, void *)
{
    if (e->event != QV_EVENT_ONLINE)
        return;
    std::lock_guard<std::mutex> lock(g_orderMu);
    g_order.push_back(std::string("online:") + e->camera);
}

struct BeforeIdCase {
    const char *what;
    int pictures;     // sent between V and D
    bool sendsId;     // false: the link closes instead
};

class PictureBeforeId : public PlateTest,
                        public ::testing::WithParamInterface<BeforeIdCase> {};

TEST_P(PictureBeforeId, GoesOutOnlyAfterTheOnlineEvent)
{
    const BeforeIdCase &c = GetParam();
    {
        // The list is global and would still hold the entries of the previous case.
        std::lock_guard<std::mutex> lock(g_orderMu);
        g_order.clear();
    }
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    ASSERT_EQ(0, qvparkSetLinkEventCallback(NoteOnline, nullptr));
    PlateRecorder::SetHook([](const PlateCall &call) {
        std::lock_guard<std::mutex> lock(g_orderMu);
        g_order.push_back("plate:" + call.camera + ":" + call.plate);
    });
    // Connected step by step instead of through Online(), because the test has to stop between V
    // and D.
    Camera cam("127.0.0.31");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());   // C and V: online, but no ID yet
    // The handshake on the camera's side may be done before the server has updated its record;
    // pictures sent earlier would not test the state that is meant here.
    ASSERT_TRUE(WaitUntil([] { return RecordLinkState("127.0.0.31") == QV_LINK_ONLINE; }));
    const TailValues tail = Coords(3, 3, 3, 3);
    const Bytes picture = camsim::BuildPicture(2000, &tail);
    // The transfers complete as usual although nothing is delivered: holding a picture back does
    // not change what the camera is told.
    for (int k = 0; k < c.pictures; ++k) {
        const std::string plate = "EARLY" + std::to_string(k);
        ASSERT_TRUE(camsim::SendPicture(cam, 500 + k,
                                        camsim::LongHeader(Header(2000, plate)), picture)
                        .completed);
    }
    EXPECT_EQ(0u, PlateRecorder::Calls().size());
    // One picture at most is held. With two sent, EARLY1 takes the place of EARLY0, so the last
    // one is what must come out.
    const std::string last = "EARLY" + std::to_string(c.pictures - 1);
    if (c.sendsId) {
        // Stamp 599 lies outside those of the pictures, 500 and 501, so the frame awaited next can
        // only belong to this D.
        ASSERT_TRUE(cam.Send(camsim::kD, camsim::Bytes("LANE7"), 599));
        ASSERT_TRUE(cam.WaitFor([](const camsim::Frame &f) { return f.timeStamp == 599; }));
        ASSERT_TRUE(PlateRecorder::WaitCalls(1));
        auto calls = PlateRecorder::Calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("LANE7", calls[0].camera);
        EXPECT_EQ(last, calls[0].plate);
        EXPECT_EQ(picture, calls[0].image);
        EXPECT_EQ(3, calls[0].coord[0]);
        std::lock_guard<std::mutex> lock(g_orderMu);
        // Comparing the whole list checks the order and also that the online event came once and
        // that no nameless or earlier picture slipped in.
        EXPECT_EQ((std::vector<std::string>{"online:LANE7", "plate:LANE7:" + last}), g_order);
    } else {
        cam.Close();
        EXPECT_TRUE(WaitLog("127.0.0.31: picture not delivered (the link ended before the "
                            "online event)"));
        EXPECT_EQ(0u, PlateRecorder::Calls().size());
    }
    // One line for each picture that was pushed out by a later one: none when a single picture was
    // sent, one when there were two. The held picture that is delivered or dropped at the end is
    // not among them.
    EXPECT_EQ(c.pictures - 1,
              LogCount("127.0.0.31: picture not delivered (a later picture came before the "
                       "online event)"));
    PlateRecorder::SetHook(nullptr);
}

// The three ways a held picture can end: handed over, replaced by a later one, or dropped with the
// link.
INSTANTIATE_TEST_SUITE_P(
    NamingById, PictureBeforeId,
    ::testing::Values(BeforeIdCase{"OneThenId", 1, true},
                      BeforeIdCase{"TwoThenId", 2, true},
                      BeforeIdCase{"OneThenClosed", 1, false}),
    [](const ::testing::TestParamInfo<BeforeIdCase> &i) { return std::string(i.param.what); });

}  // namespace
