// Shared by the plate-result tests: a recording plate-result callback and a
// fixture with online simulated cameras.
#ifndef QV_PLATE_SUPPORT_H
#define QV_PLATE_SUPPORT_H

#include "server_fixture.h"

#include "camsim.h"
#include "picture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The 13 arguments of one plate-result callback, copied.
struct PlateCall {
    std::string camera;
    bool imageNull = true;
    std::vector<unsigned char> image;   // imageSize bytes from image
    int imageSize = 0;
    std::string path;
    int color = 0;
    std::string plate;                  // up to the terminator
    size_t plateRoom = 0;               // bytes up to the terminator (<= 15 expected)
    int confidence = 0;
    std::string headerText;
    int extra = 0;
    int coord[4] = {0, 0, 0, 0};
};

// Registers a callback that records every call.  An optional hook runs
// inside the callback, on the library's thread.
namespace PlateRecorder {
void Install();
void Clear();
std::vector<PlateCall> Calls();
bool WaitCalls(size_t n, int timeoutMs = 5000);
void SetHook(std::function<void(const PlateCall &)> hook);
}  // namespace PlateRecorder

class PlateTest : public ServerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A camera on sourceIp that has done its handshake and is online under
    // its name (sourceIp, or deviceId in naming mode 2).
    std::unique_ptr<camsim::Camera> Online(const std::string &sourceIp,
                                           const std::string &deviceId = "");
    // Log lines that contain needle, once at least n are there.
    std::vector<std::string> WaitLogLines(const std::string &needle, size_t n,
                                          int timeoutMs = 5000);
    // Pictures are saved below saveRoot (a fresh directory, with '/').
    void EnableSaving();

    std::string saveRoot;
};

#endif  // QV_PLATE_SUPPORT_H
