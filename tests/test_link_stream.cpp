// Cutting frames out of the byte stream, dispatch, console texts, frame
// dumps, the senders and the replies.  Real TCP where the path from the
// socket matters, DealCommand on a table record where exact chunk
// boundaries matter.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <sys/socket.h>

#include <random>

using camsim::Camera;
using camsim::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

// Encodes one frame with the simulator's own encoder. Framing adds 15 bytes when nothing needs
// escaping, so a payload of 2060 plain bytes gives 2075 on the wire; the limit tests below count
// on that sum.
Bytes Wire(uint8_t command, uint32_t ts, const Bytes &payload = {},
           uint16_t count = 1, uint16_t index = 0)
{
    Frame f;
    f.command = command;
    f.timeStamp = ts;
    f.packetCount = count;
    f.packetIndex = index;
    f.payload = payload;
    return camsim::EncodeFrame(f);
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Frames in a byte stream, as the simulator's reader cuts them.
std::vector<Frame> Frames(const Bytes &stream)
{
    std::vector<Frame> out;
    size_t start = SIZE_MAX;
    // A later 0xFB moves the start forward, so an abandoned start is dropped, and an 0xFE without
    // a start is ignored. This works because raw 0xFB and 0xFE occur only as frame limits; inside
    // a frame they travel escaped.
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == 0xFB) {
            start = i;
        } else if (stream[i] == 0xFE && start != SIZE_MAX) {
            Frame f;
            if (camsim::DecodeFrame(&stream[start], i - start + 1, &f))
                out.push_back(f);
            start = SIZE_MAX;
        }
    }
    return out;
}

std::vector<uint32_t> Stamps(const std::vector<Frame> &frames)
{
    std::vector<uint32_t> out;
    for (const Frame &f : frames)
        out.push_back(f.timeStamp);
    return out;
}

// What the library has sent to a table record's peer.  Its sends are done
// when the call that made them returns, so nothing needs waiting for.
Bytes Sent(FakeCamera &cam)
{
    // Reads until the socket has nothing left, so each call returns only what was sent since the
    // previous one. Tests that need the bytes twice must keep the result.
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(cam.peerFd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// ---- through TCP ---------------------------------------------------------------

class Stream : public ServerTest {
protected:
    // Returns void because the ASSERT macros leave the function with a plain return. The received
    // list is cleared at the end so that tests can compare Received() with just their own replies.
    void Connect(Camera &cam)
    {
        ASSERT_TRUE(cam.Connect(port));
        ASSERT_TRUE(cam.Handshake());
        ASSERT_TRUE(WaitOnline(cam.SourceIp()));
        cam.ClearReceived();
    }
    int PendingLength()
    {
        // The server's threads change the table, hence the lock. Slot 0 is read directly, so this
        // suits only tests with a single camera.
        Ipinfo_Mutex_lock();
        int n = g_ipInfo[0].pendingLength;
        Ipinfo_Mutex_unlock();
        return n;
    }
};

TEST_F(Stream, FrameSplitOverTwoChunksIsDispatchedOnce)
{
    Camera cam("127.0.0.2");
    Connect(cam);
    Bytes f = Wire(camsim::kF, 21);
    ASSERT_TRUE(cam.SendRaw(Bytes(f.begin(), f.begin() + 5)));
    // TCP could merge the two sends into one chunk. Waiting until the library holds exactly the
    // first 5 bytes (start byte and timestamp) makes sure that the second part arrives separately.
    ASSERT_TRUE(WaitUntil([&] { return PendingLength() == 5; }));
    EXPECT_TRUE(cam.Received().empty());
    ASSERT_TRUE(cam.SendRaw(Bytes(f.begin() + 5, f.end())));
    ASSERT_TRUE(cam.WaitForCommand(camsim::kF).has_value());
    // Frame 22 is a marker: replies come in order, so a second answer to 21 would already stand in
    // the list when 22 arrives.
    ASSERT_TRUE(cam.Send(camsim::kF, {}, 22));
    ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 22; }));
    EXPECT_EQ((std::vector<uint32_t>{21, 22}), Stamps(cam.Received()));
}

