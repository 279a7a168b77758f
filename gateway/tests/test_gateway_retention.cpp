// qvparkd bounds the library's pictures and logs unless told otherwise:
// old files of the library's naming go, everything else stays, and
// retention_days = 0 with no size bounds keeps everything.
#include "gw_testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

using namespace gwtest;

namespace {

// Writes a small file and backdates it, creating its directories first. The ASSERT inside returns
// from this helper only, so the calling test goes on after recording the failure.
void PlantOld(const std::string &path, long long ageDays)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteAll(path, "old");
    struct timespec t[2];
    // Access and modification time both move back; for 400 days that is 400 * 86400 = 34,560,000
    // seconds before now.
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(time(nullptr) - ageDays * 86400);
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0)) << path;
}

bool Exists(const std::string &path)
{
    // Any stat failure counts as absent, not only a missing file.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Uses the local date, not UTC. The name takes 25 characters and its terminator, well within the
// buffer.
std::string TodaysLogName()
{
    char name[40];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(name, sizeof name, "ZiDeziDaviri_%Y%m%d.log", &tm);
    return name;
}

// The retention text lands while the [cameras] table is still open, so its keys belong there; it
// must end in a newline, or be empty to leave the defaults in force. No broker is started for the
// mqtt port.
std::string Toml(const std::string &dir, const std::string &retention)
{
    std::ostringstream t;
    t << "site = \"ret\"\n"
      << "[cameras]\nport = " << FreePort() << "\nimage_dir = \"" << dir << "/images\"\n"
      << "log_dir = \"" << dir << "/log\"\n" << retention
      << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << FreePort() << "\"\n"
      << "[spool]\ndir = \"" << dir << "/spool\"\nsync = false\n"
      << "[http]\nlisten = \"127.0.0.1:" << FreePort() << "\"\ntls = false\ntoken = \"test-token-0123456789\"\n"
      << "[whitelist]\ndir = \"" << dir << "/wl\"\n";
    return t.str();
}

TEST(Retention, OnByDefaultOffWhenAllZero)
{
    struct Case {
        std::string retention;
        bool removes;
    } cases[] = {
        {"", true},
        {"retention_days = 0\nretention_pictures_mb = 0\nretention_logs_mb = 0\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retention.empty() ? "defaults" : c.retention);
        std::string dir = TempDir("retention");
        std::string picture = dir +
            "/images/CaptureImage/2020-01-01/127.0.0.9/08/20200101080000_127.0.0.9_090(A1).jpg";
        std::string log = dir + "/log/ZiDeziDaviri_20200101.log";
        // Same directory and age as the picture, so only its name can spare it.
        std::string foreign = dir + "/images/CaptureImage/2020-01-01/127.0.0.9/08/notes.txt";
        // All three are planted before the gateway starts, so they are already old when it first
        // looks.
        PlantOld(picture, 400);
        PlantOld(log, 400);
        PlantOld(foreign, 400);
        Gateway gw(dir, Toml(dir, c.retention));
        gw.Start();
        ASSERT_TRUE(gw.WaitLog("site ret: cameras on port")) << gw.Log();
        if (c.removes) {
            EXPECT_TRUE(WaitUntil([&] { return !Exists(picture) && !Exists(log); }, 10000));
        } else {
            // The values the library got: all zero, so it never sweeps.
            std::string today = dir + "/log/" + TodaysLogName();
            // Files still being there proves little by itself, as a sweep might not have run yet;
            // the logged zeros show the settings arrived.
            EXPECT_TRUE(WaitUntil([&] {
                return ReadAll(today).find("retention: days 0, pictures 0 MB, logs 0 MB") !=
                       std::string::npos;
            }, 10000)) << ReadAll(today);
        }
        // With removes true this expects false, and the reverse.
        EXPECT_EQ(!c.removes, Exists(picture));
        EXPECT_EQ(!c.removes, Exists(log));
        EXPECT_TRUE(Exists(foreign));
        EXPECT_EQ(0, gw.Term());
    }
}

}  // namespace
