// Cameras come and go while application threads send to them by name under
// the table lock.  Every camera checks that each command frame it gets
// carries its own marker: no frame may reach the wrong camera.  Meant for
// the ThreadSanitizer build as well.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using camsim::Camera;
using camsim::Frame;

namespace {

// Camera threads connect, stay online briefly and leave, round after round, while sender threads
// pick addresses at random and send the address text itself as the payload. Once a connection has
// ended, its camera thread compares the payloads received with its own address. Atomic counters
// collect the outcome, and the assertions run after every thread has been joined.
const int kCameras = 16;
const int kRounds = 15;
const int kSenders = 4;

std::string Ip(int k) { return "127.0.0." + std::to_string(2 + k); }

class Stress : public ServerTest {};

TEST_F(Stress, FramesReachOnlyTheCameraTheyName)
{
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, checked{0}, wrong{0}, sessions{0};

    std::vector<std::thread> senders;
    // s is captured by value because the loop changes it while earlier threads already run.
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            std::mt19937 rng(s + 1);
            while (!stop) {
                std::string name = Ip(rng() % kCameras);
                // The lock spans both lookup and send, so rec is never used after the unlock.
                Ipinfo_Mutex_lock();
                _IPCAMInfo *rec = GetTargetIPCAMInfo(&name[0]);
                if (rec != nullptr) {
                    std::vector<byte> marker(name.begin(), name.end());
                    Packet p;
                    MakePacketData(&p, NextTimeStamp(), 0x50, 1, 0,
                                   static_cast<unsigned short>(marker.size()), marker.data());
                    SendPacketData(&p, rec);
                    // Counts send calls, whatever their result.
                    ++sent;
                }
                Ipinfo_Mutex_unlock();
                // About one pass in four also queries names, after the unlock; 16 bytes hold the
                // longest dotted IPv4 address and its terminator.
                if (rng() % 4 == 0) {
                    char a[16], b[16];
                    char *names[2] = {a, b};
                    getQVCAMinfo(names, 2);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    std::vector<std::thread> cameras;
    for (int k = 0; k < kCameras; ++k)
        cameras.emplace_back([&, k] {
            std::mt19937 rng(100 + k);
            std::vector<uint8_t> marker = camsim::Bytes(Ip(k));
            for (int round = 0; round < kRounds; ++round) {
                Camera cam(Ip(k));
                // The previous connection may still hold its record for a
                // moment; a duplicate is closed by the library, so retry.
                bool up = false;
                for (int attempt = 0; attempt < 200 && !up; ++attempt) {
                    up = cam.Connect(port) && cam.Handshake("HWE.CN.VE.A.1.0", "", 2000);
                    if (!up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // A round that never got online is skipped here; the session count below limits
                // how many may be lost.
                if (!up)
                    continue;
                ++sessions;
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
                for (int f = 0; f < 3; ++f)
                    cam.Send(camsim::kF, {});
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
                if (rng() % 2)
                    cam.Abort();
                else
                    cam.Close();
                for (const Frame &f : cam.Received()) {
                    if (f.command != 0x50)
                        continue;
                    ++checked;
                    if (f.payload != marker)
                        ++wrong;
                }
            }
        });
    for (auto &t : cameras)
        t.join();
    // Set only after the cameras are done, so sending lasts through every round; the senders loop
    // until they see it.
    stop = true;
    for (auto &t : senders)
        t.join();

    EXPECT_EQ(0, wrong.load());
    // More than 120 of the 240 possible sessions must have come up.
    EXPECT_GT(sessions.load(), kCameras * kRounds / 2);
    // Without this, zero wrong frames could simply mean that none arrived.
    EXPECT_GT(checked.load(), 0);
    EXPECT_GT(sent.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 0; }, 10000));
}

}  // namespace