TEST_F(Stream, TwoFramesInOneChunkInOrderAmidGarbage)
{
    Camera cam("127.0.0.2");
    Connect(cam);
    // The garbage holds end bytes with no start before them, and starts that are given up when the
    // next 0xFB comes. Neither may swallow the real frame that follows, and the trailing 0x99 must
    // not hold back frame 32.
    Bytes chunk = Cat({{0x00, 0x41, 0xFE, 0x13}, Wire(camsim::kF, 31),
                       {0x55, 0xFE}, {0xFB, 0x01, 0xFB}, Wire(camsim::kF, 32),
                       {0x99}});
    ASSERT_TRUE(cam.SendRaw(chunk));
    ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 32; }));
    EXPECT_EQ((std::vector<uint32_t>{31, 32}), Stamps(cam.Received()));
}

TEST_F(Stream, ConsoleTextsForBadLengthsAndUnknownCodes)
{
    Camera cam("127.0.0.2");
    Connect(cam);
    // The 2075-byte C frame is a handshake again: its version request,
    // answered, would add a "connected in" line at an unknown moment.
    cam.SetAnswerVersion(false);
    Bytes longest = Wire(camsim::kC, 41, Bytes(2060, 0x11));   // 2075 bytes
    Bytes tooLong = Wire(camsim::kC, 42, Bytes(2061, 0x11));   // 2076 bytes
    ASSERT_EQ(2075u, longest.size());
    ASSERT_EQ(2076u, tooLong.size());
    Bytes shortFrame = {0xFB, 0x00, 0x00, 0x00, 0x01, 0x46, 0xFE};  // 7 bytes

    std::string console;
    {
        StdoutCapture capture;
        // Two bytes are too few even to try decoding, which gives the first console line. The
        // 2076-byte frame gives the second; its text says 200, but the 2075-byte frame sent next
        // passes, so the limit in force is 2075. The 7-byte frame passes the length check and
        // fails silently.
        ASSERT_TRUE(cam.SendRaw({0xFB, 0xFE}));
        ASSERT_TRUE(cam.SendRaw(tooLong));
        ASSERT_TRUE(cam.SendRaw(longest));
        ASSERT_TRUE(cam.SendRaw(shortFrame));
        ASSERT_TRUE(cam.Send(0x48, {1, 2}, 43));
        // The answer to this last frame shows that everything before it has been handled, so the
        // console text is complete when it is read.
        ASSERT_TRUE(cam.Send(camsim::kF, {}, 44));
        ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 44; }));
        console = capture.Text();
    }
    EXPECT_EQ("msg CommandLength<=2,2\n"
              "msg CommandLength>200,2076\n"
              "127.0.0.2 : other command:H\n",
              console);
    // Only the 2075-byte frame was handled before the last one: its reply
    // (payload length other than 3 or 4) and the version request.
    std::vector<Frame> got = cam.Received();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(41u, got[0].timeStamp);
    EXPECT_EQ(Bytes{0x00}, got[0].payload);
    EXPECT_EQ(camsim::kV, got[1].command);
    EXPECT_EQ(44u, got[2].timeStamp);
}

// The camera is listed as CAM7 here, yet the console line for an unknown code still carries its IP
// address. 0x77 is printed as its character, w.
TEST_F(Stream, UnknownCodeNamesTheAddressInIdModeToo)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0", "CAM7"));
    ASSERT_TRUE(WaitOnline("CAM7"));
    std::string console;
    {
        StdoutCapture capture;
        ASSERT_TRUE(cam.Send(0x77, {}));
        ASSERT_TRUE(cam.Send(camsim::kF, {}, 45));
        ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 45; }));
        console = capture.Text();
    }
    EXPECT_EQ("127.0.0.2 : other command:w\n", console);
}

