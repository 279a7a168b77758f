// A camera holds exactly the list the application gave, or the import says
// it failed: a full disk while the TXT twin is written, a CSV file edited
// under a running transfer or replaced with an older mtime, stray
// acknowledgements, an import started while its camera is being removed,
// and twenty cameras importing while the CSV file is rewritten.  Real TCP,
// real files; the simulated cameras check size and MD5 of what they get.
#include "testutil.h"
#include "whitelist.h"
#include "wl_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using camsim::Camera;
using camsim::Frame;
using camsim::WhiteListReceiver;

namespace {

struct Report {
    std::string name;
    int progress;
    int state;
};

std::mutex g_mu;
std::vector<Report> g_reports;
// When set, the callback starts this import on a camera reported failed.
std::string g_reimportPath;
std::vector<int> g_reimportResults;

void OnProgress(char *name, int progress, int state)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_reports.push_back({name, progress, state});
        path = g_reimportPath;
    }
    if (state == QV_WL_FAILED && !path.empty()) {
        int r = qvparkImportWhiteList(name, path.c_str());
        std::lock_guard<std::mutex> lock(g_mu);
        g_reimportResults.push_back(r);
    }
}

std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_reports;
}

bool IsWl(const Frame &f) { return f.command == camsim::k151; }

// A CSV list and the TXT the conversion must make of it.
struct List {
    std::string csv;
    std::string txt;
};

List MakeList(int version, int rows)
{
    const char *t1 = "2020-01-05 08:30", *t2 = "2031-01-05 08:30";
    List l;
    l.csv = "userId,userName,carPlate,begin,end,changeTime\n";
    l.txt = "userId|userName|carPlate||||begin|end|changeTime||\n";
    for (int i = 0; i < rows; i++) {
        char id[32], name[48], plate[32];
        snprintf(id, sizeof id, "%d-%d", version, i);
        snprintf(name, sizeof name, "用户%04d", i * 7 + version);
        snprintf(plate, sizeof plate, "粤B%05d", (i * 31 + version) % 100000);
        l.csv += std::string(id) + "," + name + "," + plate + "," + t1 + "," + t2 +
                 "," + t1 + "\n";
        l.txt += std::string(id) + "|" + name + "|" + plate + "||||" + t1 + ":00|" +
                 t2 + ":00|" + t1 + ":00|\n";
    }
    return l;
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(WriteWholeFile(path, bytes)) << path;
}

// As an application saves: a new file renamed over the old one.
void Replace(const std::string &path, const std::string &bytes)
{
    std::string tmp = path + ".new";
    WriteBytes(tmp, bytes);
    ASSERT_EQ(0, rename(tmp.c_str(), path.c_str()));
}

std::vector<std::string> DirNames(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> AsBytes(const std::string &s) { return {s.begin(), s.end()}; }

class WhiteListTruth : public WhiteListServerTest {
protected:
    void SetUp() override
    {
        WhiteListServerTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_reports.clear();
            g_reimportPath.clear();
            g_reimportResults.clear();
        }
        ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(OnProgress));
    }
    void TearDown() override
    {
        WhiteListServerTest::TearDown();
        std::lock_guard<std::mutex> lock(g_mu);
        g_reimportPath.clear();
    }
};

// Writing the twin hits a file-size limit (a full disk): nothing is sent,
// nothing is left, the import says why; the next import converts afresh.
TEST_F(WhiteListTruth, FullDiskWhileTheTwinIsWritten)
{
    Camera &cam = Online("127.0.0.2");
    List l = MakeList(1, 2000);   // about 150 KB of TXT
    ASSERT_GT(l.txt.size(), 100000u);
    std::string csv = dir + "/list.csv", txt = dir + "/list.txt";
    WriteBytes(csv, l.csv);
    WriteBytes(txt, "an older list\n");

    int r;
    {
        // The limit is far above the log file, far below the twin.
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.Active());
        r = Import("127.0.0.2", csv);
    }

    EXPECT_EQ(QV_ERR_CSV_CONVERSION, r);
    EXPECT_EQ((std::vector<std::string>{"list.csv"}), DirNames(dir))
        << "neither a partial twin, nor a temporary file, nor the older list";
    EXPECT_TRUE(cam.NothingFor(IsWl, 300));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Query("127.0.0.2"));
    EXPECT_EQ(1, LogCount("[ERROR](Server): 127.0.0.2调用qvparkImportWhiteList 返回值 -7："
                          "CSV文件转换失败,TXT文件无法写入工作目录" + dir + "("));

    ASSERT_EQ(0, Import("127.0.0.2", csv));
    WhiteListReceiver rx(cam);
    ASSERT_TRUE(rx.Run(20000));
    EXPECT_TRUE(rx.Complete());
    EXPECT_EQ(AsBytes(l.txt), rx.Data());
    EXPECT_EQ(l.txt, ReadFile(txt));
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
    EXPECT_EQ(QV_WL_DONE, Reports()[0].state);
    EXPECT_EQ(100, Reports()[0].progress);
}

