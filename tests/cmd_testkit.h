// Shared pieces of the command and report tests: a running server with
// simulated cameras, frame and log expectations.
#ifndef QV_CMD_TESTKIT_H
#define QV_CMD_TESTKIT_H

#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes TextBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The dump text of the log: "%02x " for every byte on the wire.
inline std::string DumpOf(const Bytes &wire)
{
    std::string s;
    char t[4];
    for (uint8_t b : wire) {
        snprintf(t, sizeof t, "%02x ", b);
        s += t;
    }
    return s;
}

inline size_t CountOf(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

inline void NoImage(char *, unsigned char *, int, char *, int, char *, int,
                    char *, int, int, int, int, int) {}
inline void NoState(char *, unsigned char *, unsigned char *) {}

inline bool AnyFrame(const camsim::Frame &) { return true; }

class CmdTest : public ServerTest {
protected:
    // A camera from ip that has shaken hands and is online.
    camsim::Camera &Online(const std::string &ip, const std::string &deviceId = "",
                           const std::string &version = "HWE.CN.VE.A.1.0")
    {
        cams_.push_back(std::make_unique<camsim::Camera>(ip));
        camsim::Camera &cam = *cams_.back();
        EXPECT_TRUE(cam.Connect(static_cast<uint16_t>(port))) << ip;
        EXPECT_TRUE(cam.Handshake(version, deviceId)) << ip;
        EXPECT_TRUE(WaitOnline(ip)) << ip;
        // The receive thread's own line, so that later log comparisons see
        // only what the test caused.
        if (g_ComWay.load() == QV_NAME_BY_IP)
            EXPECT_TRUE(WaitUntil(
                [&] { return Log().find(ip + "连接成功\n") != std::string::npos; }));
        return cam;
    }

    // A camera that is connected but has not sent anything.
    camsim::Camera &Connected(const std::string &ip)
    {
        cams_.push_back(std::make_unique<camsim::Camera>(ip));
        camsim::Camera &cam = *cams_.back();
        EXPECT_TRUE(cam.Connect(static_cast<uint16_t>(port))) << ip;
        size_t before = cams_.size();
        EXPECT_TRUE(WaitUntil([&] { return CameraCount() >= static_cast<int>(before); }));
        return cam;
    }

    // The next frame the camera has not looked at yet.
    static std::optional<camsim::Frame> Next(camsim::Camera &cam, int timeoutMs = 3000)
    {
        return cam.WaitFor(AnyFrame, timeoutMs);
    }

    // A single-packet command frame with this code, serial and payload.
    static void ExpectCommand(const std::optional<camsim::Frame> &f, uint8_t code,
                              uint32_t serial, const Bytes &payload)
    {
        ASSERT_TRUE(f.has_value()) << "no frame, wanted code " << int(code);
        EXPECT_EQ(f->command, code);
        EXPECT_EQ(f->timeStamp, serial);
        EXPECT_EQ(f->packetCount, 1);
        EXPECT_EQ(f->packetIndex, 0);
        EXPECT_EQ(camsim::Hex(f->payload), camsim::Hex(payload));
    }

    // Proves that nothing reached the camera since the last frame looked at
    // and that `consumed` serials went by: a reboot frame is the very next
    // frame and carries the serial after them.
    void ExpectNothingSentSince(camsim::Camera &cam, const std::string &name,
                                unsigned int before, unsigned int consumed)
    {
        std::string n = name;
        ASSERT_EQ(0, qvparkReboot(n.data()));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kB) << "an unexpected frame came first";
        EXPECT_EQ(f->timeStamp, before + consumed + 1);
    }

    // Log lines are "[time][LEVEL](Server): text".
    static std::string Line(const char *level, const std::string &text)
    {
        return std::string(level) + "(Server): " + text;
    }
    bool LogHas(const char *level, const std::string &text)
    {
        return Log().find(Line(level, text)) != std::string::npos;
    }

    std::vector<std::unique_ptr<camsim::Camera>> cams_;

    void TearDown() override
    {
        for (auto &c : cams_)
            c->Close();
        cams_.clear();
        ServerTest::TearDown();
    }
};

#endif  // QV_CMD_TESTKIT_H
