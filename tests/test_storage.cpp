// Picture names, the dated directory tree, saving, the colour table and the
// time-stamp text.  Chinese literals here are GB2312 (u8"" for UTF-8).
#include "qvpark_internal.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks how a plate record becomes a picture path and then a file on disk. The fixture gives the
// tests a temporary root and one filled-in camera record. SaveTo switches saving on with that
// root, CreateImageName writes the path into cam.imagePath, and SaveImageFile creates the folders
// and the file. The order matters, because without SaveTo no name is made. The save folder and the
// naming mode belong to the library rather than to the fixture, so its state is reset before and
// after each fixture test. The time-stamp test stands apart and changes the process time zone
// instead.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        root = MakeTempDir("plate_store");
        // If no directory could be made, root stays empty and the test has failed, so TearDown's
        // HasFailure check also keeps remove_all away from an empty path.
        ASSERT_FALSE(root.empty());
        // Clearing the whole record first leaves deviceId and imagePath as empty text, so a test
        // sees just the values set below or by itself.
        memset(&cam, 0, sizeof cam);
        snprintf(cam.ipAddress, sizeof cam.ipAddress, "192.168.1.100");
        cam.plateColor = 3;
        snprintf(cam.plateNumber, sizeof cam.plateNumber, "A12345");
        cam.plateConfidence = 95;
    }
    void TearDown() override
    {
        ResetLibraryState();
        // A failed test keeps its tree, so the files it wrote can still be looked at.
        if (!HasFailure())
            fs::remove_all(root);
    }
    void SaveTo(const std::string &dir)
    {
        // The setting takes a writable char pointer, so the text goes through a vector that needs
        // its own terminating NUL. Success with saving switched on is 2 here, not 0.
        std::vector<char> p(dir.begin(), dir.end());
        p.push_back('\0');
        ASSERT_EQ(2, qvparkEnableSaveImage(1, p.data()));
    }
    // Expected path for a header handled at time t.
    std::string Expected(time_t t, const std::string &camera,
                         const std::string &rest) const
    {
        // Day folder, hour folder and file stamp come from one broken-down local time, so they
        // cannot disagree. For 14:07:09 on 5 March 2024 the result is
        // root/CaptureImage/2024-03-05/<camera>/14/20240305140709_<rest>.jpg.
        struct tm tm;
        localtime_r(&t, &tm);
        char day[32], hour[8], stamp[32];
        strftime(day, sizeof day, "%Y-%m-%d", &tm);
        strftime(hour, sizeof hour, "%H", &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        return root + "/CaptureImage/" + day + "/" + camera + "/" + hour + "/" +
               stamp + "_" + rest + ".jpg";
    }
    // CreateImageName, and the path it should give with either second
    // around the call.
    void ExpectName(const std::string &camera, const std::string &rest)
    {
        // CreateImageName reads the clock itself. If the second changes during the call, the name
        // may carry either value, and at midnight even another day folder, so both readings are
        // accepted.
        time_t before = time(nullptr);
        ASSERT_EQ(0, CreateImageName(&cam));
        time_t after = time(nullptr);
        std::string got = cam.imagePath;
        EXPECT_TRUE(got == Expected(before, camera, rest) ||
                    got == Expected(after, camera, rest))
            << got << "\nexpected " << Expected(before, camera, rest);
    }

    std::string root;
    _IPCAMInfo cam;
};

TEST_F(StorageTest, ColourTable)
{
    struct Case { int code; const char *text; };
    const Case cases[] = {{1, "白"}, {2, "黑"}, {3, "蓝"}, {4, "黄"}, {5, "绿"},
                          {0, nullptr}, {6, nullptr}, {9, nullptr}, {-1, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The filler shows exactly which bytes are written: two for the character, one for the
        // NUL, and the fourth must survive. Unknown codes must leave all four alone.
        char out[4] = {'x', 'x', 'x', 'x'};
        char *r = CarPlateColor2Str(c.code, out);
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(0, memcmp(out, "xxxx", 4));   // nothing written
        } else {
            EXPECT_EQ(out, r);
            EXPECT_EQ(2u, strlen(c.text));          // one GB2312 character
            // Three bytes are compared so that the terminating NUL is checked along with the
            // character.
            EXPECT_EQ(0, memcmp(out, c.text, 3));
            EXPECT_EQ('x', out[3]);
        }
    }
    // Pins the encoding of the literals: if the compiler did not emit GB2312, the table comparison
    // above would be measuring the wrong bytes.
    EXPECT_EQ(std::string("\xC0\xB6"), std::string("蓝"));
    EXPECT_EQ(nullptr, CarPlateColor2Str(3, nullptr));
}