TEST_F(Stream, ReceivedFrameDumpsAtTraceLevelOnly)
{
    Camera cam("127.0.0.2");
    Connect(cam);
    const uint8_t dumped[] = {camsim::kB, camsim::kL, camsim::kM, camsim::kO,
                              camsim::kP, camsim::kQ, camsim::kR, camsim::kY,
                              camsim::kZ};
    const uint8_t silent[] = {camsim::kE, camsim::kG, camsim::k129,
                              camsim::k130, camsim::kF};

    // Level 5: no dump line.
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_DEBUG, 7, dir.data()));
    ASSERT_TRUE(cam.Send(camsim::kB, {0xFF, 0x10}, 50));
    ASSERT_TRUE(cam.Send(camsim::kF, {}, 51));
    ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 51; }));
    EXPECT_EQ(0, LogCount("Recv("));

    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_TRACE, 7, dir.data()));
    uint32_t ts = 60;
    std::vector<std::string> expected;
    for (uint8_t code : dumped) {
        // The payload contains the three bytes with a meaning in framing. The dump shows the frame
        // as it came over the wire, escapes included, so the expected text is built from the
        // encoded bytes and not from the payload.
        Bytes w = Wire(code, ts++, {0x01, 0xFB, 0xFE, 0xFF});
        ASSERT_TRUE(cam.SendRaw(w));
        expected.push_back("[TRACE](Client): Recv(127.0.0.2): " + camsim::Hex(w) + " \n");
    }
    for (uint8_t code : silent)
        ASSERT_TRUE(cam.Send(code, {0x01}, ts++));
    ASSERT_TRUE(cam.Send(camsim::kF, {}, 99));
    ASSERT_TRUE(cam.WaitFor([](const Frame &x) { return x.timeStamp == 99; }));
    for (const std::string &line : expected)
        EXPECT_EQ(1, LogCount(line)) << line;
    // The total equals the nine dumped codes, which proves that none of the silent ones wrote a
    // line.
    EXPECT_EQ(static_cast<int>(expected.size()), LogCount("Recv("));
}

// ---- DealCommand on a table record, no server -------------------------------------

class Reassembly : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slot table and log settings are global to the library, so they are reset before and
        // after each test. Trace level is needed by the reply test that looks for its dump line in
        // logDir.
        ResetLibraryState();
        logDir = MakeTempDir("link_stream");
        std::vector<char> dir(logDir.begin(), logDir.end());
        dir.push_back('\0');
        ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_TRACE, 7, dir.data()));
    }
    void TearDown() override { ResetLibraryState(); }
    std::string logDir;
};

// A stream with garbage, an abandoned start and escaped bytes.
Bytes SampleStream()
{
    return Cat({{0x10, 0xFE, 0x20}, Wire(camsim::kF, 1, {0x01}),
                {0xFB, 0x01}, Wire(camsim::kF, 2, {0xFF, 0xFB, 0xFE, 0x00}),
                {0xFE, 0x33}, Wire(camsim::kF, 3), {0x44}});
}

TEST_F(Reassembly, ChunkBoundaryAnywhere)
{
    Bytes stream = SampleStream();
    // Each cut gets a fresh record, so no unfinished bytes carry over from the previous round. The
    // cuts run from 1 to size - 1, which keeps both chunks non-empty and also splits escaped
    // bytes, garbage and the abandoned start.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FakeCamera cam("127.0.0.9");
        cam.Deliver(Bytes(stream.begin(), stream.begin() + cut));
        cam.Deliver(Bytes(stream.begin() + cut, stream.end()));
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Stamps(Frames(Sent(cam))));
    }
}

TEST_F(Reassembly, ByteByByte)
{
    Bytes stream = SampleStream();
    FakeCamera cam("127.0.0.9");
    for (uint8_t b : stream)
        cam.Deliver({b});
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Stamps(Frames(Sent(cam))));
}