// The CSV file is edited and imported to B while A's transfer runs: each
// camera gets the whole list its header announced.
TEST_F(WhiteListTruth, EditUnderARunningTransfer)
{
    Camera &a = Online("127.0.0.2");
    Camera &b = Online("127.0.0.3");
    List v1 = MakeList(1, 120), v2 = MakeList(2, 200);
    std::string csv = dir + "/list.csv";
    WriteBytes(csv, v1.csv);
    ASSERT_EQ(0, Import("127.0.0.2", csv));
    WhiteListReceiver rxA(a);
    auto h = rxA.NextFrame();
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(rxA.Ack(*h));
    auto d1 = rxA.NextFrame();
    ASSERT_TRUE(d1.has_value());

    WriteBytes(csv, v2.csv);   // edited in place
    ASSERT_EQ(0, Import("127.0.0.3", csv));
    WhiteListReceiver rxB(b);
    ASSERT_TRUE(rxB.Run());
    EXPECT_TRUE(rxB.Complete());
    EXPECT_EQ(AsBytes(v2.txt), rxB.Data());

    ASSERT_TRUE(rxA.Ack(*d1));
    ASSERT_TRUE(rxA.Run());
    EXPECT_TRUE(rxA.Complete()) << (rxA.Problems().empty() ? "" : rxA.Problems()[0]);
    EXPECT_EQ(AsBytes(v1.txt), rxA.Data());
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }));
    for (const Report &r : Reports())
        EXPECT_EQ(QV_WL_DONE, r.state) << r.name;
}

// A CSV file replaced by a changed one with an older mtime (cp -p, unzip).
TEST_F(WhiteListTruth, ReplacedWithAnOlderMtime)
{
    Camera &cam = Online("127.0.0.2");
    List v1 = MakeList(1, 30), v2 = MakeList(2, 31);
    std::string csv = dir + "/list.csv";
    WriteBytes(csv, v1.csv);
    ASSERT_EQ(0, Import("127.0.0.2", csv));
    WhiteListReceiver rx1(cam);
    ASSERT_TRUE(rx1.Run());
    EXPECT_EQ(AsBytes(v1.txt), rx1.Data());
    ASSERT_TRUE(WaitUntil([&] { return Query("127.0.0.2")[2] == QV_WL_DONE; }));

    Replace(csv, v2.csv);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, csv.c_str(), old, 0));
    ASSERT_EQ(0, Import("127.0.0.2", csv));
    WhiteListReceiver rx2(cam);
    ASSERT_TRUE(rx2.Run());
    EXPECT_TRUE(rx2.Complete());
    EXPECT_EQ(AsBytes(v2.txt), rx2.Data());
    EXPECT_EQ(v2.txt, ReadFile(dir + "/list.txt"));
}

// Only the answer to the frame an import sent last moves it: not one that
// comes early for the last frame, not a repeat after the end; and the
// disconnect after a finished import reports nothing.
TEST_F(WhiteListTruth, StrayAcknowledgements)
{
    Camera &cam = Online("127.0.0.2");
    std::string bytes(2500, 'w');
    std::string path = dir + "/l.txt";
    WriteBytes(path, bytes);
    ASSERT_EQ(0, Import("127.0.0.2", path));
    WhiteListReceiver rx(cam);
    auto h = rx.NextFrame();
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(4, h->packetCount);
    // the last frame acknowledged before it was sent, and a skipped index
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 4, 3));
    ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 4, 2));
    EXPECT_TRUE(cam.NothingFor(IsWl, 200));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), Query("127.0.0.2"));
    EXPECT_TRUE(Reports().empty());

    ASSERT_TRUE(rx.Ack(*h));
    ASSERT_TRUE(rx.Run());
    EXPECT_TRUE(rx.Complete());
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
    EXPECT_EQ(QV_WL_DONE, Reports()[0].state);

    for (uint16_t index : {1, 2, 3})
        ASSERT_TRUE(cam.Send(camsim::k151, {0, 0, 0}, 0, 4, index));
    EXPECT_TRUE(cam.NothingFor(IsWl, 200));
    EXPECT_EQ((std::vector<int>{0, 100, 4}), Query("127.0.0.2"));
    cam.Close();
    ASSERT_TRUE(WaitOffline("127.0.0.2"));
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    EXPECT_EQ(1u, Reports().size());
}

