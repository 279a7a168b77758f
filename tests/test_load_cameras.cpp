// Load: 200 cameras at once against one server, as a busy car park would
// have them, with the faults a real site produces.
//
//  * 197 cameras send plate results with pictures of 2 to 40 KB, each
//    picture's bytes computed from (camera, sequence number) so the callback
//    can check them byte for byte;
//  * churn: some cameras disconnect in the middle of a picture, others in
//    the middle of a white-list transfer (RST or FIN), and reconnect;
//  * one camera stops reading its socket while an application thread keeps
//    sending it display texts;
//  * one camera trickles its frames a byte at a time;
//  * one camera sends garbage;
//  * application threads send display commands to random cameras all the
//    while, each naming its target inside the text.
//
// Afterwards: every completed picture was delivered exactly once and
// byte-identical, no interrupted picture was delivered, every command
// reached the camera it named (and only that one), the other cameras' plate
// results kept arriving within the send time-out while the camera that does
// not read was connected, and SocketClose leaves no library thread.
// Leaks are LeakSanitizer's business in the sanitizer build.
#include "server_fixture.h"
#include "stress_util.h"
#include "testutil.h"
#include "whitelist.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

using stress::CameraIp;
using stress::NowMs;

const int kCameras = QV_MAX_CAMERAS;   // every slot of the table
const int kStall = kCameras - 3;       // stops reading
const int kTrickle = kCameras - 2;     // a byte at a time
const int kGarbage = kCameras - 1;     // noise
const int kPictureCameras = kCameras - 3;
// Picture cameras that drop their link in the middle of a picture or of a
// white-list transfer.
bool Churns(int k) { return k % 10 == 3 || k % 10 == 7; }
const int kDrivers = 10;
const int kMinRounds = 6;
const int kMaxRounds = 60;
const int kPauseMs = 15;               // between two pictures of a camera

// Latency allowed on top of the send time-out: scheduling on a machine that
// runs other test programs (and sanitizers) at the same time.
const long long kSlackMs = QV_STRESS_SANITIZED ? 3000 : 1000;

using Key = std::pair<uint32_t, uint32_t>;   // (camera, seq)

struct Results {
    std::mutex mu;
    std::map<Key, int> delivered;
    std::map<Key, long long> lastPieceAt;    // ms, just before it was sent
    std::vector<std::pair<long long, long long>> latency;   // (sent, ms)
    std::vector<std::string> problems;
    std::map<std::string, std::vector<int>> wlStates;       // per camera
};
Results g_res;
Results *const g_results = &g_res;

void Problem(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_results->mu);
    if (g_results->problems.size() < 20)
        g_results->problems.push_back(text);
}

void OnPicture(char *name, unsigned char *image, int size, char *path, int,
               char *plate, int, char *, int, int c1, int c2, int c3, int c4)
{
    long long now = NowMs();
    uint32_t camera = static_cast<uint32_t>(c1), seq = static_cast<uint32_t>(c2);
    if (c4 != 0x5A5A || c3 != size || image == nullptr) {
        Problem("picture without its tail record or buffer from " + std::string(name));
        return;
    }
    if (CameraIp(static_cast<int>(camera)) != name)
        Problem("picture of camera " + std::to_string(camera) + " named " + name);
    if (stress::PlateText(camera, seq) != plate)
        Problem(std::string("plate text ") + plate);
    std::vector<uint8_t> expected = stress::MakePicture(camera, seq, static_cast<uint32_t>(size));
    if (memcmp(expected.data(), image, expected.size()) != 0)
        Problem("picture bytes differ: " + stress::PlateText(camera, seq));
    if (path[0] != '\0')
        Problem("picture saved although saving is off");
    std::lock_guard<std::mutex> lock(g_results->mu);
    Key key(camera, seq);
    g_results->delivered[key]++;
    auto it = g_results->lastPieceAt.find(key);
    if (it != g_results->lastPieceAt.end())
        g_results->latency.emplace_back(it->second, now - it->second);
}

void OnWhiteList(char *name, int, int state)
{
    std::lock_guard<std::mutex> lock(g_results->mu);
    g_results->wlStates[name].push_back(state);
}

// One camera of the test: the current connection and everything its earlier
// connections received.
struct Cam {
    int index = 0;
    std::string ip;
    std::unique_ptr<camsim::Camera> link;
    std::vector<camsim::Frame> earlier;
    uint32_t seq = 0;
    bool churned = false;
};