TEST_F(Reassembly, UnfinishedFrameLimit)
{
    FakeCamera cam("127.0.0.9");
    // 2075 bytes from a start byte are kept for the next chunk...
    Bytes head = Wire(camsim::kF, 5, Bytes(2060, 0x22));
    ASSERT_EQ(2075u, head.size());
    // All but the end byte: 2074 bytes stay pending, and the 0xFE then completes a frame of
    // exactly 2075, which is still answered.
    cam.Deliver(Bytes(head.begin(), head.end() - 1));
    EXPECT_EQ(2074, cam.Record()->pendingLength);
    cam.Deliver({0xFE});
    EXPECT_EQ((std::vector<uint32_t>{5}), Stamps(Frames(Sent(cam))));

    // ...2076 are not: the frame is dropped silently, up to the next start.
    Bytes tooLong = Wire(camsim::kF, 6, Bytes(2062, 0x22));   // 2077 bytes
    std::string console;
    {
        StdoutCapture capture;
        // 2076 bytes without an end exceed what is kept, so pendingLength falls to 0. The 0xFE
        // that follows then has no start and is skipped, and frame 7 is cut normally. Unlike a
        // complete overlong frame in one chunk, this prints nothing.
        cam.Deliver(Bytes(tooLong.begin(), tooLong.end() - 1));
        EXPECT_EQ(0, cam.Record()->pendingLength);
        cam.Deliver(Cat({{0xFE}, Wire(camsim::kF, 7)}));
        console = capture.Text();
    }
    EXPECT_EQ("", console);
    EXPECT_EQ((std::vector<uint32_t>{7}), Stamps(Frames(Sent(cam))));
}

TEST_F(Reassembly, ShortFramesReachTheDecoderSilently)
{
    FakeCamera cam("127.0.0.9");
    std::string console;
    {
        StdoutCapture capture;
        // The smallest valid frame has 15 bytes, so lengths 3 to 14 get past the console check for
        // 2 or less but cannot be decoded: -1, no text and no reply.
        for (int n = 3; n <= 14; ++n) {
            Bytes f(n, 0x00);
            f.front() = 0xFB;
            f.back() = 0xFE;
            EXPECT_EQ(-1, cam.Deliver(f));
        }
        console = capture.Text();
    }
    EXPECT_EQ("", console);
    EXPECT_TRUE(Sent(cam).empty());
}

TEST_F(Reassembly, DealCommandResult)
{
    FakeCamera cam("127.0.0.9");
    EXPECT_EQ(0, cam.Deliver({0x01, 0x02}));                  // nothing dispatched
    EXPECT_EQ(0, cam.Deliver(Wire(camsim::kF, 8)));           // decoded
    Bytes bad = Wire(camsim::kF, 9);
    // The second last byte is the low byte of the checksum. For this frame it changes from 0x50 to
    // 0x51, which is no framing byte, so the frame is still cut correctly and fails only in the
    // decoder.
    bad[bad.size() - 2] ^= 0x01;                              // checksum
    EXPECT_EQ(-1, cam.Deliver(bad));
    // The result is that of the last frame dispatched: the good frame 10 hides the failure of the
    // bad one before it.
    EXPECT_EQ(0, cam.Deliver(Cat({bad, Wire(camsim::kF, 10)})));  // the last counts
    EXPECT_EQ(-1, DealCommand(nullptr, 3, cam.Record()));
    EXPECT_EQ(-1, DealCommand(nullptr, 0, nullptr));
}

TEST_F(Reassembly, MoreThanOneReceiveAtOnce)
{
    FakeCamera cam("127.0.0.9");
    // Few replies (a socketpair holds only so many), many bytes.
    Bytes all;
    for (uint32_t ts = 1; ts <= 160; ++ts) {
        Bytes w = Wire(camsim::kF, ts, Bytes(100, 0x5A));
        all.insert(all.end(), w.begin(), w.end());
    }
    // Each frame has at least 115 bytes, so 160 of them make at least 18400, above the 16606 asked
    // for here.
    ASSERT_GT(all.size(), 8303u * 2);
    cam.Deliver(all);
    std::vector<uint32_t> want;
    for (uint32_t ts = 1; ts <= 160; ++ts)
        want.push_back(ts);
    EXPECT_EQ(want, Stamps(Frames(Sent(cam))));
}