// The failure report of a camera that disconnected starts a new import on
// it: the record is going, so the import is refused as for a camera that is
// not online, instead of being accepted and lost.
TEST_F(WhiteListTruth, NoImportOnARecordBeingRemoved)
{
    Camera &cam = Online("127.0.0.2");
    std::string path = dir + "/l.txt";
    WriteBytes(path, std::string(2500, 'r'));
    ASSERT_EQ(0, Import("127.0.0.2", path));
    ASSERT_TRUE(cam.WaitForCommand(camsim::k151).has_value());
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_reimportPath = path;
    }
    cam.Close();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_mu);
        return !g_reimportResults.empty();
    }));
    ASSERT_TRUE(WaitOffline("127.0.0.2"));
    std::vector<Report> r = Reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(QV_WL_FAILED, r[0].state);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ((std::vector<int>{-2}), g_reimportResults);
    }
    EXPECT_EQ(1, LogCount("127.0.0.2调用qvparkImportWhiteList 返回值 -2：未能获取该IP相关网络信息\n"));
}

// Twenty cameras import again and again while the CSV file is rewritten 50
// times: every list reported done is one whole conversion, checked by size
// and MD5 in the simulated camera and byte for byte here.
TEST_F(WhiteListTruth, TwentyCamerasWhileTheCsvIsRewritten)
{
    const int kCameras = 20, kVersions = 50;
    std::vector<List> versions;
    std::set<std::string> conversions;
    for (int v = 0; v < kVersions; v++) {
        versions.push_back(MakeList(v, 20 + (v % 7) * 9));
        conversions.insert(versions.back().txt);
    }
    std::vector<Camera *> c;
    for (int i = 0; i < kCameras; i++)
        c.push_back(&Online("127.0.0." + std::to_string(10 + i)));
    std::string csv = dir + "/list.csv";
    WriteBytes(csv, versions[0].csv);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int v = 1; v < kVersions; v++) {
            Replace(csv, versions[v].csv);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writing = false;
    });
    struct Outcome {
        int done = 0;
        std::vector<std::string> problems;
    };
    std::vector<Outcome> out(kCameras);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCameras; i++) {
        threads.emplace_back([&, i] {
            std::string ip = "127.0.0." + std::to_string(10 + i);
            Outcome &o = out[i];
            while (writing || o.done == 0) {
                if (o.done > 200 || o.problems.size() > 3)
                    break;
                int r = Import(ip, csv);
                if (r != 0) {
                    o.problems.push_back("import returned " + std::to_string(r));
                    continue;
                }
                WhiteListReceiver rx(*c[i]);
                if (!rx.Run(10000)) {
                    o.problems.push_back("transfer did not end");
                    break;
                }
                if (!WaitUntil([&] { return Query(ip)[2] == QV_WL_DONE; }, 5000)) {
                    o.problems.push_back("not reported done");
                    break;
                }
                if (!rx.Complete())
                    o.problems.push_back("size or MD5 differ from the header");
                std::string got(rx.Data().begin(), rx.Data().end());
                if (conversions.count(got) == 0)
                    o.problems.push_back("a list that is no whole conversion");
                o.done++;
            }
        });
    }
    writer.join();
    for (std::thread &t : threads)
        t.join();
    int total = 0;
    for (int i = 0; i < kCameras; i++) {
        EXPECT_TRUE(out[i].problems.empty()) << i << ": " << out[i].problems[0];
        EXPECT_GT(out[i].done, 0) << i;
        total += out[i].done;
    }
    EXPECT_GE(total, kCameras);
    std::vector<Report> r = Reports();
    EXPECT_EQ(static_cast<size_t>(total), r.size());
    for (const Report &rep : r)
        EXPECT_EQ(QV_WL_DONE, rep.state) << rep.name;
}

}  // namespace
