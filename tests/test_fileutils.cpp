// File-system utilities: path splitting, directory creation, the program
// directory, Log_StrReplace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

// Runs the file helpers against real directories and files and compares the exact strings, return
// values and error text they give. Plain tests cover calls that only work on strings or on the
// running program. The fixture gives each test that touches the disk a fresh temporary directory
// and deletes it afterwards. Length limits are tested in pairs, the longest accepted input and
// then one character more, so a change to a buffer size in the helpers shows up here. Output
// buffers are filled with Q beforehand, so one that was never written fails its comparison.
static bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class FileUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("fu");
        // A fatal failure in SetUp makes gtest skip the test body. Otherwise an empty dir_ would
        // turn a path such as dir_ + "/q/r/" into one at the file-system root.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        // gtest calls TearDown even after SetUp failed; dir_ is then empty and rm -rf '' removes
        // nothing.
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string dir_;
};

TEST(SplitPath, Examples)
{
    struct Case { const char *path, *dir, *fname, *ext; };
    // The directory loses its closing slash when a name follows, so "a/b/c.jpg" gives "a/b", but a
    // path ending in a slash is kept whole as directory. The extension starts at the last dot
    // after the last slash: "c.tar.gz" splits into "c.tar" and ".gz", while the dot in "a.d/c"
    // does not count.
    const Case cases[] = {
        {"a/b/c.jpg", "a/b", "c", ".jpg"},
        {"a/b/", "a/b/", "", ""},
        {"c.tar.gz", "", "c.tar", ".gz"},
        {"/c", "", "c", ""},
        {"a/b", "a", "b", ""},
        {"a.d/c", "a.d", "c", ""},
        {"/tmp/x/.hidden", "/tmp/x", "", ".hidden"},
        {"name.", "", "name", "."},
        {"/", "/", "", ""},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        char drive[4] = "Q", dir[260] = "Q", fname[260] = "Q", ext[260] = "Q";
        _splitpath(c.path, drive, dir, fname, ext);
        EXPECT_STREQ(drive, "") << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(fname, c.fname) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
    // A null path empties the outputs just as an empty path does.
    char drive[4] = "Q", dir[260] = "Q", fname[260] = "Q", ext[260] = "Q";
    _splitpath(nullptr, drive, dir, fname, ext);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(fname, "");
    EXPECT_STREQ(ext, "");
    _splitpath("a/b.c", nullptr, dir, nullptr, ext);  // outputs may be left out
    EXPECT_STREQ(dir, "a");
    EXPECT_STREQ(ext, ".c");
}

TEST(SplitPath, LongPathsAreRefusedWithEmptyOutputs)
{
    std::string fits = std::string(250, 'd') + "/n.jpg";  // 256 characters
    fits += "xyz";                                        // 259
    ASSERT_EQ(fits.size(), 259u);
    char drive[4] = "Q", dir[260] = "Q", fname[260] = "Q", ext[260] = "Q";
    _splitpath(fits.c_str(), drive, dir, fname, ext);
    // 259 characters are the most that fit a 260-byte buffer together with the terminating zero.
    EXPECT_EQ(std::string(dir), std::string(250, 'd'));
    EXPECT_STREQ(fname, "n");
    EXPECT_STREQ(ext, ".jpgxyz");

    std::string tooLong = fits + "w";
    strcpy(dir, "Q");
    strcpy(fname, "Q");
    strcpy(ext, "Q");
    _splitpath(tooLong.c_str(), drive, dir, fname, ext);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(fname, "");
    EXPECT_STREQ(ext, "");
    std::string trailing(300, 'e');
    trailing += "/";
    _splitpath(trailing.c_str(), drive, dir, fname, ext);
    EXPECT_STREQ(dir, "");
}

TEST_F(FileUtils, CreatesEveryLevelOfARelativePath)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so results are kept in locals and the
    // old directory is restored before they are checked.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    int first = CreateDirectory("x/y/z", nullptr);
    bool x = IsDir("x"), xy = IsDir("x/y"), xyz = IsDir("x/y/z");
    int again = CreateDirectory("x/y/z", nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(x && xy && xyz);
    EXPECT_EQ(again, 1);
}

TEST_F(FileUtils, CreatesAnAbsolutePathWithTrailingSlash)
{
    std::string path = dir_ + "/q/r/";
    EXPECT_EQ(CreateDirectory(path.c_str(), nullptr), 1);
    EXPECT_TRUE(IsDir(dir_ + "/q"));
    EXPECT_TRUE(IsDir(dir_ + "/q/r"));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/q/r").c_str(), &st), 0);
    // umask can only be read by setting it, hence the second call to put it back. With a mask of
    // 022 the expected mode is 0755, with 077 it is 0700.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(FileUtils, EmptyAndNullPaths)
{
    EXPECT_EQ(CreateDirectory("", nullptr), 1);
    EXPECT_EQ(CreateDirectory(nullptr, nullptr), 0);
}

TEST_F(FileUtils, FailedLevelIsReportedOnStandardError)
{
    // Tests run as root, so a read-only parent would not stop mkdir: a level
    // below a regular file fails for everyone.
    std::string file = dir_ + "/plain";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = file + "/sub/deeper";
    testing::internal::CaptureStderr();
    int result = CreateDirectory(path.c_str(), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    // The exact match also shows that creation stops at the first failing level: trying "deeper"
    // after "sub" would print a second line.
    EXPECT_EQ(err, "mkdir   error: Not a directory\n");
    EXPECT_FALSE(Exists(file + "/sub"));
}

TEST_F(FileUtils, ExistingNonDirectoryLevelIsSkipped)
{
    // A level that exists as anything is not created again; the file as last
    // level gives 1, as the level "exists".
    std::string file = dir_ + "/plain";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(CreateDirectory(file.c_str(), nullptr), 1);
}

TEST_F(FileUtils, LongPathsAreRefusedWithoutCreatingAnything)
{
    // dir_/ + filler components up to an exact total length.
    auto pathOfLength = [this](size_t total) {
        // Components get at most 100 letters, well below the usual limit of 255 for one name. From
        // a start of 20 characters and a total of 254, the loop reaches 121, then 222, then adds a
        // slash and 31 letters. When a single character is missing it lengthens the last name, as
        // a slash alone would end the path.
        std::string p = dir_ + "/L";
        while (p.size() < total) {
            size_t room = total - p.size();
            if (room <= 1)
                p += "x";
            else
                p += "/" + std::string(std::min<size_t>(room - 1, 100), 'k');
        }
        return p;
    };
    std::string fits = pathOfLength(254);
    ASSERT_EQ(fits.size(), 254u);
    EXPECT_EQ(CreateDirectory(fits.c_str(), nullptr), 1);
    EXPECT_TRUE(IsDir(fits));

    // The tree of the accepted path must go first, or the final check would find its "L" instead
    // of proving that the refused call made nothing.
    std::string cmd = "rm -rf '" + dir_ + "/L'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string tooLong = pathOfLength(255);
    ASSERT_EQ(tooLong.size(), 255u);
    EXPECT_EQ(CreateDirectory(tooLong.c_str(), nullptr), 0);
    EXPECT_FALSE(Exists(dir_ + "/L"));
}

TEST(ModuleFileName, IsTheDirectoryOfTheTestProgram)
{
    char buffer[260];
    ASSERT_EQ(GetModuleFileName(nullptr, buffer, sizeof buffer), buffer);
    std::string dir = buffer;
    EXPECT_TRUE(Exists(dir + "/test_fileutils"));
    EXPECT_NE(dir.back(), '/');
    const char *build = getenv("QV_BUILD_DIR");
    if (build != nullptr) {
        char real[PATH_MAX];
        // The link to the running program holds a resolved path, so the build directory must be
        // resolved too before the two can be equal.
        ASSERT_NE(realpath((std::string(build) + "/tests").c_str(), real), nullptr);
        EXPECT_EQ(dir, real);
    }
}

TEST(ModuleFileName, TooSmallBufferGivesNull)
{
    char full[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", full, sizeof full - 1);
    ASSERT_GT(n, 0);
    // A size of n + 2 is the smallest accepted: up to n + 1 bytes may be read, and getting only n
    // proves the link was complete.
    std::vector<char> buffer(n + 2);
    // size - 1 bytes read means the link may have been cut: refused.
    EXPECT_EQ(GetModuleFileName(nullptr, buffer.data(), static_cast<int>(n + 1)), nullptr);
    EXPECT_EQ(GetModuleFileName(nullptr, buffer.data(), static_cast<int>(n + 2)), buffer.data());
    EXPECT_EQ(GetModuleFileName(nullptr, buffer.data(), 1), nullptr);
    EXPECT_EQ(GetModuleFileName(nullptr, nullptr, 260), nullptr);
}

TEST(StrReplace, KeepsThePathUpToItsLastSlash)
{
    struct Case { const char *path, *out, *cut; };
    // The output keeps everything through the last slash, while the input itself is cut at its
    // first slash: "a/b/c.jpg" yields "a/b/" and is left as "a".
    const Case cases[] = {
        {"a/b/c.jpg", "a/b/", "a"},
        {"/x/y", "/x/", ""},
        {"abc", "", "abc"},
        {"a//b/", "a//b/", "a"},
    };
    for (const Case &c : cases) {
        // The function writes into its argument, so it gets a modifiable copy instead of the
        // literal.
        std::string path = c.path;
        char out[64];
        memset(out, 'Q', sizeof out);
        EXPECT_EQ(Log_StrReplace(&path[0], out), 0);
        EXPECT_STREQ(out, c.out) << c.path;
        EXPECT_STREQ(path.c_str(), c.cut) << c.path;
    }
    EXPECT_EQ(Log_StrReplace(nullptr, nullptr), 0);
}