bool Connect(Cam &c, uint16_t port, int rcvBuf = 0)
{
    if (c.link) {
        for (auto &f : c.link->Received())
            c.earlier.push_back(f);
    }
    c.link = std::make_unique<camsim::Camera>(c.ip);
    if (rcvBuf > 0)
        c.link->SetReceiveBuffer(rcvBuf);
    // A reconnect is refused while the library still holds the old record.
    if (!WaitUntil([&] { return RecordLinkState(c.ip) == -1; }, 10000))
        return false;
    if (!c.link->Connect(port, 5000) || !c.link->Handshake("HWE.CN.VE.A.1.0", "", 10000))
        return false;
    return WaitUntil([&] { return RecordLinkState(c.ip) == QV_LINK_ONLINE; }, 10000);
}

std::vector<camsim::Frame> AllFrames(const Cam &c)
{
    std::vector<camsim::Frame> all = c.earlier;
    if (c.link)
        for (auto &f : c.link->Received())
            all.push_back(f);
    return all;
}

// The display texts a camera received: "to=<ip>;n=<number>;".
void Commands(const std::vector<camsim::Frame> &frames, std::string *wrongTarget,
              std::multiset<int> *numbers, const std::string &ip)
{
    for (const auto &f : frames) {
        if (f.command != camsim::kZ || f.payload.size() < 5 || f.payload[1] != 0x0F ||
            f.payload[3] != 0x01)
            continue;
        std::string text(f.payload.begin() + 5, f.payload.end());
        if (text.compare(0, 3, "to=") != 0)
            continue;
        size_t semi = text.find(';');
        if (text.substr(3, semi - 3) != ip)
            *wrongTarget = text;
        numbers->insert(atoi(text.c_str() + text.find("n=") + 2));
    }
}

class LoadTest : public ServerTest {};

