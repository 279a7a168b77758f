// Dates past 2038 and large files in every build: 64-bit time_t and file
// offsets, while the public structures keep their layout.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "plate_support.h"
#include "testutil.h"

// The public structures hold no time_t or off_t: their sizes are those of
// the releases before the switch.
#if defined(__i386__)
static_assert(sizeof(Packet) == 20, "Packet layout");
static_assert(sizeof(_IPCAMInfo) == 4360, "_IPCAMInfo layout");
#else
static_assert(sizeof(Packet) == 32, "Packet layout");
static_assert(sizeof(_IPCAMInfo) == 4368, "_IPCAMInfo layout");
#endif
static_assert(sizeof(TailInfo) == 89, "TailInfo layout");
static_assert(sizeof(time_t) == 8, "64-bit time_t");
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

namespace {

// The process runs in zone for the guard's life.
struct Zone {
    explicit Zone(const char *zone)
    {
        const char *old = getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~Zone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

struct Utc : Zone {
    Utc() : Zone("UTC") {}
};

TEST(Time64, StampsPast2038AreRealDates)
{
    Utc utc;
    struct Case { unsigned int stamp; const char *text; };
    const Case cases[] = {{2147483647u, "2038-01-19 03:14:07"},
                          {2147483648u, "2038-01-19 03:14:08"},
                          {4102444800u, "2100-01-01 00:00:00"},
                          {4294967295u, "2106-02-07 06:28:15"}};
    for (const Case &c : cases) {
        char out[20];
        EXPECT_STREQ(c.text, TimeStamp2Str(c.stamp, out)) << c.stamp;
    }
}

// In the machine's own zone the text is the local date of the same second.
TEST(Time64, StampPast2038InTheLocalZone)
{
    const time_t t = static_cast<time_t>(2147483648LL);
    struct tm tm;
    ASSERT_NE(nullptr, localtime_r(&t, &tm));
    char want[32];
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    char out[20];
    EXPECT_STREQ(want, TimeStamp2Str(2147483648u, out));
    EXPECT_EQ(138, tm.tm_year) << "the year of a 64-bit time_t";
}

// What the text has always been: localtime_r, then "%04d-%02d-%02d
// %02d:%02d:%02d", cut to the caller's 19 bytes.
std::string FormattedStamp(unsigned int stamp)
{
    const time_t t = static_cast<time_t>(stamp);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text, strnlen(text, 19));
}

// Every stamp in every zone is the local time of the zone set last: whole,
// half and three-quarter hours, seconds, summer time, both ends of the day
// line; the ends of days, months, leap days and years, of the 32-bit signed
// range and of the stamp's own range.
TEST(Time64, StampTextFollowsTheZoneSetLast)
{
    const char *const zones[] = {"UTC",     "CST-8",    "EST5EDT,M3.2.0,M11.1.0",
                                 "AAA-14",  "BBB+12",   "NPT-5:45",
                                 "CCC+3:30", "LMT-0:17:30"};
    std::vector<unsigned int> stamps = {
        0u,          1u,          59u,         60u,         3599u,       86399u,
        86400u,      951782399u,  951782400u,  951868799u,  951868800u,  978307199u,
        978307200u,  1709251199u, 1709251200u, 1710053999u, 1710054000u, 1730613599u,
        1730613600u, 2147483647u, 2147483648u, 4102444799u, 4102444800u, 4294967295u};
    for (unsigned int s = 12345u; s < 4294000000u; s += 86400u * 97u + 3607u)
        stamps.push_back(s);
    for (const char *zone : zones) {
        Zone z(zone);
        for (unsigned int stamp : stamps) {
            char out[20];
            memset(out, 'Z', sizeof out);
            ASSERT_EQ(out, TimeStamp2Str(stamp, out));
            EXPECT_EQ(FormattedStamp(stamp), std::string(out, strnlen(out, sizeof out)))
                << zone << " " << stamp;
            EXPECT_EQ('\0', out[19]);
        }
    }
    EXPECT_EQ(nullptr, TimeStamp2Str(0, nullptr));
}

// Fields a conversion of these stamps never gives (years of other widths,
// negative or three-digit fields) are written as the format writes them,
// cut to 19 bytes.
TEST(Time64, TextOfFieldsOutsideTheirRangeAsTheFormatWritesThem)
{
    struct Case { int year, mon, mday, hour, min, sec; };
    const Case cases[] = {
        {2024, 2, 29, 23, 59, 60}, {1000, 0, 1, 0, 0, 0},    {9999, 11, 31, 23, 59, 59},
        {999, 0, 1, 0, 0, 0},      {0, 0, 1, 0, 0, 0},       {-1, 0, 1, 0, 0, 0},
        {-999, 5, 6, 7, 8, 9},     {-12345, 1, 2, 3, 4, 5},  {10000, 0, 1, 0, 0, 0},
        {123456, 11, 31, 23, 59, 59}, {2000000000, 0, 1, 0, 0, 0},
        {1900, 0, 0, 0, 0, 0},     {2024, -1, 1, 0, 0, 0},   {2024, 98, 1, 0, 0, 0},
        {2024, 99, 1, 0, 0, 0},    {2024, 0, 100, 0, 0, 0},  {2024, 0, -5, 0, 0, 0},
        {2024, 0, 1, 99, 0, 0},    {2024, 0, 1, 100, 0, 0},  {2024, 0, 1, -1, 0, 0},
        {2024, 0, 1, 0, 123, 0},   {2024, 0, 1, 0, -10, 0},  {2024, 0, 1, 0, 0, 100},
        {2024, 0, 1, 0, 0, -1},    {2024, 0, 1, 0, 0, 99},
    };
    for (const Case &c : cases) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        char want[64];
        snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.mon + 1,
                 c.mday, c.hour, c.min, c.sec);
        char out[20];
        memset(out, 'Z', sizeof out);
        TimeStamp_FromTm(&tm, out);
        EXPECT_EQ(std::string(want, 19), std::string(out, strnlen(out, sizeof out)))
            << c.year << " " << c.mon << " " << c.mday;
        EXPECT_EQ('\0', out[19]);
    }
}

