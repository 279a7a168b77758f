// The TXT twin of a CSV white list goes to a work directory, never beside
// the CSV file: by default one of this process under TMPDIR (mode 0700),
// or the one set by function or environment.  A twin that cannot be
// written says which directory and why.  Imports go to a simulated camera
// over real TCP.
#include "testutil.h"
#include "whitelist.h"
#include "wl_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using camsim::Camera;
using camsim::WhiteListReceiver;

namespace {

const std::string kCsv =
    "userId,begin,end,changeTime\n1,2020-01-05 08:30,2021-01-05 08:30,2020-01-05 08:30\n";
const std::string kTxt =
    "userId||||||begin|end|changeTime||\n"
    "1||||||2020-01-05 08:30:00|2021-01-05 08:30:00|2020-01-05 08:30:00|\n";

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class WorkDir : public WhiteListServerTest {
protected:
    void TearDown() override
    {
        if (savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp.c_str(), 1);
        unsetenv("QVPARK_WHITELIST_DIR");
        chmod((dir + "/data").c_str(), 0755);
        WhiteListServerTest::TearDown();
    }
    // A CSV file in its own directory, which the import must not write to.
    std::string CsvInOwnDir(const std::string &name)
    {
        std::string d = dir + "/data";
        mkdir(d.c_str(), 0755);
        std::string csv = d + "/" + name;
        EXPECT_TRUE(WriteWholeFile(csv, kCsv));
        chmod(d.c_str(), 0555);
        return csv;
    }
    void Receive(Camera &cam)
    {
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        EXPECT_EQ(kTxt, std::string(rx.Data().begin(), rx.Data().end()));
    }
    std::string savedTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
};

// The default: a directory of this process under TMPDIR, mode 0700, made
// on first use and used again; nothing beside the CSV file.
TEST_F(WorkDir, DefaultIsAPrivateDirectoryOfThisProcess)
{
    Camera &cam = Online("127.0.0.2");
    std::string tmp = dir + "/tmp";
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
    setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_EQ(0, qvparkSetWhiteListWorkDir(nullptr));
    std::string csv = CsvInOwnDir("list.csv");

    ASSERT_EQ(0, Import("127.0.0.2", csv));
    Receive(cam);
    EXPECT_EQ((std::vector<std::string>{"list.csv"}), Names(dir + "/data"));
    std::vector<std::string> made = Names(tmp);
    ASSERT_EQ(1u, made.size());
    std::string prefix = "qvpark-wl-" + std::to_string(getpid()) + "-";
    EXPECT_EQ(0u, made[0].find(prefix)) << made[0];
    std::string work = tmp + "/" + made[0];
    struct stat st;
    ASSERT_EQ(0, stat(work.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_EQ(kTxt, ReadFile(work + "/list.txt"));
    EXPECT_EQ(1, LogCount("127.0.0.2白名单TXT文件:" + work + "/list.txt\n"));

    ASSERT_TRUE(WaitUntil([&] { return Query("127.0.0.2")[2] == QV_WL_DONE; }));
    ASSERT_EQ(0, Import("127.0.0.2", csv));
    Receive(cam);
    EXPECT_EQ(1u, Names(tmp).size()) << "the same directory again";
}

// Set by function (made with its parents) and by the environment.
TEST_F(WorkDir, SetByFunctionAndEnvironment)
{
    Camera &cam = Online("127.0.0.3");
    std::string csv = CsvInOwnDir("site list.csv");
    std::string work = dir + "/work/lists";
    ASSERT_EQ(0, qvparkSetWhiteListWorkDir((work + "/").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(work.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    ASSERT_EQ(0, Import("127.0.0.3", csv));
    Receive(cam);
    EXPECT_EQ(kTxt, ReadFile(work + "/site list.txt"));

    cams.clear();
    ASSERT_EQ(0, SocketClose());
    serverRunning = false;
    std::string envWork = dir + "/envwork";
    setenv("QVPARK_WHITELIST_DIR", envWork.c_str(), 1);
    ASSERT_EQ(0, SocketInit(port));
    serverRunning = true;
    Camera &again = Online("127.0.0.4");
    ASSERT_EQ(0, Import("127.0.0.4", csv));
    Receive(again);
    EXPECT_EQ(kTxt, ReadFile(envWork + "/site list.txt"));
    EXPECT_EQ((std::vector<std::string>{"site list.csv"}), Names(dir + "/data"));
}

// Settings that cannot be used are refused and change nothing.
TEST_F(WorkDir, UnusableSettingsAreRefused)
{
    std::string file = File("plain", "x");
    const struct {
        std::string dir;
        int code, err;
    } cases[] = {
        {"", -1, 0},
        {"/" + std::string(150, 'd'), -1, 0},
        {file, -3, ENOTDIR},
        {file + "/below", -3, ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir.substr(0, 60));
        EXPECT_EQ(c.code, qvparkSetWhiteListWorkDir(c.dir.c_str()));
        EXPECT_EQ(c.err, qvparkLastSystemError());
    }
    Camera &cam = Online("127.0.0.5");
    ASSERT_EQ(0, Import("127.0.0.5", File("l.csv", kCsv)));
    Receive(cam);
    EXPECT_EQ(kTxt, ReadFile(dir + "/l.txt")) << "the setting in force stays";
}

// A work directory that has become unusable: the import fails with -7 and
// its log line names the directory and the system's reason; the CSV
// file's own texts are not used for it.
TEST_F(WorkDir, TwinThatCannotBeWrittenNamesTheDirectory)
{
    Camera &cam = Online("127.0.0.6");
    std::string work = dir + "/work";
    ASSERT_EQ(0, qvparkSetWhiteListWorkDir(work.c_str()));
    ASSERT_EQ(0, rmdir(work.c_str()));
    ASSERT_TRUE(WriteWholeFile(work, "not a directory"));
    std::string csv = File("list.csv", kCsv);

    EXPECT_EQ(QV_ERR_CSV_CONVERSION, Import("127.0.0.6", csv));
    EXPECT_EQ(ENOTDIR, qvparkLastSystemError());
    EXPECT_EQ(1, LogCount("127.0.0.6调用qvparkImportWhiteList 返回值 -7：CSV文件转换失败,"
                          "TXT文件无法写入工作目录" + work + "(" + strerror(ENOTDIR) + ")\n"));
    EXPECT_EQ(0, LogCount("CSV文件转换失败,txt 文件打开错误"));
    EXPECT_TRUE(cam.NothingFor([](const camsim::Frame &f) { return f.command == camsim::k151; },
                               200));
    ASSERT_EQ(0, unlink(work.c_str()));
    ASSERT_EQ(0, Import("127.0.0.6", csv)) << "made again when it is missing";
    Receive(cam);
}

}  // namespace
