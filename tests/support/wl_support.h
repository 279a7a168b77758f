// Shared by the white-list tests over TCP: a running server, simulated
// cameras brought online, a fresh directory for list files, and the import
// and query calls as the application makes them.
#ifndef QV_WL_SUPPORT_H
#define QV_WL_SUPPORT_H

#include "camsim.h"
#include "server_fixture.h"

#include <memory>
#include <string>
#include <vector>

class WhiteListServerTest : public ServerTest {
protected:
    // ServerTest's, a fresh dir, TZ UTC0 (the list times are read in it).
    void SetUp() override;
    // Cameras closed, server stopped; dir removed unless the test failed.
    void TearDown() override;

    // A camera on sourceIp, handshake done, online under its name (the
    // address, or deviceId when given), received frames cleared.
    camsim::Camera &Online(const std::string &sourceIp,
                           const std::string &deviceId = "");
    int Import(const std::string &target, const std::string &path);
    // {result, progress, state} of qvparkQueryWhiteListProgress.
    std::vector<int> Query(const std::string &target);
    // bytes written to dir/name; returns the path.
    std::string File(const std::string &name, const std::string &bytes);

    std::vector<std::unique_ptr<camsim::Camera>> cams;
    std::string dir;
};

#endif  // QV_WL_SUPPORT_H