long long g_clock = 0;
long long FixedClock() { return g_clock; }

TEST(Time64, LogFileOfADayPast2038)
{
    Utc utc;
    ResetLibraryState();
    std::string dir = MakeTempDir("time64");
    ASSERT_EQ(2, qvparkEnableSaveLog(1, 5, 7, &dir[0]));
    g_clock = 2147483648LL + 86400LL * 365;   // 2039-01-19
    Log_SetClock(FixedClock);
    WriteLog(4, 1, "late\n");
    EXPECT_EQ("[2039-01-19 03:14:08][INFO](Server): late\n",
              ReadFile(dir + "/ZiDeziDaviri_20390119.log"));
    ResetLibraryState();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// 2040-02-29 12:34:56 in the zone of the test, as the library's clock.
long long g_leapDay = 0;
long long LeapDay() { return g_leapDay; }

long long LeapDaySeconds() { return LocalSeconds(2040, 2, 29, 12, 34, 56); }

class Past2038 : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        g_leapDay = LeapDaySeconds();
        ASSERT_GT(g_leapDay, 2147483647LL);
    }
    std::string LeapLog() { return ReadFile(logDir + "/ZiDeziDaviri_20400229.log"); }
    Zone zone_{"CST-8"};   // before SetUp, after TearDown
};

// The picture of a plate result that arrives over TCP on that day.
class Past2038Plate : public PlateTest {
protected:
    void SetUp() override
    {
        PlateTest::SetUp();
        g_leapDay = LeapDaySeconds();
        ASSERT_GT(g_leapDay, 2147483647LL);
    }
    Zone zone_{"CST-8"};
};

TEST_F(Past2038Plate, SavedPicturePath)
{
    auto cam = Online("127.0.0.3");
    ASSERT_TRUE(cam);
    Clock_SetForTest(LeapDay);
    EnableSaving();
    const Bytes picture = camsim::BuildPicture(3000, nullptr);
    camsim::PlateHeader h;
    h.plate = "A12345";
    h.imageSize = static_cast<uint32_t>(picture.size());
    ASSERT_TRUE(camsim::SendPicture(*cam, 31, camsim::LongHeader(h), picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    const std::string path = PlateRecorder::Calls()[0].path;
    const std::string dir = saveRoot + "CaptureImage/2040-02-29/127.0.0.3/12/";
    EXPECT_EQ(dir, path.substr(0, dir.size())) << path;
    EXPECT_EQ("20400229123456_127.0.0.3_", path.substr(dir.size(), 25)) << path;
    const std::string saved = ReadFile(path);
    EXPECT_EQ(picture, Bytes(saved.begin(), saved.end()));
}

// Picture path, log name and stamps and the cameras' time replies on a day
// past 2038, in a zone away from UTC.
TEST_F(Past2038, WholeLibraryOnALeapDay)
{
    camsim::Camera &cam = Online("127.0.0.2");
    Clock_SetForTest(LeapDay);

    // Y time request: fourteen digits of local time.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0B, 0x00, 0x01}, 21));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->timeStamp, 21u);
    ASSERT_EQ(200u, f->payload.size());
    EXPECT_EQ("20400229123456", std::string(f->payload.begin() + 4, f->payload.begin() + 18));

    // Z time request and Z seconds request.
    ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x02, 0x07}, 22));
    f = Next(cam);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(23u, f->payload.size());
    EXPECT_EQ("01|20400229123456;", std::string(f->payload.begin() + 5, f->payload.end()));
    ASSERT_TRUE(cam.Send(camsim::kZ, {0x00, 0x0F, 0x00, 0x04}, 23));
    f = Next(cam);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(15u, f->payload.size());
    EXPECT_EQ(std::to_string(g_leapDay), std::string(f->payload.begin() + 4, f->payload.begin() + 14));

    // The replies' log lines are in the leap day's file with its stamp.
    EXPECT_TRUE(WaitUntil([&] {
        return LeapLog().find("[2040-02-29 12:34:56][TRACE](Server): Respond(127.0.0.2):") !=
               std::string::npos;
    })) << LeapLog();

    // The picture of a plate result handled now.
    std::string root = MakeTempDir("time64_pic");
    ASSERT_EQ(2, qvparkEnableSaveImage(1, &root[0]));
    _IPCAMInfo pic;
    memset(&pic, 0, sizeof pic);
    snprintf(pic.ipAddress, sizeof pic.ipAddress, "127.0.0.2");
    pic.plateColor = 3;
    snprintf(pic.plateNumber, sizeof pic.plateNumber, "A12345");
    pic.plateConfidence = 95;
    ASSERT_EQ(0, CreateImageName(&pic));
    EXPECT_EQ(root + "/CaptureImage/2040-02-29/127.0.0.2/12/20400229123456_127.0.0.2_095(\xE8\x93\x9D"
                     "A12345).jpg",
              std::string(pic.imagePath));
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
