// The Wireshark dissector (tools/wireshark/qvpark.lua) read by tshark: a
// simulated camera's whole session with the library (written as a capture
// by the simulator) must decode field by field, and crafted captures check
// the stream cutting: a frame over two segments (cut inside an escape), two
// frames in one segment, bytes outside a frame, a bad checksum.
#include "camsim.h"
#include "pcap.h"
#include "picture.h"
#include "run_command.h"
#include "server_fixture.h"
#include "testutil.h"
#include "whitelist.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace camsim;
using Json = nlohmann::json;

namespace {

// One decoded frame: every field tshark shows for it (repeated fields keep
// every value, in order), and the number of the packet it was in.
struct Pdu {
    // tshark's frame.number. Two frames in one packet share it, and the filter test compares these
    // numbers with the ones a display filter prints.
    int packet = 0;
    std::string source, destination;   // the packet's addresses
    // A multimap keeps equal keys in the order they were inserted, which is what lets All return
    // repeated fields in frame order.
    std::multimap<std::string, std::string> fields;

    std::string Get(const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? "<none>" : it->second;
    }
    std::vector<std::string> All(const std::string &key) const
    {
        std::vector<std::string> v;
        // The start of the range serves as the loop's cursor; a key that is not there gives an
        // empty range and an empty result.
        for (auto r = fields.equal_range(key); r.first != r.second; ++r.first)
            v.push_back(r.first->second);
        return v;
    }
    bool Has(const std::string &key) const { return fields.count(key) != 0; }
};

// Every string under j, by its key; repeated keys that tshark merged into
// an array keep each value.
void Collect(const Json &j, const std::string &key, Pdu *pdu)
{
    // Objects pass on their own member names and arrays pass on the name they were given, so
    // nesting is flattened to the innermost name: {"a":{"b":["1","2"]}} adds b=1 and b=2. Values
    // that are neither string, object nor array are skipped.
    if (j.is_string()) {
        pdu->fields.emplace(key, j.get<std::string>());
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) Collect(it.value(), it.key(), pdu);
    } else if (j.is_array()) {
        for (const Json &e : j) Collect(e, key, pdu);
    }
}

// tshark with the dissector over a capture; every frame it decoded.
std::vector<Pdu> Dissect(const std::string &pcap, const std::string &options,
                         const std::string &errFile)
{
    // Messages go to a file of their own, because a single warning among the output would break
    // the JSON. --no-duplicate-keys turns repeated fields into arrays; without it the parsed
    // object would keep just one value of each. -J limits the output to the layers read below.
    std::string cmd = "tshark -X lua_script:'" + SourceFile("tools/wireshark/qvpark.lua") +
                      "' -r '" + pcap + "' " + options +
                      " -T json --no-duplicate-keys -J 'frame ip qvpark' 2>'" + errFile + "'";
    std::string out;
    int rc = RunCommand(cmd, &out);
    std::string err = ReadFile(errFile);
    EXPECT_EQ(rc, 0) << "tshark failed (scripts/deps installs it): " << cmd << "\n" << err;
    // An error in the script shows as text among tshark's messages, so the text is searched
    // besides checking the exit status.
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
    std::vector<Pdu> pdus;
    // Parsing without exceptions: broken output becomes a discarded value, which is no array. The
    // test then fails with the start of the output shown and gets an empty list instead of a
    // throw.
    Json all = Json::parse(out, nullptr, false);
    EXPECT_TRUE(all.is_array()) << out.substr(0, 2000);
    if (!all.is_array()) return pdus;
    for (const Json &packet : all) {
        const Json &layers = packet["_source"]["layers"];
        int number = std::stoi(layers["frame"].value("frame.number", "0"));
        // Packets in which the dissector decoded nothing, such as the segments that open the
        // connection, add no entry.
        if (!layers.contains("qvpark")) continue;
        const Json &q = layers["qvpark"];
        // A packet with one frame has an object here and a packet with several has an array. Both
        // become a list, so a connection answer and a version request sent in one segment give two
        // entries with the same packet number.
        std::vector<Json> list = q.is_array() ? q.get<std::vector<Json>>() : std::vector<Json>{q};
        std::string source = layers.contains("ip") ? layers["ip"].value("ip.src", "") : "";
        std::string destination = layers.contains("ip") ? layers["ip"].value("ip.dst", "") : "";
        for (const Json &one : list) {
            Pdu p;
            p.packet = number;
            p.source = source;
            p.destination = destination;
            Collect(one, "", &p);
            pdus.push_back(std::move(p));
        }
    }
    return pdus;
}

// The first frame of this direction and letter whose field key has value
// (any frame of the letter when key is empty).
const Pdu *Find(const std::vector<Pdu> &pdus, int direction, const std::string &letter,
                const std::string &key = "", const std::string &value = "")
{
    // Compares text, as tshark prints it, and a repeated field matches when one of its values
    // does. The pointer refers into pdus, so the vector must stay unchanged while the result is in
    // use.
    for (const Pdu &p : pdus) {
        if (p.Get("qvpark.direction") != std::to_string(direction) ||
            p.Get("qvpark.letter") != letter)
            continue;
        if (key.empty()) return &p;
        for (const std::string &v : p.All(key))
            if (v == value) return &p;
    }
    return nullptr;
}

// The values of the dissector's direction field, which Find turns into text before it compares.
const int kToServer = 0, kToCamera = 1;

// Both callbacks do nothing: these tests look at the frames on the wire, not at what the
// application is told.
void NoImage(char *, unsigned char *, int, char *, int, char *, int, char *, int, int, int,
             int, int) {}
void NoState(char *, unsigned char *, unsigned char *) {}

class DissectorTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        dir = MakeTempDir("dissector");
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        // Runs after the server has stopped. A failed test keeps the directory, and with it the
        // captures and tshark's messages. The odd cast drops the result of system without a
        // compiler warning.
        if (!HasFailure()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // A simulated camera's whole session with the library, every message
    // of both directions, written to cap; *whiteList: the list it received.
    void RecordEveryMessage(const std::string &cap, std::vector<uint8_t> *whiteList)
    {
        InitQVRecvImageCallbackFun(NoImage);
        InitQVQueryDeviceStateCallbackFun(NoState);
        const std::string list = dir + "/list.txt";
        {
            FILE *f = fopen(list.c_str(), "w");
            ASSERT_NE(f, nullptr);
            // A line has 6 + 1 + 14 + 1 + 14 characters and a newline, 37 bytes, so 40 lines make
            // 1480. They travel as 1000 and 480 bytes, the offset and length the first test
            // expects of data frame 2.
            for (int i = 0; i < 40; ++i) fprintf(f, "B%05d,20240101000000,20301231235959\n", i);
            fclose(f);   // 1480 bytes: two data frames
        }
        // Declared before the camera and so destroyed after it: the camera never holds a tap that
        // is gone. It is attached before Connect so that the capture has the connection from its
        // start.
        PcapTap tap;
        ASSERT_TRUE(tap.Open(cap));
        Camera cam("127.0.0.2");
        cam.SetTap(&tap);
        ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
        ASSERT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0", "CAM01"));
        ASSERT_TRUE(WaitOnline("127.0.0.2"));
        // Sends one message and, when an answer is due, waits for a frame with the same time
        // stamp. Each call therefore needs a stamp of its own. An ASSERT in here leaves just the
        // lambda, so the session runs on after a failure and the caller must check for it.
        auto ask = [&](uint8_t cmd, std::vector<uint8_t> payload, uint32_t ts, bool answered) {
            ASSERT_TRUE(cam.Send(cmd, payload, ts));
            if (answered)
                ASSERT_TRUE(cam.WaitFor([ts](const Frame &f) { return f.timeStamp == ts; }))
                    << std::hex << ts;
        };
        // The payload starts with main type 0x000D and sub type 0x0000, two bytes each, high byte
        // first; the values 1 and 2 after them are the two capabilities expected later. The stamps
        // from 0x100 on also serve the expectations, which pick several answers by them.
        ask(kY, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, 0x100, true);
        // The 0x05 in the list is binary 0101, which the expectations read from the lowest bit up
        // as signals 1, 0, 1, 0.
        ask(kY, {0x00, 0x0A, 0x00, 0x04, 0x04, 0x00, 0x05, 0x01, 0x02}, 0x101, false);
        ask(kY, {0x00, 0x0B, 0x00, 0x01}, 0x102, true);
        ask(kZ, {0x00, 0x0F, 0x00, 0x02, 0x07}, 0x103, true);
        ask(kZ, {0x00, 0x0F, 0x00, 0x04}, 0x104, true);
        ask(kZ, {0x00, 0x0F, 0x00, 0x05}, 0x105, true);
        ask(kF, {}, 0x106, true);

        // A plate of 3000 bytes whose piece 2 is lost at first.
        PlateHeader h;
        h.headerText = "LANE 1";
        h.plate = "京A12345";   // GB2312 bytes (exec charset)
        h.color = 3;
        h.confidence = 91;
        h.extraByte = 7;
        TailValues tail;
        tail.leadValue = 5;
        tail.coord[0] = 10, tail.coord[1] = 20, tail.coord[2] = 230, tail.coord[3] = 90;
        std::vector<uint8_t> picture = BuildPicture(3000, &tail);
        h.imageSize = static_cast<uint32_t>(picture.size());
        TransferPlan plan;
        // The picture travels as header frame 0 and pieces 1 to 3 of 1024, 1024 and 952 bytes.
        // Packet 2 is thus the piece at offset 1024. Leaving it out of the first pass makes the
        // server report one missing index, so the capture also holds a request for a repeat and
        // the repeated piece.
        plan.lost = {{2}};
        // The time stamp ends in the byte FB, the value that starts a frame. It has to be escaped
        // on the wire, which gives the one escape expected of this header frame.
        ASSERT_TRUE(SendPicture(cam, 0x65E6B4FB, LongHeader(h), picture, plan).completed);
        // A short header, and frames the server takes without an answer.
        std::vector<uint8_t> raw16;
        // Bytes 0x41 to 0x50, different from one another so that a shifted or cut field would
        // show. The 1500 picture bytes make two pieces, 1024 and 476, and with the header a packet
        // count of 3.
        for (int i = 0; i < 16; ++i) raw16.push_back(static_cast<uint8_t>(0x41 + i));
        ASSERT_TRUE(SendPicture(cam, 0x65E6B500, ShortHeader(1500, raw16), BuildPicture(1500, &tail))
                        .completed);
        ask(kQ, {0x01, 0x02}, 0x107, false);
        ask(kY, {0x00, 0x06, 0x00, 0x01}, 0x108, false);
        ask(kZ, {0x00, 0x0F, 0x00, 0x06}, 0x109, true);

        // Every command the application can send.
        char n[] = "127.0.0.2";
        // Writable arrays, because the library's functions take char * and not const char *. The
        // Chinese text is GB2312 here, two bytes a character: the voice text is 2 + 6 + 8 = 16
        // bytes, the length expected of its frame.
        char plate[] = "京A12345", empty[] = "", inTime[] = "03051407", outTime[] = "03051630";
        char zf1[] = "01|欢迎光临;", voice[] = "京A12345欢迎光临";
        ASSERT_EQ(qvparkOpen(n), 0);
        ASSERT_EQ(qvparkClose(n), 0);
        ASSERT_EQ(qvparkCompelOpen(n), 0);
        ASSERT_EQ(qvparkCompelClose(n), 0);
        ASSERT_EQ(qvparkRevert(n), 0);
        ASSERT_EQ(qvparkReboot(n), 0);
        ASSERT_EQ(CaptureImage(n), 0);
        ASSERT_EQ(qvparkQueryStatus(n), 0);
        ASSERT_EQ(qvparkLedShow_P(n, 1, inTime, outTime, empty, empty, empty, 3, empty, 4, plate,
                                  empty, empty, empty), 0);
        // The last argument changes its meaning with the mode: 3 is a message number in the first
        // call, while 25 in the second is a number that the frame carries as 0025.
        ASSERT_EQ(qvparkLedShow_Z3(n, 1, 1, 3), 0);
        ASSERT_EQ(qvparkLedShow_Z3(n, 2, 2, 25), 0);
        ASSERT_EQ(qvparkLedShow_ZF1(n, zf1), 0);
        ASSERT_EQ(qvVoiceSetting(n, 5, 6, 7, 1, 0), 0);
        ASSERT_EQ(qvBroadcastContent(n, 1, voice), 0);
        ASSERT_EQ(qvparkEnableCamera(n, 1), 0);
        ASSERT_EQ(qvparkUPloadImageCount(n, 3), 0);
        char camIp[] = "10.1.2.3", srvIp[] = "192.168.5.9";
        ASSERT_EQ(qvparkModifyCameraIP(n, camIp), 0);
        ASSERT_EQ(qvparkModifyServerIP(n, srvIp), 0);
        ASSERT_EQ(qvparkModifyServerPort(n, 8080), 0);
        ASSERT_EQ(qvparkStopCameraDiscern(n), 0);
        ASSERT_EQ(qvparkQueryAuxiliayDevice(n), 0);
        // The query for the auxiliary device is the last command before the import. Waiting for
        // its frame, five payload bytes ending in 0x09, makes sure it has reached the camera, and
        // so the capture, before list frames follow.
        ASSERT_TRUE(cam.WaitFor([](const Frame &f) {
            return f.command == kY && f.payload.size() == 5 && f.payload[4] == 0x09; }));
        // The call only has to start the import. The camera's side runs afterwards in this same
        // thread, where the receiver takes the frames and acknowledges them.
        ASSERT_EQ(qvparkImportWhiteList(n, list.c_str()), 0);
        WhiteListReceiver rx(cam);
        ASSERT_TRUE(rx.Run());
        ASSERT_TRUE(rx.Complete());
        *whiteList = rx.Data();
        // The session ends with the library having noticed the closed connection, so its part is
        // over before the tap goes away and the capture is read.
        cam.Close();
        ASSERT_TRUE(WaitOffline("127.0.0.2"));
    }

    std::string dir;
};

