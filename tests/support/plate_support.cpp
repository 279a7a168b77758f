/*
 * Copies the plate results the library delivers into one process-wide list and gives tests a
 * fixture that runs the server with this recording in place. Record appends on the library's
 * thread under g_mu, while a test takes copies with Calls or blocks in WaitCalls until enough have
 * arrived. PlateTest installs the recorder once the base fixture has started the server.
 */
#include "plate_support.h"

#include "testutil.h"

#include <string.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<PlateCall> g_calls;
std::function<void(const PlateCall &)> g_hook;

void Record(char *cameraName, unsigned char *image, int imageSize,
            char *imagePath, int plateColor, char *plateNumber,
            int plateConfidence, char *plateHeaderText, int plateExtraByte,
            int c1, int c2, int c3, int c4)
{
    PlateCall call;
    call.camera = cameraName != nullptr ? cameraName : "(null)";
    call.imageNull = image == nullptr;
    call.imageSize = imageSize;
    if (image != nullptr && imageSize > 0)
        call.image.assign(image, image + imageSize);
    call.path = imagePath != nullptr ? imagePath : "(null)";
    call.color = plateColor;
    // The length scan stops at 64 bytes, so plateRoom 64 means no terminator was found there. A
    // null plate leaves an empty text and plateRoom 0, not "(null)".
    if (plateNumber != nullptr) {
        call.plateRoom = strnlen(plateNumber, 64);
        call.plate.assign(plateNumber, call.plateRoom);
    }
    call.confidence = plateConfidence;
    call.headerText = plateHeaderText != nullptr ? plateHeaderText : "(null)";
    call.extra = plateExtraByte;
    call.coord[0] = c1;
    call.coord[1] = c2;
    call.coord[2] = c3;
    call.coord[3] = c4;

    // The hook is copied under the lock but runs without it, so it may call Calls or SetHook
    // itself; g_mu is not recursive. The call is stored only after the hook returns, so WaitCalls
    // does not count one whose hook is still blocking.
    std::function<void(const PlateCall &)> hook;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        hook = g_hook;
    }
    if (hook)
        hook(call);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_calls.push_back(std::move(call));
    }
    g_cv.notify_all();
}

}  // namespace

namespace PlateRecorder {

void Install()
{
    // This also drops the hook, so SetHook has to come after Install.
    Clear();
    InitQVRecvImageCallbackFun(&Record);
}

void Clear()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_hook = nullptr;
}

std::vector<PlateCall> Calls()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_calls;
}

bool WaitCalls(size_t n, int timeoutMs)
{
    // n counts from the last Clear, not from this wait: with 2 calls recorded, WaitCalls(3) waits
    // for one more.
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [n] { return g_calls.size() >= n; });
}

void SetHook(std::function<void(const PlateCall &)> hook)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_hook = std::move(hook);
}

}  // namespace PlateRecorder

void PlateTest::SetUp()
{
    ServerTest::SetUp();
    PlateRecorder::Install();
}

void PlateTest::TearDown()
{
    // The server closes first, so calls recorded during the close are cleared too.
    ServerTest::TearDown();
    PlateRecorder::Clear();
    if (!HasFailure() && !saveRoot.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(saveRoot, ec);
    }
}

std::unique_ptr<camsim::Camera> PlateTest::Online(const std::string &sourceIp,
                                                  const std::string &deviceId)
{
    auto cam = std::make_unique<camsim::Camera>(sourceIp);
    if (!cam->Connect(static_cast<uint16_t>(port)))
        return nullptr;
    if (!cam->Handshake("HWE.CN.VE.A.1.0", deviceId))
        return nullptr;
    std::string name = g_ComWay.load() == QV_NAME_BY_ID ? deviceId : sourceIp;
    if (!WaitOnline(name))
        return nullptr;
    cam->ClearReceived();
    return cam;
}

std::vector<std::string> PlateTest::WaitLogLines(const std::string &needle,
                                                 size_t n, int timeoutMs)
{
    std::vector<std::string> lines;
    // The result is ignored: after a timeout the caller gets the lines last seen, possibly fewer
    // than n.
    WaitUntil([&] {
        lines = LogLinesContaining(logDir, needle);
        return lines.size() >= n;
    }, timeoutMs);
    return lines;
}

void PlateTest::EnableSaving()
{
    saveRoot = MakeTempDir("plate_pics");
    std::vector<char> p(saveRoot.begin(), saveRoot.end());
    p.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveImage(1, p.data()));
    saveRoot += "/";
}