TEST_F(StorageTest, ExampleName)
{
    SaveTo(root);   // without '/': the setting adds it
    // The plate colour and number are GB2312 in the record but UTF-8 in the path. Confidence 95 is
    // padded to 095. The literal is split before A12345 because a hex escape would otherwise
    // swallow the following hex digits.
    ExpectName("192.168.1.100", "192.168.1.100_095(\xE8\x93\x9D" "A12345)");
    EXPECT_EQ(std::string(u8"蓝"), "\xE8\x93\x9D");
}

TEST_F(StorageTest, NameVariants)
{
    // Here the root already ends in '/'. The expected paths are the same as without it, so the
    // separator must not be doubled.
    SaveTo(root + "/");
    struct Case {
        const char *what;
        int color, confidence;
        const char *plate;   // GB2312
        const char *rest;    // UTF-8 part behind the time
    };
    // Confidence is padded to three digits but not cut, so 7 gives 007 and 1234 stays whole. A
    // colour without text adds nothing before the plate. Slashes and control bytes each become one
    // '_', while dots inside the plate remain: "../../x" turns into ".._.._x".
    const Case cases[] = {
        {"confidence 7", 3, 7, "A12345", u8"192.168.1.100_007(蓝A12345)"},
        {"confidence 1234", 4, 1234, "A12345", u8"192.168.1.100_1234(黄A12345)"},
        {"Chinese plate", 5, 90, "京A12345", u8"192.168.1.100_090(绿京A12345)"},
        {"colour without text", 0, 90, "A12345", u8"192.168.1.100_090(A12345)"},
        {"colour 9", 9, 90, "B1", u8"192.168.1.100_090(B1)"},
        {"no plate", 1, 0, "", u8"192.168.1.100_000(白)"},
        {"15-byte plate", 2, 90, "京A1234567890AB", u8"192.168.1.100_090(黑京A1234567890AB)"},
        {"plate with slashes", 3, 90, "../../x", u8"192.168.1.100_090(蓝.._.._x)"},
        {"plate with control bytes", 3, 90, "A\x01\x1f\x7f" "B", u8"192.168.1.100_090(蓝A___B)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam.plateColor = c.color;
        cam.plateConfidence = c.confidence;
        memset(cam.plateNumber, 0, sizeof cam.plateNumber);
        // The copy is bounded by the field size and the field was zeroed before, so a shorter
        // plate leaves no bytes of the previous case behind.
        memcpy(cam.plateNumber, c.plate, strnlen(c.plate, sizeof cam.plateNumber));
        ExpectName("192.168.1.100", c.rest);
    }
}

TEST_F(StorageTest, DeviceIdsBecomeSafeComponents)
{
    SaveTo(root);
    // Way 2 names cameras by device ID, so the ID becomes both a folder name and part of the file
    // name.
    ASSERT_EQ(0, qvparkSetCommunicateWay(2));
    struct Case { const char *id; const char *component; };
    // A leading dot and every slash or control byte become '_', and an empty ID becomes a single
    // '_'. In "../../etc" the first dot and both slashes change, giving "_._.._etc", which can no
    // longer climb out of the tree.
    const Case cases[] = {
        {"A1B2C3", "A1B2C3"},   {"..", "_."},        {".", "_"},
        {"../../etc", "_._.._etc"}, {".hidden", "_hidden"}, {"a/b", "a_b"},
        {"/abs", "_abs"},       {"x\ny", "x_y"},     {"", "_"},
        {"\x7f", "_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        memset(cam.deviceId, 0, sizeof cam.deviceId);
        snprintf(cam.deviceId, sizeof cam.deviceId, "%s", c.id);
        ExpectName(c.component,
                   std::string(c.component) + "_095(" u8"蓝A12345)");
        // Whatever the name, the file lies five levels below the root.
        fs::path rel = fs::path(cam.imagePath).lexically_relative(root);
        // The five parts are CaptureImage, day, camera, hour and file. A slash left in the ID
        // would raise the count.
        EXPECT_EQ(5, std::distance(rel.begin(), rel.end())) << rel;
        EXPECT_EQ("CaptureImage", rel.begin()->string());
    }
}

TEST_F(StorageTest, SavingOffLeavesPathAlone)
{
    snprintf(cam.imagePath, sizeof cam.imagePath, "keep");
    // Saving is off after the reset, and this must behave the same as switching it off explicitly
    // below.
    EXPECT_EQ(-1, CreateImageName(&cam));
    EXPECT_STREQ("keep", cam.imagePath);
    ASSERT_EQ(0, qvparkEnableSaveImage(0, nullptr));
    EXPECT_EQ(-1, CreateImageName(&cam));
    EXPECT_STREQ("keep", cam.imagePath);
    EXPECT_EQ(-1, CreateImageName(nullptr));
}

TEST_F(StorageTest, SaveCreatesTreeAndNeverMerges)
{
    SaveTo(root);
    ASSERT_EQ(0, CreateImageName(&cam));
    std::string path = cam.imagePath;
    // Making a name touches no disk; the folders appear when the picture is saved.
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
    // The second picture is shorter and has other contents, so overwriting, appending to or
    // truncating the first file would all show in the final comparison.
    std::vector<unsigned char> a(3000), b(17);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<unsigned char>(i * 7);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(0xF0 + i);
    ASSERT_EQ(0, SaveImageFile(a.data(), static_cast<int>(a.size()), cam.imagePath));
    EXPECT_EQ(std::string(a.begin(), a.end()), ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(fs::path(path).parent_path().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The same path again: refused, the first picture stays as it was.
    EXPECT_EQ(-3, SaveImageFile(b.data(), static_cast<int>(b.size()), cam.imagePath));
    EXPECT_EQ(std::string(a.begin(), a.end()), ReadFile(path));
}

TEST_F(StorageTest, SaveResults)
{
    unsigned char one = 1;
    char empty[1] = "";
    std::string p = root + "/x.jpg";
    std::vector<char> path(p.begin(), p.end());
    path.push_back('\0');
    EXPECT_EQ(-1, SaveImageFile(nullptr, 1, path.data()));
    EXPECT_EQ(-1, SaveImageFile(&one, -1, path.data()));
    EXPECT_EQ(-1, SaveImageFile(&one, 1, nullptr));
    // An empty path is a case of its own: it returns 1 and writes no file, unlike the -1 for bad
    // arguments.
    EXPECT_EQ(1, SaveImageFile(&one, 1, empty));
    EXPECT_FALSE(fs::exists(p));

    // A directory that cannot be made: a file stands where it should be.
    std::string blocker = root + "/file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    std::string bad = blocker + "/sub/a.jpg";
    std::vector<char> badPath(bad.begin(), bad.end());
    badPath.push_back('\0');
    // A regular file cannot hold a subfolder, so creating the directory fails. The result is -3,
    // the same code as for a file that already exists.
    EXPECT_EQ(-3, SaveImageFile(&one, 1, badPath.data()));
}

TEST_F(StorageTest, MyCreateDirectory)
{
    EXPECT_EQ(0, MyCreateDirectory(nullptr));
    std::string d = root + "/a/b/c/";
    std::vector<char> text(d.begin(), d.end());
    text.push_back('\0');
    // Missing parents are created too. The function edits the caller's text, so it must be given a
    // writable buffer.
    EXPECT_EQ(1, MyCreateDirectory(text.data()));
    EXPECT_EQ(root + "/a/b/c", std::string(text.data()));   // trailing '/' removed
    EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
    EXPECT_EQ(1, MyCreateDirectory(text.data()));            // exists: still 1
}

TEST(TimeStampText, InUtc)
{
    const char *old = getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case { unsigned int stamp; const char *text; };
    const Case cases[] = {{0, "1970-01-01 00:00:00"},
                          {1709647629, "2024-03-05 14:07:09"},
                          {2147483647u, "2038-01-19 03:14:07"}};
    for (const Case &c : cases) {
        // Exactly 19 characters plus the NUL. The 'x' filler makes a missing terminator visible.
        char out[20];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(out, TimeStamp2Str(c.stamp, out));
        EXPECT_STREQ(c.text, out);
    }
    EXPECT_EQ(nullptr, TimeStamp2Str(0, nullptr));
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The time zone is process-wide, so it is put back and reread for the tests that follow.
    tzset();
}

}  // namespace
