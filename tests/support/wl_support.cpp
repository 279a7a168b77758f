/*
 * Adds list files, a fixed time zone and online cameras to the running-server fixture. SetUp comes
 * first, since Online connects to its port and File writes into its directory. Import and Query
 * then name a camera by the text it is listed under.
 */
#include "wl_support.h"

#include "testutil.h"

#include <stdlib.h>
#include <time.h>

void WhiteListServerTest::SetUp()
{
    ServerTest::SetUp();
    dir = MakeTempDir("wl");
    ASSERT_FALSE(dir.empty());
    // TXT twins of the tests' CSV files land beside them.
    ASSERT_EQ(0, qvparkSetWhiteListWorkDir(dir.c_str()));
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the changed TZ.
    tzset();
}

void WhiteListServerTest::TearDown()
{
    cams.clear();
    ServerTest::TearDown();
    qvparkSetWhiteListWorkDir(nullptr);
    if (!HasFailure() && !dir.empty())
        system(("rm -rf '" + dir + "'").c_str());
}

camsim::Camera &WhiteListServerTest::Online(const std::string &sourceIp,
                                            const std::string &deviceId)
{
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    cams.push_back(std::make_unique<camsim::Camera>(sourceIp));
    camsim::Camera &cam = *cams.back();
    EXPECT_TRUE(cam.Connect(static_cast<uint16_t>(port))) << sourceIp;
    EXPECT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0", deviceId)) << sourceIp;
    EXPECT_TRUE(WaitOnline(deviceId.empty() ? sourceIp : deviceId)) << sourceIp;
    cam.ClearReceived();
    return cam;
}

int WhiteListServerTest::Import(const std::string &target, const std::string &path)
{
    // The library call takes a char * that is not const, hence the writable copy.
    std::string t = target;
    return qvparkImportWhiteList(&t[0], path.c_str());
}

std::vector<int> WhiteListServerTest::Query(const std::string &target)
{
    std::string t = target;
    int p = -1, s = -1;
    int r = qvparkQueryWhiteListProgress(&t[0], &p, &s);
    return {r, p, s};
}

std::string WhiteListServerTest::File(const std::string &name, const std::string &bytes)
{
    std::string path = dir + "/" + name;
    EXPECT_TRUE(WriteWholeFile(path, bytes)) << path;
    return path;
}