TEST_F(Reassembly, ArbitraryBytesThenACleanFrame)
{
    // The fixed seed makes each run produce the same junk, so a failure can be repeated.
    std::mt19937 rng(12345);
    FakeCamera cam("127.0.0.9");
    uint32_t ts = 1000;
    for (int round = 0; round < 300; ++round) {
        size_t n = rng() % 12000;
        Bytes junk(n);
        for (auto &b : junk) {
            // Plenty of frame bytes, so that starts, ends and escapes occur.
            unsigned r = rng() % 8;
            b = r == 0 ? 0xFB : r == 1 ? 0xFE : r == 2 ? 0xFF : static_cast<uint8_t>(rng());
        }
        {
            StdoutCapture quiet;   // the length messages are not the point
            cam.Deliver(junk);
            // The record is reused for all 300 rounds, so unfinished bytes may remain from the
            // junk. Their count must stay within 0 to 2075 whatever arrives.
            ASSERT_GE(cam.Record()->pendingLength, 0);
            ASSERT_LE(cam.Record()->pendingLength, 2075);
            // Emptying the socket keeps old replies from filling it up and out of the check below.
            Sent(cam);   // whatever the junk was answered with
            // An end byte closes whatever was open; then a clean frame.
            cam.Deliver(Cat({{0xFE}, Wire(camsim::kF, ++ts)}));
        }
        std::vector<Frame> got = Frames(Sent(cam));
        // Only the last reply is compared, because the leading 0xFE may complete a frame that the
        // junk left open and so cause a reply of its own.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(ts, got.back().timeStamp);
    }
}

// ---- dump text ---------------------------------------------------------------------

struct DumpCase {
    // Number of frame bytes to render.
    int length;
    // Size of the text buffer, with room for the terminating null included.
    int textSize;
    std::string expected;
};

TEST(DumpFrameText, BoundedAndCutWithDots)
{
    Bytes bytes(800);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 0xFB);
    auto hex = [&](int n) {
        return camsim::Hex(Bytes(bytes.begin(), bytes.begin() + n)) + (n ? " " : "");
    };
    // Each byte takes three characters, two digits and a space, plus one null for the whole text.
    // 691 bytes need 2074 and fit into 2076; 692 need 2077 and are cut. Then 690 bytes, three dots
    // and the null take 2074, while 691 bytes with dots would need 2077. In very small buffers
    // even the dots are shortened.
    const DumpCase cases[] = {
        {0, 100, ""},
        {3, 100, hex(3)},
        {691, 2076, hex(691)},                  // exactly fills the text
        {692, 2076, hex(690) + "..."},
        {800, 2076, hex(690) + "..."},
        {1, 4, hex(1)},
        {2, 4, "..."},
        {2, 3, ".."},
        {5, 1, ""},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes into " + std::to_string(c.textSize));
        // The 16 extra characters are a guard zone: any write past textSize changes a '#'.
        std::vector<char> text(c.textSize + 16, '#');
        DumpFrameText(bytes.data(), c.length, text.data(), c.textSize);
        EXPECT_EQ(c.expected, std::string(text.data()));
        for (size_t i = c.textSize; i < text.size(); ++i)
            ASSERT_EQ('#', text[i]) << "written behind the text at " << i;
    }
    DumpFrameText(bytes.data(), 3, nullptr, 10);   // no text: nothing happens
}

// ---- senders and replies --------------------------------------------------------------

TEST_F(Reassembly, SendPacketDataExRendersTheFrame)
{
    FakeCamera cam("127.0.0.9");
    Packet p;
    ASSERT_EQ(0, MakePacketData(&p, 1, 0x56, 1, 0, 0, nullptr));
    char text[QV_FRAME_MAX];
    ASSERT_EQ(0, SendPacketData_EX(&p, cam.Record(), text));
    // Lower-case hex with a space after each byte, the last included. The two bytes before the end
    // are the checksum: 0x01 + 0x56 + 0x01 = 0x58, from the timestamp, command and packet count.
    EXPECT_STREQ("fb 00 00 00 01 56 00 01 00 00 00 00 00 58 fe ", text);
    EXPECT_EQ((Bytes{0xFB, 0x00, 0x00, 0x00, 0x01, 0x56, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x58, 0xFE}),
              Sent(cam));
}