TEST_F(LoadTest, TwoHundredCamerasWithChurnAndFaults)
{
    ASSERT_TRUE(stress::RaiseFdLimit(4096));
    Results &results = g_res;
    ASSERT_EQ(0, InitQVRecvImageCallbackFun(OnPicture));
    ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(OnWhiteList));
    // Frame dumps of every command would only slow the run down.
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_INFO, 7, dir.data()));

    std::string list = logDir + "/list.txt";
    {
        FILE *f = fopen(list.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        for (int i = 0; i < 100; ++i)
            fprintf(f, "U%03d|name|A%05d|138|1-%d|1|2020-01-01 00:00:00|2030-01-01 00:00:00|2020-01-01 00:00:00|C%d\n",
                    i, i, i, i);
        fclose(f);
    }
    const int threadsWithServer = stress::Threads();

    std::vector<Cam> cams(kCameras);
    for (int k = 0; k < kCameras; ++k) {
        cams[k].index = k;
        cams[k].ip = CameraIp(k);
    }
    // All connect at once.
    {
        std::vector<std::thread> th;
        std::atomic<int> failed{0};
        for (int t = 0; t < kDrivers; ++t)
            th.emplace_back([&, t] {
                for (int k = t; k < kCameras; k += kDrivers)
                    if (!Connect(cams[k], port, k == kStall ? 1024 : 0))
                        ++failed;
            });
        for (auto &t : th)
            t.join();
        ASSERT_EQ(0, failed.load());
    }
    ASSERT_EQ(kCameras, static_cast<int>(OnlineNames().size()));

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};

    // Application threads: display texts to random picture cameras.
    std::mutex sentMu;
    std::map<std::string, std::multiset<int>> sent;
    std::atomic<int> serial{0};
    std::vector<std::thread> app;
    for (int t = 0; t < 4; ++t)
        app.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            while (!stop) {
                int k = static_cast<int>(rng() % kPictureCameras);
                int n = ++serial;
                std::string ip = CameraIp(k);
                std::string text = "to=" + ip + ";n=" + std::to_string(n) + ";";
                std::vector<char> target(ip.begin(), ip.end()), content(text.begin(), text.end());
                target.push_back('\0');
                content.push_back('\0');
                int r = qvparkLedShow_ZF1(target.data(), content.data());
                if (r == 0) {
                    std::lock_guard<std::mutex> lock(sentMu);
                    sent[ip].insert(n);
                } else if (r != -2 && !(r == QV_ERR_SEND && Churns(k))) {
                    // -2: the camera is reconnecting; QV_ERR_SEND: it broke
                    // its link while the frame went out.
                    ++unexpected;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });

    // The camera that stops reading, and an application thread that keeps
    // writing to it until the library has dropped it.
    std::atomic<long long> stallBegin{0}, stallEnd{0};
    std::thread stall([&] {
        cams[kStall].link->SetReading(false);
        std::string ip = cams[kStall].ip;
        std::string text = "stalled:" + std::string(400, 'x') + ";";
        std::vector<char> target(ip.begin(), ip.end()), content(text.begin(), text.end());
        target.push_back('\0');
        content.push_back('\0');
        stallBegin = NowMs();
        while (!stop && RecordLinkState(ip) != -1) {
            qvparkLedShow_ZF1(target.data(), content.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stallEnd = NowMs();
    });

    // The trickling camera: a time request a byte at a time, twice.
    std::atomic<int> trickleAnswers{0};
    std::thread trickle([&] {
        camsim::Camera &cam = *cams[kTrickle].link;
        for (int round = 0; round < 2 && !stop; ++round) {
            camsim::Frame f;
            f.timeStamp = 0x7000 + round;
            f.command = camsim::kZ;
            f.payload = {0x00, 0x0F, 0x00, 0x04};
            for (uint8_t b : camsim::EncodeFrame(f)) {
                cam.SendRaw({b});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (cam.WaitFor([&](const camsim::Frame &r) {
                    return r.command == camsim::kZ && r.timeStamp == f.timeStamp;
                }, 5000))
                ++trickleAnswers;
        }
    });

    // The garbage camera: random bytes, start and end bytes among them.
    std::thread garbage([&] {
        std::mt19937 rng(99);
        camsim::Camera &cam = *cams[kGarbage].link;
        while (!stop) {
            std::vector<uint8_t> bytes(1 + rng() % 600);
            for (auto &b : bytes) {
                uint32_t x = rng();
                b = (x & 0x700) == 0 ? ((x & 1) ? 0xFB : 0xFE) : static_cast<uint8_t>(x);
            }
            if (!cam.SendRaw(bytes))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // Picture drivers.
    std::mutex doneMu;
    std::set<Key> completed, interrupted;
    std::vector<std::string> wlInterrupted, wlCompleted;
    std::vector<std::thread> drivers;
    for (int t = 0; t < kDrivers; ++t)
        drivers.emplace_back([&, t] {
            for (int round = 0; round < kMaxRounds; ++round) {
                if (round >= kMinRounds && stallEnd.load() != 0)
                    break;
                for (int k = t; k < kPictureCameras; k += kDrivers) {
                    Cam &c = cams[k];
                    uint32_t seq = c.seq++;
                    uint32_t size = 2000 + (k * 7919u + seq * 104729u) % 38000;
                    std::vector<uint8_t> pic = stress::MakePicture(k, seq, size);
                    uint16_t n = stress::PictureCount(size);
                    uint32_t stamp = (static_cast<uint32_t>(k) << 16) | (seq + 1);
                    std::string plate = stress::PlateText(k, seq);
                    Key key(k, seq);

                    if (k % 10 == 3 && (round == 1 || round == 4)) {
                        // Disconnect in the middle of this picture.
                        stress::SendPicturePieces(*c.link, stamp, plate, pic, n / 2);
                        if ((k / 10 + round) % 2 == 0)
                            c.link->Abort();
                        else
                            c.link->Close();
                        c.churned = true;
                        {
                            std::lock_guard<std::mutex> lock(doneMu);
                            interrupted.insert(key);
                        }
                        if (!Connect(c, port))
                            ++unexpected;
                        continue;
                    }
                    if (k % 10 == 7 && round == 2) {
                        // Disconnect in the middle of a white-list transfer.
                        std::vector<char> target(c.ip.begin(), c.ip.end());
                        target.push_back('\0');
                        if (qvparkImportWhiteList(target.data(), list.c_str()) != 0) {
                            ++unexpected;
                        } else {
                            camsim::WhiteListReceiver rx(*c.link);
                            for (int i = 0; i < 3; ++i) {
                                auto f = rx.NextFrame(5000);
                                if (!f) {
                                    ++unexpected;
                                    break;
                                }
                                if (i < 2)
                                    rx.Ack(*f);
                            }
                        }
                        if (k % 20 == 7)
                            c.link->Abort();
                        else
                            c.link->Close();
                        c.churned = true;
                        {
                            std::lock_guard<std::mutex> lock(doneMu);
                            wlInterrupted.push_back(c.ip);
                        }
                        if (!Connect(c, port))
                            ++unexpected;
                        continue;
                    }
                    if (k % 10 == 5 && round == 3) {
                        // A whole white-list transfer between two pictures.
                        std::vector<char> target(c.ip.begin(), c.ip.end());
                        target.push_back('\0');
                        camsim::WhiteListReceiver rx(*c.link);
                        if (qvparkImportWhiteList(target.data(), list.c_str()) != 0 ||
                            !rx.Run(20000) || !rx.Complete()) {
                            ++unexpected;
                        } else {
                            std::lock_guard<std::mutex> lock(doneMu);
                            wlCompleted.push_back(c.ip);
                        }
                    }

                    stress::SendPicturePieces(*c.link, stamp, plate, pic, n - 1);
                    {
                        std::lock_guard<std::mutex> lock(results.mu);
                        results.lastPieceAt[key] = NowMs();
                    }
                    std::vector<uint8_t> last(pic.begin() + (n - 2) * 1024, pic.end());
                    c.link->Send(camsim::kJ, last, stamp, n, static_cast<uint16_t>(n - 1));
                    if (stress::WaitPictureAnswer(*c.link, stamp, n, 15000)) {
                        std::lock_guard<std::mutex> lock(doneMu);
                        completed.insert(key);
                    } else {
                        ++unexpected;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                }
            }
        });
    for (auto &d : drivers)
        d.join();
    stop = true;
    for (auto &a : app)
        a.join();
    stall.join();
    trickle.join();
    garbage.join();

    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(2, trickleAnswers.load());
    {
        std::lock_guard<std::mutex> lock(results.mu);
        for (const auto &p : results.problems)
            ADD_FAILURE() << p;
    }

    // Pictures: completed exactly once, interrupted never.
    ASSERT_GE(completed.size(), static_cast<size_t>(kPictureCameras * kMinRounds * 8 / 10));
    {
        std::lock_guard<std::mutex> lock(results.mu);
        int wrong = 0;
        for (const Key &k : completed)
            if (results.delivered[k] != 1 && ++wrong <= 5)
                ADD_FAILURE() << "picture " << stress::PlateText(k.first, k.second)
                              << " delivered " << results.delivered[k] << " times";
        for (const Key &k : interrupted)
            EXPECT_EQ(0, results.delivered[k]) << stress::PlateText(k.first, k.second);
        for (const auto &d : results.delivered)
            EXPECT_TRUE(completed.count(d.first) == 1 || d.second <= 1);
        EXPECT_EQ(0, wrong);
    }

    // White lists: an interrupted transfer ends with state 5, a whole one
    // with state 4.
    {
        std::lock_guard<std::mutex> lock(results.mu);
        for (const auto &ip : wlInterrupted)
            EXPECT_EQ(std::vector<int>{QV_WL_FAILED}, results.wlStates[ip]) << ip;
        for (const auto &ip : wlCompleted)
            EXPECT_EQ(std::vector<int>{QV_WL_DONE}, results.wlStates[ip]) << ip;
        EXPECT_FALSE(wlInterrupted.empty());
        EXPECT_FALSE(wlCompleted.empty());
    }

    // Commands: each reached the camera it named; a camera that stayed
    // connected got every one that was sent to it, once.
    for (int k = 0; k < kPictureCameras; ++k) {
        Cam &c = cams[k];
        std::multiset<int> want;
        {
            std::lock_guard<std::mutex> lock(sentMu);
            want = sent[c.ip];
        }
        std::string wrong;
        std::multiset<int> got;
        if (!c.churned)
            WaitUntil([&] {
                got.clear();
                Commands(AllFrames(c), &wrong, &got, c.ip);
                return got.size() >= want.size();
            }, 5000);
        got.clear();
        Commands(AllFrames(c), &wrong, &got, c.ip);
        EXPECT_EQ("", wrong) << c.ip;
        for (int n : got)
            EXPECT_EQ(1u, want.count(n)) << c.ip << " got " << n;
        if (!c.churned)
            EXPECT_EQ(want, got) << c.ip;
    }

    // The camera that did not read was dropped by the library, and the
    // others' plate results kept coming meanwhile.
    ASSERT_GT(stallEnd.load(), 0);
    EXPECT_EQ(-1, RecordLinkState(cams[kStall].ip));
    {
        std::lock_guard<std::mutex> lock(results.mu);
        long long worst = 0;
        int during = 0;
        for (const auto &l : results.latency)
            if (l.first >= stallBegin && l.first <= stallEnd) {
                ++during;
                worst = std::max(worst, l.second);
            }
        EXPECT_GT(during, 0) << "no plate result while the camera stalled";
        EXPECT_LE(worst, QV_SEND_TIMEOUT_MS + kSlackMs);
        printf("stall %lld ms, %d plate results meanwhile, slowest %lld ms\n",
               stallEnd - stallBegin, during, worst);
    }

    // Stop: every connection gone, then no library thread left.
    for (auto &c : cams)
        c.link.reset();
    EXPECT_TRUE(WaitUntil([] { return g_cilentNum.load() == 0; }, 10000));
    EXPECT_EQ(0, SocketClose());
    serverRunning = false;
    EXPECT_EQ(threadsWithServer - 2, stress::Threads());
}

}  // namespace