// Field checks: (direction, letter, a field that picks the frame, its value)
// then the fields that frame must show.
struct Expect {
    // An empty pickKey takes the first frame of that direction and letter. The listed fields need
    // not be complete: others in the frame are ignored, and a repeated field passes when one of
    // its values fits.
    int direction;
    const char *letter;
    const char *pickKey, *pickValue;
    std::vector<std::pair<const char *, std::string>> fields;
};

TEST_F(DissectorTest, EveryMessageOfASimulatedSessionDecodes)
{
    const std::string cap = dir + "/session.pcap";
    std::vector<uint8_t> whiteList;
    RecordEveryMessage(cap, &whiteList);
    // A failed ASSERT in RecordEveryMessage returns from that function alone. Without this check
    // the test would go on to decode half a session.
    if (HasFailure()) return;

    // The fixture picks a free port for each run, so tshark has to be told to use the dissector on
    // it.
    std::vector<Pdu> pdus = Dissect(cap, "-d tcp.port==" + std::to_string(port) + ",qvpark",
                                    dir + "/tshark.err");
    // The loop below would pass on an empty list, so a minimum is asserted first. It is a lower
    // bound, since the exact number of frames is of no interest here.
    ASSERT_GT(pdus.size(), 40u);
    for (const Pdu &p : pdus)
        EXPECT_EQ(p.Get("qvpark.checksum.status"), "1") << p.Get("qvpark.letter");

    const std::string md5 = Md5Hex(whiteList);
    std::string md5Colons;
    // tshark prints byte fields as pairs joined by colons, so 0a1b2c becomes 0a:1b:2c. The digest
    // is taken over the bytes the camera received, which ties the announced MD5 to the data that
    // really arrived.
    for (size_t i = 0; i < md5.size(); i += 2) md5Colons += (i ? ":" : "") + md5.substr(i, 2);
    // Command 0x97 has no printable letter and appears as its decimal value, 151. Packet counts
    // include the header frame: 4 for three picture pieces, 3 for two list frames. Chinese text is
    // written with u8 because tshark prints UTF-8, while ordinary literals in this program hold
    // GB2312.
    const std::vector<Expect> expects = {
        // connecting
        {kToServer, "C", "", "", {{"qvpark.command", "0x43"}, {"qvpark.name", "connection message"},
                                  {"qvpark.data", "00:00:00:00"}}},
        {kToCamera, "C", "", "", {{"qvpark.name", "connection answer"}, {"qvpark.reply", "00:04:00"}}},
        {kToCamera, "V", "", "", {{"qvpark.name", "version request"}, {"qvpark.length", "0"}}},
        {kToServer, "V", "", "", {{"qvpark.version.text", "HWE.CN.VE.A.1.0"}}},
        {kToServer, "D", "", "", {{"qvpark.device_id", "CAM01"}}},
        {kToCamera, "D", "", "", {{"qvpark.reply", "00"}}},
        {kToServer, "F", "", "", {{"qvpark.name", "camera notice"}}},
        {kToCamera, "F", "", "", {{"qvpark.reply", "00"}}},
        // reports and requests, with their answers
        {kToServer, "Y", "qvpark.sub_type", "0x0000", {{"qvpark.main_type", "0x000d"},
            {"qvpark.capability.first", "1"}, {"qvpark.capability.second", "2"}}},
        {kToCamera, "Y", "qvpark.main_type", "0x000d", {{"qvpark.timestamp", "0x00000100"},
            {"qvpark.length", "200"}, {"qvpark.capability.first", "1"},
            {"qvpark.capability.second", "2"}}},
        {kToServer, "Y", "qvpark.state.list_length", "4", {{"qvpark.state.signal0", "1"},
            {"qvpark.state.signal1", "0"}, {"qvpark.state.signal2", "1"},
            {"qvpark.state.signal3", "0"}, {"qvpark.state.state0", "0"},
            {"qvpark.state.state1", "1"}}},
        {kToServer, "Y", "qvpark.main_type", "0x000b", {{"qvpark.sub_type", "0x0001"}}},
        {kToCamera, "Y", "qvpark.main_type", "0x000b", {{"qvpark.timestamp", "0x00000102"}}},
        {kToServer, "Z", "qvpark.sub_type", "0x0002", {{"qvpark.time.copied", "0x07"}}},
        {kToCamera, "Z", "qvpark.timestamp", "0x00000103", {{"qvpark.time.copied", "0x07"},
            {"qvpark.length", "23"}}},
        {kToCamera, "Z", "qvpark.timestamp", "0x00000104", {{"qvpark.sub_type", "0x0004"},
            {"qvpark.length", "15"}}},
        {kToCamera, "Z", "qvpark.timestamp", "0x00000105", {{"qvpark.sub_type", "0x0005"},
            {"qvpark.length", "16"}}},
        {kToServer, "Q", "", "", {{"qvpark.name", "taken without action"},
            {"qvpark.data", "01:02"}}},
        {kToServer, "Y", "qvpark.main_type", "0x0006", {{"qvpark.sub_type", "0x0001"}}},
        {kToCamera, "Z", "qvpark.timestamp", "0x00000109", {{"qvpark.sub_type", "0x0006"},
            {"qvpark.length", "21"}}},
        // the plate results
        {kToServer, "J", "qvpark.plate.header_kind", "short", {{"qvpark.count", "3"},
            {"qvpark.plate.raw", "41:42:43:44:45:46:47:48:49:4a:4b:4c:4d:4e:4f:50"},
            {"qvpark.plate.picture_size", "1500"}, {"qvpark.plate.pieces", "2"}}},
        {kToServer, "J", "qvpark.index", "0", {{"qvpark.timestamp", "0x65e6b4fb"},
            {"qvpark.count", "4"}, {"qvpark.plate.header_kind", "long"},
            {"qvpark.plate.header_text", "LANE 1"}, {"qvpark.plate.colour", "3"},
            {"qvpark.plate.text", u8"京A12345"}, {"qvpark.plate.confidence", "91"},
            {"qvpark.plate.extra", "7"}, {"qvpark.plate.picture_size", "3000"},
            {"qvpark.plate.pieces", "3"}, {"qvpark.escapes", "1"}}},
        {kToCamera, "J", "qvpark.index", "0", {{"qvpark.reply", "00"}}},
        {kToServer, "J", "qvpark.index", "2", {{"qvpark.piece.index", "2"},
            {"qvpark.piece.count", "4"}, {"qvpark.piece.size", "1024"},
            {"qvpark.piece.offset", "1024"}, {"qvpark.piece.last", "0"}}},
        {kToServer, "J", "qvpark.index", "3", {{"qvpark.piece.size", "952"},
            {"qvpark.piece.offset", "2048"}, {"qvpark.piece.last", "1"},
            {"qvpark.tail.lead", "5"}, {"qvpark.tail.x1", "10"}, {"qvpark.tail.y1", "20"},
            {"qvpark.tail.x2", "230"}, {"qvpark.tail.y2", "90"}, {"qvpark.tail.minor", "2"},
            {"qvpark.tail.magic", "QVIMAGE"}}},
        {kToCamera, "J", "qvpark.missing.count", "1", {{"qvpark.missing.index", "2"},
            {"qvpark.missing.flag", "0x01"}, {"qvpark.index", "3"}}},
        {kToCamera, "J", "qvpark.picture.complete", "1", {{"qvpark.length", "0"}}},
        // gate and device
        {kToCamera, "R", "", "", {{"qvpark.name", "gate open"}, {"qvpark.length", "32"}}},
        {kToCamera, "Z", "qvpark.gate.close", "0x01", {{"qvpark.main_type", "0x000a"},
            {"qvpark.sub_type", "0x0002"}}},
        {kToCamera, "L", "", "", {{"qvpark.name", "gate forced open"}}},
        {kToCamera, "M", "", "", {{"qvpark.name", "gate forced closed"}}},
        {kToCamera, "O", "", "", {{"qvpark.name", "gate back to normal"}}},
        {kToCamera, "B", "", "", {{"qvpark.name", "reboot"}}},
        {kToCamera, "G", "", "", {{"qvpark.capture.mode", "0x0101"},
            {"qvpark.capture.serial", "0x00000000"}}},
        {kToCamera, "Y", "qvpark.main_type", "0x000a", {{"qvpark.sub_type", "0x0004"},
            {"qvpark.length", "4"}}},
        // LED and voice
        {kToCamera, "P", "", "", {{"qvpark.led.head", "0x01"}, {"qvpark.led.item", "03051407"},
            {"qvpark.led.item", "03051630"}, {"qvpark.led.item", u8"京A12345"},
            {"qvpark.led.item", u8"未知"}, {"qvpark.led.item_byte", "0x03"},
            {"qvpark.led.item_byte", "0x04"}}},
        {kToCamera, "Z", "qvpark.led.mode", "1", {{"qvpark.led.fixed", "00:03:01"},
            {"qvpark.led.colour", "1"}, {"qvpark.led.message", "3"},
            {"qvpark.led.copy", "01:01:03:00:00:00"}}},
        {kToCamera, "Z", "qvpark.led.mode", "2", {{"qvpark.led.fixed", "00:03:01"},
            {"qvpark.led.colour", "2"}, {"qvpark.led.number", "0025"}}},
        {kToCamera, "Z", "qvpark.sub_type", "0x0001", {{"qvpark.led.text", u8"01|欢迎光临;"},
            {"qvpark.led.text_kind", "0x01"}}},
        {kToCamera, "Z", "qvpark.sub_type", "0x0009", {{"qvpark.voice.speed", "5"},
            {"qvpark.voice.pitch", "6"}, {"qvpark.voice.volume", "7"},
            {"qvpark.voice.voice", "1"}, {"qvpark.voice.source", "0"}}},
        {kToCamera, "Z", "qvpark.sub_type", "0x0007", {{"qvpark.voice.interrupt", "1"},
            {"qvpark.voice.length", "16"}, {"qvpark.voice.text", u8"京A12345欢迎光临"}}},
        // configuration
        {kToCamera, "Z", "qvpark.config.enable", "1", {{"qvpark.sub_type", "0x0001"}}},
        {kToCamera, "E", "", "", {{"qvpark.config.image_count", "3"}}},
        {kToCamera, "N", "", "", {{"qvpark.config.camera_ip", "10.1.2.3"}}},
        {kToCamera, "U", "", "", {{"qvpark.config.server_ip", "192.168.5.9"}}},
        {kToCamera, "X", "", "", {{"qvpark.config.server_port", "8080"}}},
        {kToCamera, "Y", "qvpark.main_type", "0x0005", {{"qvpark.length", "6"}}},
        {kToCamera, "Y", "qvpark.config.aux_device", "0x09", {{"qvpark.main_type", "0x000a"}}},
        // the white list
        {kToCamera, "151", "qvpark.index", "0", {{"qvpark.count", "3"},
            {"qvpark.wl.size", "1480"}, {"qvpark.wl.md5", md5Colons}, {"qvpark.wl.frames", "2"}}},
        {kToCamera, "151", "qvpark.index", "2", {{"qvpark.wl.offset", "1000"},
            {"qvpark.wl.data_length", "480"}}},
        {kToServer, "151", "qvpark.index", "1", {{"qvpark.wl.status", "0"},
            {"qvpark.wl.substatus", "0"}, {"qvpark.wl.meaning", "frame taken, next one"}}},
        {kToServer, "151", "qvpark.index", "2", {{"qvpark.wl.meaning",
            "last frame taken, import done"}}},
    };
    for (const Expect &e : expects) {
        std::string what = std::string(e.direction == kToServer ? "to server " : "to camera ") +
                           e.letter + (e.pickKey[0] ? std::string(" ") + e.pickKey + "=" + e.pickValue : "");
        const Pdu *p = Find(pdus, e.direction, e.letter, e.pickKey, e.pickValue);
        // A frame that is missing altogether ends the test, as there is nothing to look into.
        // Wrong fields are only recorded, so one run reports them together.
        ASSERT_NE(p, nullptr) << what;
        for (const auto &kv : e.fields) {
            std::vector<std::string> all = p->All(kv.first);
            bool found = std::find(all.begin(), all.end(), kv.second) != all.end();
            EXPECT_TRUE(found) << what << ": " << kv.first << " = " << kv.second << ", shown: "
                               << (all.empty() ? "<none>" : all[0]);
        }
    }
    // The fixed LED message has a layout of its own, without the
    // sub-command header of other Z frames.
    size_t fixed = 0;
    for (const Pdu &p : pdus) {
        if (!p.Has("qvpark.led.mode")) continue;
        fixed += p.Get("qvpark.led.fixed") == "00:03:01";
        EXPECT_FALSE(p.Has("qvpark.main_type")) << p.Get("qvpark.summary");
        EXPECT_FALSE(p.Has("qvpark.sub_type")) << p.Get("qvpark.summary");
    }
    // One for each of the two qvparkLedShow_Z3 calls. The count also proves that the loop above
    // had LED frames to check.
    EXPECT_EQ(fixed, 2u);
    // The white-list data frames show the file's text.
    const Pdu *data1 = Find(pdus, kToCamera, "151", "qvpark.index", "1");
    ASSERT_NE(data1, nullptr);
    // The first 36 characters are one list line without its newline.
    EXPECT_EQ(data1->Get("qvpark.wl.data").substr(0, 36), "B00000,20240101000000,20301231235959");
}