TEST_F(Reassembly, SenderArguments)
{
    FakeCamera cam("127.0.0.9");
    EXPECT_EQ(-1, SendPacketData(nullptr, cam.Record()));
    Bytes big(QV_PAYLOAD_MAX + 1, 0x01);
    Packet p;
    // Building a packet with one payload byte too many succeeds; the limit is applied only when
    // sending, which returns -2, prints the text and puts nothing on the socket.
    ASSERT_EQ(0, MakePacketData(&p, 3, 0x50, 1, 0, static_cast<unsigned short>(big.size()),
                                big.data()));
    std::string console;
    {
        StdoutCapture capture;
        EXPECT_EQ(-2, SendPacketData(&p, cam.Record()));
        console = capture.Text();
    }
    EXPECT_EQ("Pack Error!\n", console);
    EXPECT_TRUE(Sent(cam).empty());
}

TEST_F(Reassembly, ReplyCarriesTheRequestHeader)
{
    FakeCamera cam("127.0.0.9");
    Packet req;
    ASSERT_EQ(0, MakePacketData(&req, 7, 0x4A, 3, 2, 0, nullptr));
    byte data[2] = {0xAB, 0xFE};
    // Timestamp, command and packet count are taken from the request, whereas the packet index is
    // passed separately. The 0xFE in the data checks that reply payloads are escaped.
    ASSERT_EQ(0, RespondCommand(&req, data, 2, req.packetIndex, cam.Record()));
    std::vector<Frame> got = Frames(Sent(cam));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(7u, got[0].timeStamp);
    EXPECT_EQ(0x4A, got[0].command);
    EXPECT_EQ(3, got[0].packetCount);
    EXPECT_EQ(2, got[0].packetIndex);
    EXPECT_EQ((Bytes{0xAB, 0xFE}), got[0].payload);

    EXPECT_EQ(-1, RespondCommand(nullptr, data, 2, 0, cam.Record()));
    EXPECT_EQ(-1, RespondCommand(&req, nullptr, 2, 0, cam.Record()));
    EXPECT_EQ(-1, RespondCommand(&req, data, -1, 0, cam.Record()));
    // Null data is accepted when the length is 0. Of these five calls this is the only one that
    // sends, hence the single frame counted below.
    EXPECT_EQ(0, RespondCommand(&req, nullptr, 0, 0, cam.Record()));
    EXPECT_EQ(-1, RespondCommand_EX(nullptr, data, 2, 0, cam.Record()));
    EXPECT_EQ(1u, Frames(Sent(cam)).size());
}

TEST_F(Reassembly, ReplyWithDumpLine)
{
    FakeCamera cam("127.0.0.9");
    Packet req;
    ASSERT_EQ(0, MakePacketData(&req, 0x0102, 0x5A, 1, 0, 0, nullptr));
    byte data[1] = {0x00};
    ASSERT_EQ(0, RespondCommand_EX(&req, data, 1, 0, cam.Record()));
    Bytes sent = Sent(cam);
    ASSERT_FALSE(sent.empty());
    // The log shows the reply as sent, so the expected line is built from the received bytes.
    // There is no space after the colon here, unlike in the Recv lines.
    std::string line = "[TRACE](Server): Respond(127.0.0.9):" + camsim::Hex(sent) + " \n";
    EXPECT_EQ(1u, LogLinesContaining(logDir, "Respond(").size());
    EXPECT_NE(std::string::npos, ReadTodayLog(logDir).find(line));
}

TEST_F(Reassembly, BrokenSlotFailsAtOnce)
{
    FakeCamera cam("127.0.0.9");
    const byte frame[] = {0xFB, 0x00, 0xFE};
    // The bytes go out unchanged and unchecked: these three are no decodable frame.
    EXPECT_EQ(0, SendFrameBytes(cam.Record(), frame, sizeof frame));
    EXPECT_EQ(Bytes(frame, frame + 3), Sent(cam));
    Ipinfo_Mutex_lock();
    // Marks the slot as broken under the table lock. From then on a send returns -1 without
    // writing, although the socket itself still works.
    g_slotExtra[cam.Slot()].sendBroken = 1;
    Ipinfo_Mutex_unlock();
    EXPECT_EQ(-1, SendFrameBytes(cam.Record(), frame, sizeof frame));
    EXPECT_TRUE(Sent(cam).empty());
    EXPECT_EQ(-1, SendFrameBytes(nullptr, frame, 3));
    EXPECT_EQ(-1, SendFrameBytes(cam.Record(), frame, 0));
}

}  // namespace
