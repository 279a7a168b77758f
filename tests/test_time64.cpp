// Dates past 2038 and large files in every build: 64-bit time_t and file
// offsets, while the public structures keep their layout.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <string>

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

struct Utc {
    Utc()
    {
        const char *old = getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~Utc()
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

}  // namespace