// What the field guide tells an engineer to type, run with the real tshark
// over the session above merged with a crafted capture of a site (import
// acknowledgements of every kind, a frame over segments out of order, two
// frames in a packet, a bad checksum): every display filter of its table
// picks exactly the packets it says, and its command lines work.
TEST_F(DissectorTest, FieldGuideFiltersAndCommandsDoWhatTheySay)
{
    const std::string session = dir + "/session.pcap", site = dir + "/site.pcap",
                      all = dir + "/all.pcap";
    std::vector<uint8_t> whiteList;
    RecordEveryMessage(session, &whiteList);
    if (HasFailure()) return;
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(site));
        const std::string cam = "127.0.0.7", srv = "127.0.0.1";
        // Sequence numbers are kept by hand. The opening segment of each side uses up one number,
        // so data starts at 101 and 901.
        uint32_t camSeq = 100, srvSeq = 900;
        double t = 1000.0;
        w.Segment(t, cam, 41000, srv, 9000, camSeq++, 0, kTcpSyn, nullptr, 0);
        w.Segment(t, srv, 9000, cam, 41000, srvSeq++, camSeq, kTcpSyn | kTcpAck, nullptr, 0);
        // Writes one segment 10 ms after the previous one, with the sender's own sequence number
        // and the other side's as acknowledgement, then moves the sender's number on by the bytes
        // sent. Wrong numbers would look like gaps or repeats to tshark's reassembly.
        auto send = [&](bool fromCamera, const std::vector<uint8_t> &b) {
            t += 0.01;
            if (fromCamera)
                w.Segment(t, cam, 41000, srv, 9000, camSeq, srvSeq, kTcpAck | kTcpPsh, b.data(),
                          b.size());
            else
                w.Segment(t, srv, 9000, cam, 41000, srvSeq, camSeq, kTcpAck | kTcpPsh, b.data(),
                          b.size());
            (fromCamera ? camSeq : srvSeq) += static_cast<uint32_t>(b.size());
        };
        auto frame = [](uint8_t cmd, std::vector<uint8_t> payload, uint16_t count = 1,
                        uint16_t index = 0) {
            Frame f;
            f.timeStamp = 0x42;
            f.command = cmd;
            f.packetCount = count;
            f.packetIndex = index;
            f.payload = std::move(payload);
            return EncodeFrame(f);
        };
        send(true, frame(kC, {0, 0, 0, 0}));
        // The connection answer and the version request share a segment. The JSON check near the
        // end of this test looks for this packet.
        std::vector<uint8_t> two = frame(kC, {0x00, 0x04, 0x00});
        std::vector<uint8_t> v = frame(kV, {});
        two.insert(two.end(), v.begin(), v.end());
        send(false, two);
        // The device ID over two segments, the second captured first.
        std::vector<uint8_t> id = frame(kD, {'C', 'A', 'M', '0', '7'});
        const size_t half = id.size() / 2;
        // The second half carries the higher sequence number but the earlier time, so it stands
        // first in the capture. camSeq moves on once, by the whole frame, after both halves are
        // written.
        w.Segment(t + 0.01, cam, 41000, srv, 9000, camSeq + static_cast<uint32_t>(half), srvSeq,
                  kTcpAck | kTcpPsh, id.data() + half, id.size() - half);
        w.Segment(t + 0.02, cam, 41000, srv, 9000, camSeq, srvSeq, kTcpAck | kTcpPsh, id.data(),
                  half);
        camSeq += static_cast<uint32_t>(id.size());
        t += 0.02;
        // This payload and the next are equal; what tells them apart is the packet index, 1 or 2
        // of a count of 3, where 2 is the last frame. The two after them differ in the second and
        // third byte.
        send(true, frame(k151, {0x00, 0x00, 0x00}, 3, 1));   // frame taken, next one
        send(true, frame(k151, {0x00, 0x00, 0x00}, 3, 2));   // last frame taken
        send(true, frame(k151, {0x00, 0x01, 0x00}, 3, 0));   // refused
        send(true, frame(k151, {0x00, 0x00, 0x01}, 3, 1));   // failed
        std::vector<uint8_t> bad = frame(kV, {0x00, 0x00, 'H', 'W'});
        // The last byte ends the frame, so the one before it is the low byte of the checksum.
        // Changing it after encoding leaves the frame's limits and fields as they were.
        bad[bad.size() - 2] ^= 0x01;
        send(true, bad);
    }
    std::string out;
    // Packet numbers from here on belong to the merged file. Dissect and the filter runs both read
    // that file, otherwise their numbers could not be compared.
    ASSERT_EQ(RunCommand("mergecap -w '" + all + "' '" + session + "' '" + site + "' 2>&1", &out),
              0) << out;

    const std::string guide = ReadFile(SourceFile("docs/field-guide.md"));
    // The preference is off by default in tshark, and then the device ID cut in two is not put
    // together. The test insists that the guide names it, as the runs below depend on it.
    const std::string outOfOrder = "-o tcp.reassemble_out_of_order:TRUE";
    ASSERT_NE(guide.find(outOfOrder), std::string::npos) << "the guide names no such preference";
    const std::string lua = SourceFile("tools/wireshark/qvpark.lua");
    const std::string options = "-d tcp.port==" + std::to_string(port) + ",qvpark " + outOfOrder;
    std::vector<Pdu> pdus = Dissect(all, options, dir + "/tshark.err");
    ASSERT_GT(pdus.size(), 40u);
    const Pdu *id = nullptr;
    // The crafted camera has an address of its own, so the device ID of the recorded session
    // cannot be taken for this one.
    for (const Pdu &p : pdus)
        if (p.source == "127.0.0.7" && p.Has("qvpark.device_id")) id = &p;
    ASSERT_NE(id, nullptr) << "the frame over segments out of order was not decoded";
    EXPECT_EQ(id->Get("qvpark.device_id"), "CAM07");

    // The table's filters: which packets each must pick.
    using Picks = std::function<bool(const Pdu &)>;
    // The returned function keeps the two pointers, not copies of the text, so pass string
    // literals.
    auto has = [](const char *key, const char *value) {
        return [key, value](const Pdu &p) {
            std::vector<std::string> all = p.All(key);
            return std::find(all.begin(), all.end(), value) != all.end();
        };
    };
    // The keys must match the first column of the guide's table word for word. Each function
    // states in terms of decoded fields what the row promises, so the filter's result is checked
    // against something other than the filter itself.
    const std::map<std::string, Picks> picks = {
        {"one camera",
         [](const Pdu &p) { return p.source == "127.0.0.2" || p.destination == "127.0.0.2"; }},
        {"plates", [](const Pdu &p) { return p.Has("qvpark.plate.text"); }},
        {"pieces the server asked for again",
         [](const Pdu &p) { return p.Has("qvpark.missing.count") &&
                                   p.Get("qvpark.missing.count") != "0"; }},
        {"pictures that completed", has("qvpark.picture.complete", "1")},
        {"frames the server drops",
         [](const Pdu &p) {
             for (const std::string &m : p.All("_ws.expert.message"))
                 if (m == "dataLength does not match the frame" || m == "Frame too short" ||
                     m.rfind("Frame longer than the server takes", 0) == 0)
                     return true;
             return p.Get("qvpark.checksum.status") == "0";
         }},
        {"white-list import", has("qvpark.command", "0x97")},
        {"an import the camera refused or failed",
         [](const Pdu &p) { return p.Get("qvpark.wl.meaning") == "import refused" ||
                                   p.Get("qvpark.wl.meaning") == "import failed"; }},
        {"gate commands",
         [](const Pdu &p) { std::string l = p.Get("qvpark.letter");
                            return l == "R" || l == "L" || l == "M" || l == "O"; }},
        {"a message by what it says (the line shown for each frame)",
         [](const Pdu &p) { return p.Get("qvpark.summary").find("time answer") !=
                                   std::string::npos; }},
    };
    // Rows "| looking for | `filter` |" of the table after its heading.
    std::vector<std::pair<std::string, std::string>> rows;
    size_t at = guide.find("Useful display filters");
    ASSERT_NE(at, std::string::npos);
    // Reads line by line from the heading on. Empty lines before the table are passed over because
    // no row has been found yet; the first one after a row ends it. A last line without a newline
    // is handled by moving to the end of the text.
    for (size_t line = guide.find('\n', at) + 1; line < guide.size();) {
        size_t end = guide.find('\n', line);
        std::string l = guide.substr(line, end - line);
        line = end == std::string::npos ? guide.size() : end + 1;
        if (l.empty() && !rows.empty()) break;
        size_t bar = l.find(" | `");
        // The table's title and separator lines have no backquote after a bar and are skipped
        // here.
        if (l.size() < 4 || l[0] != '|' || bar == std::string::npos) continue;
        // In "| plates | `x` |" bar is 8 and the closing backquote is at 13. The filter starts at
        // 12 and has 13 - 8 - 4 = 1 character; the label is the 6 characters from position 2.
        std::string filter = l.substr(bar + 4, l.rfind("` |") - bar - 4);
        // A bar inside a Markdown table cell is written with a backslash, so "a \|\| b" in the
        // guide means the filter "a || b".
        for (size_t k; (k = filter.find("\\|")) != std::string::npos;) filter.replace(k, 2, "|");
        rows.push_back({l.substr(2, bar - 2), filter});
    }
    // A row added to the guide or dropped from it fails here; a renamed one fails at the lookup
    // below.
    ASSERT_EQ(rows.size(), picks.size());
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (auto &row : rows) {
        ASSERT_TRUE(picks.count(row.first)) << "no expectation for the guide's filter: " << row.first;
        std::string filter = row.second;
        // The guide's example address is the session's camera here.
        for (size_t k; (k = filter.find("192.168.1.63")) != std::string::npos;)
            filter.replace(k, 12, "127.0.0.2");
        std::string cmd = "tshark -X lua_script:'" + lua + "' -r '" + all + "' " + options +
                          " -Y '" + filter + "' -T fields -e frame.number 2>&1";
        // The tshark runs go side by side to save time. The command is copied into the lambda
        // because the loop's variable is gone before the thread may have used it. Results are
        // fetched by the same index as the rows.
        runs.push_back(std::async(std::launch::async, [cmd] {
            std::string o;
            int rc = RunCommand(cmd, &o);
            return std::make_pair(rc, o);
        }));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        std::pair<int, std::string> r = runs[i].get();
        const std::string &what = rows[i].first;
        EXPECT_EQ(r.first, 0) << what << ": " << rows[i].second << "\n" << r.second;
        std::set<int> got, want;
        std::istringstream lines(r.second);
        // Messages are mixed into this output, so lines that do not begin with a digit are
        // ignored. They still appear in the failure text.
        for (std::string l; std::getline(lines, l);)
            if (!l.empty() && isdigit(static_cast<unsigned char>(l[0]))) got.insert(std::stoi(l));
        // A display filter picks packets, not frames: a packet is wanted as soon as one of its
        // frames fits, and the set keeps its number once.
        for (const Pdu &p : pdus)
            if (picks.at(what)(p)) want.insert(p.packet);
        // Two empty sets would be equal and prove nothing about the filter, so the capture must
        // contain a case for every row.
        EXPECT_FALSE(want.empty()) << what << ": the capture has nothing it should pick";
        EXPECT_EQ(got, want) << what << ": " << rows[i].second << "\n" << r.second;
    }

    // Its command lines (code lines that start with tshark), with the
    // dissector loaded and the merged capture for lane3.pcap.
    std::vector<std::string> commands;
    std::istringstream text(guide);
    // cmd lives in the loop's head to survive from one line to the next. While it is empty, a line
    // has to be an indented tshark command; once it holds a part, the next line is taken as its
    // continuation. Both lose the four columns of indentation.
    for (std::string l, cmd; std::getline(text, l);) {
        if (cmd.empty() && l.rfind("    tshark ", 0) != 0) continue;
        cmd += l.substr(4);
        // A backslash at the end joins the next line: "tshark -r a \" followed by an indented "-V"
        // becomes one command, stored when a line without a backslash comes.
        if (!cmd.empty() && cmd.back() == '\\') {
            cmd.pop_back();
            continue;
        }
        commands.push_back(cmd);
        cmd.clear();
    }
    ASSERT_GE(commands.size(), 4u);
    bool json = false, plates = false;
    for (std::string cmd : commands) {
        const std::string shown = cmd;
        auto replace = [&cmd](const std::string &from, const std::string &to) {
            // The search goes on behind the inserted text. The full path of the script contains
            // the short path it replaces, so starting again at the same place would never end.
            for (size_t k = 0; (k = cmd.find(from, k)) != std::string::npos; k += to.size())
                cmd.replace(k, from.size(), to);
        };
        replace("tools/wireshark/qvpark.lua", "'" + lua + "'");
        replace("lane3.pcap", "'" + all + "'");
        // The redirection is removed so that the JSON arrives in out, where it is checked.
        replace(">lane3.json", "");
        // Commands that rely on an installed dissector get it loaded explicitly: the first 6
        // characters, the word tshark, are replaced by the same word with the option.
        if (cmd.find("lua_script") == std::string::npos)
            cmd.replace(0, 6, "tshark -X lua_script:'" + lua + "'");
        // Every command of the guide must contain " -r ", since the port option is put in front of
        // it and insert throws when it is not found.
        cmd.insert(cmd.find(" -r "), " -d tcp.port==" + std::to_string(port) + ",qvpark");
        ASSERT_EQ(RunCommand(cmd + " 2>'" + dir + "/cmd.err'", &out), 0)
            << shown << "\n" << ReadFile(dir + "/cmd.err");
        EXPECT_EQ(ReadFile(dir + "/cmd.err").find("Lua"), std::string::npos) << shown;
        if (cmd.find("-T json") != std::string::npos) {
            json = true;
            // The packet of two frames keeps both.
            Json j = Json::parse(out, nullptr, false);
            ASSERT_TRUE(j.is_array()) << shown;
            bool both = false;
            for (const Json &packet : j) {
                const Json &q = packet["_source"]["layers"]["qvpark"];
                // A single frame would be an object, and lost duplicates would leave one as well.
                // An array of two shows that the command as printed in the guide keeps both.
                both = both || (q.is_array() && q.size() == 2);
            }
            EXPECT_TRUE(both) << shown;
        }
        if (cmd.find("-e qvpark.plate.text") != std::string::npos) {
            plates = true;
            EXPECT_NE(out.find(u8"京A12345"), std::string::npos) << shown << "\n" << out;
        }
        // This ID can be read only when the two swapped segments are put in order, so finding it
        // shows that the option in the command has its effect.
        if (cmd.find("tcp.reassemble_out_of_order") != std::string::npos)
            EXPECT_NE(out.find("CAM07"), std::string::npos) << shown << "\n" << out;
    }
    // The checks inside the loop run only for commands of the right kind. Should the guide lose
    // its JSON or its plate example, they would be skipped without a word but for this line.
    EXPECT_TRUE(json && plates);
}

// Crafted captures on the default port (no Decode As).
TEST_F(DissectorTest, StreamCuttingAndBadChecksumOnTheDefaultPort)
{
    const std::string cap = dir + "/crafted.pcap";
    // The escaped example frame: serial 255, C, payload 00.
    const std::vector<uint8_t> escaped = {0xFB, 0x00, 0x00, 0x00, 0xFF, 0xFC, 0x43, 0x00, 0x01,
                                          0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x44, 0xFE};
    Frame f;
    f.timeStamp = 255;
    f.command = kC;
    f.payload = {0x00, 0x04, 0x00};
    std::vector<uint8_t> two = EncodeFrame(f);
    f.timeStamp = 1;
    f.command = kV;
    f.payload.clear();
    std::vector<uint8_t> v = EncodeFrame(f);
    two.insert(two.end(), v.begin(), v.end());
    // The same Frame is used again: the command is still kV from the step before, now with a
    // payload and so a version report instead of a request.
    f.timeStamp = 2;
    // Two zero bytes come before the text, and the decoded version is expected without them.
    f.payload = {0x00, 0x00, 'H', 'W', 'E', '.', 'X'};
    std::vector<uint8_t> bad = EncodeFrame(f);
    bad[bad.size() - 2] ^= 0x01;   // checksum low byte
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(cap));
        PcapConnection c(w, "127.0.0.7", 41000, "127.0.0.1", 9000);
        // The opening exchange takes packets 1 to 3, so the first data is packet 4.
        c.Open(1000.0);
        // packets 4 and 5: the escaped frame cut between FF and FC, with
        // two stray bytes before it
        c.FromCamera(1000.1, {0x11, 0x22, 0xFB, 0x00, 0x00, 0x00, 0xFF});
        // The first segment ended after five bytes of the frame, with the escape byte FF. This one
        // starts with FC, so the dissector must hold back the half escape until the rest arrives.
        c.FromCamera(1000.2, std::vector<uint8_t>(escaped.begin() + 5, escaped.end()));
        c.FromServer(1000.3, two);    // packet 6: two frames
        // packet 7: an abandoned start, then a frame with a bad checksum
        std::vector<uint8_t> seven = {0xFB, 0x12, 0x34};
        // A second start byte comes before any end byte. The cutter has to give up the three bytes
        // before it and begin again there, or the real frame would be lost with them.
        seven.insert(seven.end(), bad.begin(), bad.end());
        c.FromCamera(1000.4, seven);
        c.Close(1000.5, false);
    }
    // No options: the crafted connection uses port 9000, on which the dissector works without
    // being told.
    std::vector<Pdu> pdus = Dissect(cap, "", dir + "/tshark.err");
    // One frame from packets 4 and 5 together, two from packet 6 and one from packet 7.
    ASSERT_EQ(pdus.size(), 4u);

    // A frame spread over two segments belongs to the packet that completes it.
    EXPECT_EQ(pdus[0].packet, 5);
    EXPECT_EQ(pdus[0].Get("qvpark.direction"), "0");
    EXPECT_EQ(pdus[0].Get("qvpark.timestamp"), "0x000000ff");
    EXPECT_EQ(pdus[0].Get("qvpark.letter"), "C");
    EXPECT_EQ(pdus[0].Get("qvpark.escapes"), "1");
    // Counts the bytes on the wire, with both start and end byte and with FF FC as two, though
    // they stand for the single byte FF.
    EXPECT_EQ(pdus[0].Get("qvpark.wire_length"), "17");
    EXPECT_EQ(pdus[0].Get("qvpark.data"), "00");
    // The sum of the bytes between the start byte and the checksum, taken after the escape is
    // undone: 0xFF + 0x43 + 0x01 + 0x01 = 0x0144, the two ones being the low bytes of packet count
    // and length.
    EXPECT_EQ(pdus[0].Get("qvpark.checksum"), "0x0144");
    EXPECT_EQ(pdus[0].Get("qvpark.checksum.status"), "1");

    EXPECT_EQ(pdus[1].packet, 6);
    EXPECT_EQ(pdus[1].Get("qvpark.direction"), "1");
    EXPECT_EQ(pdus[1].Get("qvpark.reply"), "00:04:00");
    EXPECT_EQ(pdus[2].packet, 6);
    EXPECT_EQ(pdus[2].Get("qvpark.letter"), "V");
    EXPECT_EQ(pdus[2].Get("qvpark.name"), "version request");

    EXPECT_EQ(pdus[3].packet, 7);
    EXPECT_EQ(pdus[3].Get("qvpark.checksum.status"), "0");
    // Both sums are shown, the one received and the one computed, so that a reader of the capture
    // can compare them.
    EXPECT_NE(pdus[3].Get("qvpark.checksum"), pdus[3].Get("qvpark.checksum.computed"));
    EXPECT_TRUE(pdus[3].Has("qvpark.checksum.bad")) << "no expert info for the bad checksum";
    EXPECT_NE(pdus[3].Get("_ws.expert.message").find("Bad checksum"), std::string::npos);
    // A bad checksum marks the frame but does not stop its decoding: the version text still
    // appears, and the summary line carries the mark.
    EXPECT_EQ(pdus[3].Get("qvpark.version.text"), "HWE.X");
    EXPECT_EQ(pdus[3].Get("qvpark.summary"), "V version report HWE.X [BAD CHECKSUM]");

    // Stray bytes and an abandoned start are shown as bytes outside a frame.
    std::string out;
    // The filter keeps just the packets that have such bytes. Messages are thrown away here
    // because the output is compared as a whole: packet number, a tab and the bytes in hex.
    ASSERT_EQ(RunCommand("tshark -X lua_script:'" + SourceFile("tools/wireshark/qvpark.lua") +
                             "' -r '" + cap + "' -Y qvpark.ignored -T fields -e frame.number"
                             " -e qvpark.ignored 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "4\t1122\n7\tfb1234\n");
}

}  // namespace
