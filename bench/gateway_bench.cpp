// gateway_bench -- what qvparkd adds, each against a baseline of the same run.
//
//   latency     plate-to-subscriber through qvparkd and the broker against
//               plate-to-callback of an application linked to the library;
//               both from the camera sending the last piece of a picture
//   throughput  events per second published from the gateway's spool against
//               a plain client publishing the same payloads (QoS 1, as
//               mosquitto_pub does), both counted at the same subscriber
//   spool       cost of writing one plate (event and picture) to the spool,
//               without and with fdatasync, against writing the same bytes
//               to one file
//   commands    command-to-reply round trip from a central client through
//               the broker, qvparkd and the library to a camera and back,
//               with the broker's Nagle delay (its default) against
//               set_tcp_nodelay true
//   history     plate latency with the event history off and on
//   sustained   plates per second of 200 cameras sending as fast as they
//               are answered: counted at a subscriber through qvparkd
//               (spool.sync off and on) against the callbacks of an
//               application linked to the library, the same cameras
//   overload    qvparkd's resident size while the 200 cameras offer more
//               than it sustains, with the shipped queue bound and with a
//               bound too large to matter; and after the backlog drained
//
// Needs mosquitto on PATH; QVPARKD names the gateway binary.
#include "gw_testkit.h"
#include "spool.h"
#include "util.h"

#include <qvpark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

using namespace gwtest;
using json = nlohmann::json;

namespace {

// Nearest-rank percentile: p is a fraction from 0 to 1, and v comes in by value so the sort leaves
// the caller's order alone.
double Pct(std::vector<double> v, double p)
{
    // Without this an empty run would wrap size() - 1 to a huge index; the callers print 0 for it
    // instead.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest index: 200 samples at p 0.9 give 0.9 * 199 + 0.5 = 179.6,
    // so index 179. The min keeps the index on the last element.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

const char *Goal(bool ok) { return ok ? "PASS" : "MISS"; }

// Sends one picture; *lastUs is the time just before its last piece went.
bool SendTimed(camsim::Camera &cam, uint32_t stamp, const std::string &plateUtf8, size_t size, std::int64_t *lastUs)
{
    camsim::TailValues tail;
    // The requested size is raised to the smallest picture that can hold the tail values, so the
    // header and the piece count below use pic.size() and not size.
    std::vector<uint8_t> pic = camsim::BuildPicture(std::max(size, camsim::MinPictureSize(&tail)), &tail);
    camsim::PlateHeader h;
    std::string gb;
    // The camera protocol carries the plate in GB encoding, while the callers pass UTF-8.
    qvgw::Utf8ToGb(plateUtf8, &gb);
    h.plate = gb;
    h.confidence = 90;
    h.imageSize = static_cast<uint32_t>(pic.size());
    uint16_t count = camsim::PacketCountFor(pic.size());
    // The header goes as piece 0 and must be answered before the picture's pieces follow; a
    // missing answer ends the transfer before *lastUs is set.
    if (!camsim::SendHeader(cam, stamp, count, camsim::LongHeader(h))) return false;
    if (!camsim::WaitAnswer(cam, stamp, 0)) return false;
    // Pieces 1 to count - 2 go out back to back without waiting. The last one is left out so that
    // the clock can be read directly before it; with a count of 2 this loop sends nothing.
    for (uint16_t i = 1; i + 1 < count; ++i)
        if (!camsim::SendPiece(cam, stamp, count, i, pic)) return false;
    *lastUs = qvgw::MonoUs();
    // Pieces are numbered from 0 with the header included, so the last one is count - 1. Only its
    // answer makes the transfer a success.
    if (!camsim::SendPiece(cam, stamp, count, static_cast<uint16_t>(count - 1), pic)) return false;
    return camsim::WaitAnswer(cam, stamp, static_cast<uint16_t>(count - 1)).has_value();
}

// ---- latency -------------------------------------------------------------------

std::atomic<std::int64_t> g_callbackUs{0};
// Library callback of the baseline: it stores only the arrival time. Latency() sets g_callbackUs
// to 0 before each picture and then waits for a nonzero value, so this works for one plate at a
// time.
void OnPlate(char *, unsigned char *, int, char *, int, char *, int, char *, int, int, int, int, int)
{
    g_callbackUs = qvgw::MonoUs();
}

// What a subscriber received. The three vectors run in parallel, one index per message;
// mosquitto's network thread appends to them while the bench thread reads, so each access while
// the client runs needs mu.
struct Arrivals {
    std::mutex mu;
    std::vector<std::int64_t> us;
    std::vector<std::string> payloads;   // plate events, then pictures, as they came
    std::vector<std::string> topics;
};

void OnArrival(mosquitto *, void *p, const mosquitto_message *m, const mosquitto_property *)
{
    auto *a = static_cast<Arrivals *>(p);
    // The clock is read before the lock is taken, so waiting for the bench thread to release mu
    // does not count as latency.
    std::int64_t now = qvgw::MonoUs();
    std::lock_guard<std::mutex> lock(a->mu);
    a->us.push_back(now);
    // The payload is copied because libmosquitto frees the message once the callback returns.
    a->payloads.emplace_back(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    a->topics.emplace_back(m->topic);
}

// Starts a client with its own network thread that records into *a. The Arrivals object must
// outlive the client, since the callback writes through this pointer until the loop is stopped.
mosquitto *Subscriber(int port, const std::string &filter, Arrivals *a)
{
    mosquitto *m = mosquitto_new(nullptr, true, a);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(m, OnArrival);
    mosquitto_connect_bind_v5(m, "127.0.0.1", port, 30, nullptr, nullptr);
    mosquitto_subscribe_v5(m, nullptr, filter.c_str(), 1, 0, nullptr);
    mosquitto_loop_start(m);
    // Gives the subscription time to reach the broker. The session is a clean one, so a message
    // published before the subscription stands would not be delivered here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return m;
}

// Plate-to-subscriber through qvparkd and the broker; extra: TOML appended.
std::vector<double> ViaGateway(int plates, size_t size, const std::string &extra)
{
    std::vector<double> viaGw;
    std::string dir = TempDir("bench-lat");
    Broker broker(dir);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    Arrivals a;
    // The filter ends in /plate, so picture messages do not arrive here and each plate adds one
    // entry; the index arithmetic below depends on that.
    mosquitto *sub = Subscriber(broker.port(), "qvpark/bench/camera/+/plate", &a);
    Gateway gw(dir, TomlFor(dir, "bench", cameraPort, broker.port(), httpPort, extra));
    gw.Start();
    // The first plate must not be timed against a gateway that is still connecting to the broker.
    gw.WaitLog("mqtt: connected");
    {
        camsim::Camera cam("127.0.0.62");
        // Repeats connect and handshake for up to 5 seconds, since the gateway's camera port may
        // come up later than its broker connection.
        WaitUntil([&] { return cam.Connect(static_cast<uint16_t>(cameraPort)) && cam.Handshake(); }, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < plates; ++i) {
            // The number of arrivals before sending is also the index at which this plate's
            // arrival will be stored: with 7 entries present, the new one is us[7].
            size_t before;
            {
                std::lock_guard<std::mutex> lock(a.mu);
                before = a.us.size();
            }
            std::int64_t t0 = 0;
            // A failed transfer ends the run early; the callers print the number of samples, so a
            // short run shows in the output.
            if (!SendTimed(cam, 7000 + i, u8"京A12345", size, &t0)) break;
            WaitUntil([&] { std::lock_guard<std::mutex> lock(a.mu); return a.us.size() > before; }, 2000);
            std::lock_guard<std::mutex> lock(a.mu);
            // Microseconds become milliseconds here. A plate that did not arrive within the 2
            // seconds adds no sample.
            if (a.us.size() > before) viaGw.push_back(static_cast<double>(a.us[before] - t0) / 1000.0);
            cam.ClearReceived();
        }
        cam.Close();
    }
    gw.Term();
    // The loop is stopped by force because the client was not disconnected first; a plain stop
    // would wait for the thread to end by itself. It has to happen before a goes out of scope.
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    return viaGw;
}

// Measures the same camera transfer twice, once into the library in this process and once through
// ViaGateway(). SendTimed() sets the start time in both, so the difference of the medians is what
// gateway and broker add.
void Latency(int plates, size_t size)
{
    // Baseline: the library in this process, its callback.
    std::vector<double> direct;
    {
        int port = FreePort();
        // The callback is registered before the socket opens, so that no plate can come in without
        // a receiver.
        InitQVRecvImageCallbackFun(OnPlate);
        SocketInit(port);
        camsim::Camera cam("127.0.0.61");
        cam.Connect(static_cast<uint16_t>(port));
        cam.Handshake();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < plates; ++i) {
            // Zero stands for "not called yet" and is set before the picture goes out, because the
            // callback can run before SendTimed() has returned.
            g_callbackUs = 0;
            std::int64_t t0 = 0;
            if (!SendTimed(cam, 5000 + i, u8"京A12345", size, &t0)) break;
            WaitUntil([] { return g_callbackUs.load() != 0; }, 2000);
            direct.push_back(static_cast<double>(g_callbackUs - t0) / 1000.0);
            cam.ClearReceived();
        }
        cam.Close();
        // The library's server is closed before the gateway run starts, so the two measurements do
        // not share the machine.
        SocketClose();
    }
    std::vector<double> viaGw = ViaGateway(plates, size, "");
    double d50 = Pct(direct, 0.5), g50 = Pct(viaGw, 0.5);
    printf("latency     %d plates of %zu bytes, one camera, sequential (spool.sync off)\n", plates, size);
    printf("            plate-to-callback (library in-process)  p50 %.3f ms  p90 %.3f ms  (%zu)\n", d50,
           Pct(direct, 0.9), direct.size());
    printf("            plate-to-subscriber (qvparkd + broker)  p50 %.3f ms  p90 %.3f ms  (%zu)\n", g50,
           Pct(viaGw, 0.9), viaGw.size());
    // The goal is on the difference of the medians, not on their ratio: 0.4 ms direct and 1.2 ms
    // through the gateway add 0.8 ms and pass.
    printf("            added p50 %.3f ms; goal <= 1 ms added: %s\n", g50 - d50, Goal(g50 - d50 <= 1.0));
}

// ---- the event history's cost on the plate path -----------------------------------

// The same plate latency with the history off and on (default: synchronous
// = FULL, here with spool.sync off as above: NORMAL), alternating runs.
void HistoryCost(int plates, size_t size, int runs)
{
    std::vector<double> off, on;
    // Each round runs both settings one after the other, so a slow drift of the machine falls on
    // both sides. The samples are pooled: 3 runs of 200 plates give up to 600 values per side.
    for (int r = 0; r < runs; ++r) {
        std::vector<double> a = ViaGateway(plates, size, "[history]\npath = \"\"\n");
        std::vector<double> b = ViaGateway(plates, size, "");
        off.insert(off.end(), a.begin(), a.end());
        on.insert(on.end(), b.begin(), b.end());
    }
    double o50 = Pct(off, 0.5), h50 = Pct(on, 0.5);
    printf("history     %d runs of %d plates of %zu bytes each way, one camera, sequential (spool.sync off)\n", runs,
           plates, size);
    printf("            plate-to-subscriber, history off  p50 %.3f ms  p90 %.3f ms  (%zu)\n", o50, Pct(off, 0.9), off.size());
    printf("            plate-to-subscriber, history on   p50 %.3f ms  p90 %.3f ms  (%zu)\n", h50, Pct(on, 0.9), on.size());
    printf("            history adds p50 %.3f ms per plate event\n", h50 - o50);
}

// The bench camera as an entry lane: the pairing's transaction on the
// writer thread, against the history alone.
void OccupancyCost(int plates, size_t size, int runs)
{
    // Built like HistoryCost(), with alternating runs and pooled samples, but here the first side
    // is the plain configuration and the second adds one lane.
    std::vector<double> off, on;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> a = ViaGateway(plates, size, "");
        std::vector<double> b = ViaGateway(plates, size, "[[lanes]]\ncamera = \"127.0.0.62\"\ndirection = \"entry\"\narea = \"P1\"\n");
        off.insert(off.end(), a.begin(), a.end());
        on.insert(on.end(), b.begin(), b.end());
    }
    double o50 = Pct(off, 0.5), l50 = Pct(on, 0.5);
    printf("occupancy   %d runs of %d plates of %zu bytes each way, one camera, sequential, history on\n", runs, plates, size);
    printf("            plate-to-subscriber, no lanes       p50 %.3f ms  p90 %.3f ms  (%zu)\n", o50, Pct(off, 0.9), off.size());
    printf("            plate-to-subscriber, an entry lane  p50 %.3f ms  p90 %.3f ms  (%zu)\n", l50, Pct(on, 0.9), on.size());
    // The ratio is guarded because Pct() returns 0 when a side has no samples.
    printf("            pairing adds p50 %.3f ms per plate event (ratio %.2f)\n", l50 - o50, o50 > 0 ? l50 / o50 : 0.0);
}

// ---- throughput -------------------------------------------------------------------

void Throughput(int plates, size_t size)
{
    // One directory serves both gateway runs below: the first fills the spool in it, the second
    // finds the messages there and publishes them.
    std::string dir = TempDir("bench-tp");
    Broker broker(dir);
    broker.Start();
    // deadPort is a free port that gets no broker, so the first gateway cannot publish and its
    // messages stay in the spool.
    int cameraPort = FreePort(), httpPort = FreePort(), deadPort = FreePort();
    // The plates go into the spool while the gateway has no broker.
    {
        Gateway gw(dir, TomlFor(dir, "bench", cameraPort, deadPort, httpPort));
        gw.Start();
        gw.WaitLog("camera server", 300);
        std::vector<std::thread> ts;
        for (int lane = 0; lane < 4; ++lane)
            ts.emplace_back([&, lane] {
                camsim::Camera cam("127.0.0." + std::to_string(71 + lane));
                WaitUntil([&] { return cam.Connect(static_cast<uint16_t>(cameraPort)) && cam.Handshake(); }, 5000);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                for (int i = lane; i < plates; i += 4) {
                    std::int64_t t0;
                    SendTimed(cam, 9000 + i, u8"粤B12345", size, &t0);
                    cam.ClearReceived();
                }
                cam.Close();
            });
        for (auto &t : ts) t.join();
        // An answered picture need not be on disk yet, so the gateway's own counter of spooled
        // plates decides when it may be stopped.
        WaitUntil([&] {
            std::string m = HttpGet(httpPort, "/metrics");
            // The newline in front ties the match to the start of a sample line, past the comment
            // lines that carry the same name. The 30 added below is the length of this search
            // string, newline and final space included.
            size_t p = m.find("\nqvparkd_plates_spooled_total ");
            return p != std::string::npos && atoi(m.c_str() + p + 30) >= plates;
        }, 10000);
        gw.Term();
    }
    Arrivals a;
    // Subscribes before the second gateway starts, so the first messages out of the spool are
    // seen. The wide filter takes events and pictures, and status messages as well.
    mosquitto *sub = Subscriber(broker.port(), "qvpark/bench/camera/#", &a);
    std::string toml = TomlFor(dir, "bench", cameraPort, broker.port(), httpPort);
    Gateway gw(dir, toml);
    const size_t expected = static_cast<size_t>(plates) * 2;   // event and picture
    gw.Start();
    WaitUntil([&] { std::lock_guard<std::mutex> lock(a.mu); return a.us.size() >= expected; }, 60000);
    // The status messages count towards the total awaited above, so the gateway's own report of
    // the emptied backlog is awaited too.
    gw.WaitLog("waiting messages published in", 3000);
    gw.Term();
    std::string drained = gw.Log();
    // Looks for the last such report, then goes back to the "mqtt: " before it and forward to the
    // line end, to print just that part of the log.
    size_t at = drained.rfind("waiting messages published in");
    if (at != std::string::npos) {
        size_t from = drained.rfind("mqtt: ", at), to = drained.find('\n', at);
        printf("            the gateway's own line: %s\n", drained.substr(from, to - from).c_str());
    }
    std::vector<std::string> payloads, topics;
    double gwSeconds;
    {
        std::lock_guard<std::mutex> lock(a.mu);
        // Only the spooled plate messages (the status messages of the runs too).
        std::vector<std::int64_t> t;
        for (size_t i = 0; i < a.us.size(); ++i)
            if (a.topics[i].find("/plate") != std::string::npos) {
                t.push_back(a.us[i]);
                payloads.push_back(a.payloads[i]);
                topics.push_back(a.topics[i]);
            }
        // Time from the first to the last arrival, so start-up and connecting do not count. The
        // baseline uses the same formula, which keeps the two rates comparable.
        gwSeconds = t.size() > 1 ? static_cast<double>(t.back() - t.front()) / 1e6 : 0;
        // The same subscriber serves the baseline, so its records must be empty for the count and
        // the first arrival time to belong to the new publisher alone.
        a.us.clear();
        a.payloads.clear();
        a.topics.clear();
    }
    size_t gwCount = payloads.size();

    // Baseline: one client publishing the same messages at QoS 1 as fast as it may.
    mosquitto *pub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_bind_v5(pub, "127.0.0.1", broker.port(), 30, nullptr, nullptr);
    mosquitto_loop_start(pub);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Publishes without waiting for acknowledgements: the call only hands the message over, and
    // the client's network thread runs the QoS 1 exchange. Payloads and topics are the ones
    // received from the gateway, in the same order.
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The same properties as the gateway's messages.
        mosquitto_property *props = nullptr;
        // Picture topics end in /picture, which is 8 characters; the size check keeps the
        // subtraction from wrapping on shorter topics.
        bool pic = topics[i].size() > 8 && topics[i].compare(topics[i].size() - 8, 8, "/picture") == 0;
        mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, pic ? "image/jpeg" : "application/json");
        // The same id for all messages is enough, as OnArrival() ignores the properties; they are
        // there for their bytes on the wire.
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "event_id", "1798115044148-cc55dc35-000001");
        mosquitto_publish_v5(pub, nullptr, topics[i].c_str(), static_cast<int>(payloads[i].size()), payloads[i].data(), 1,
                             false, props);
        // The publish call copies the properties, so the list stays owned by this loop and has to
        // be freed each time round.
        mosquitto_property_free_all(&props);
    }
    WaitUntil([&] { std::lock_guard<std::mutex> lock(a.mu); return a.us.size() >= gwCount; }, 60000);
    double rawSeconds;
    size_t rawCount;
    {
        std::lock_guard<std::mutex> lock(a.mu);
        rawCount = a.us.size();
        rawSeconds = rawCount > 1 ? static_cast<double>(a.us.back() - a.us.front()) / 1e6 : 0;
    }
    mosquitto_disconnect(pub);
    mosquitto_loop_stop(pub, true);
    mosquitto_destroy(pub);
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    double gwRate = gwSeconds > 0 ? static_cast<double>(gwCount) / gwSeconds : 0;
    double rawRate = rawSeconds > 0 ? static_cast<double>(rawCount) / rawSeconds : 0;
    printf("throughput  %d plates of %zu bytes from the spool: %zu messages (event + picture each)\n", plates, size,
           gwCount);
    printf("            qvparkd from its spool   %9.0f messages/s  (%.3f s)\n", gwRate, gwSeconds);
    printf("            plain QoS 1 publisher    %9.0f messages/s  (%.3f s, same payloads)\n", rawRate, rawSeconds);
    // The ratio is gateway over plain publisher, so 8000 against 10000 messages/s gives 0.80 and
    // just passes. A baseline without a rate is a miss.
    printf("            ratio %.2f; goal >= 0.8: %s\n", rawRate > 0 ? gwRate / rawRate : 0,
           Goal(rawRate > 0 && gwRate / rawRate >= 0.8));
}

// ---- spool write cost ------------------------------------------------------------------

void SpoolCost(int plates, size_t size)
{
    std::string picture(size, 'p');
    json ev{{"event_id", "x"}, {"plate", u8"京A12345"}, {"picture", {{"size", size}, {"sha256", std::string(64, 'a')}}}};
    // Writes the plates to a fresh spool, batch at a time, and returns microseconds per plate.
    // Opening the spool is outside the timed part; building the messages is inside.
    auto run = [&](bool sync, int batch) {
        std::string dir = TempDir("bench-spool");
        qvgw::Spool s(dir, 1ull << 34, sync);
        s.Open();
        std::int64_t t0 = qvgw::MonoUs();
        for (int i = 0; i < plates; i += batch) {
            std::vector<qvgw::Spool::Picture> pics;
            std::vector<qvgw::OutMessage> msgs;
            for (int k = 0; k < batch; ++k) {
                std::string id = "e" + std::to_string(i + k);
                pics.push_back({id, picture});
                qvgw::OutMessage m;
                m.topic = "t";
                m.eventId = id;
                m.payload = ev.dump();
                msgs.push_back(m);
                // Each plate becomes two messages: the event with its JSON, and a picture message
                // that has the flag set and no payload. The picture's bytes go separately in pics,
                // under the same event id.
                qvgw::OutMessage p = m;
                p.picture = true;
                p.payload.clear();
                msgs.push_back(p);
            }
            // One call takes the whole batch: with a batch of 16 that is 16 pictures and 32
            // messages.
            s.Append(pics, msgs);
        }
        double us = static_cast<double>(qvgw::MonoUs() - t0) / plates;
        // Runs for one variant only, and after us is computed, so reading back does not enter the
        // write cost.
        if (!sync && batch == 1) {
            // Reading back and removing, as the publisher does per message.
            std::int64_t r0 = qvgw::MonoUs();
            size_t n = 0;
            // Walks the spool in sequence order: Next() gets the last sequence number seen, and an
            // empty result ends the loop. 500 plates written singly should give n = 1000, an event
            // and a picture each.
            for (std::uint64_t after = 0; auto m = s.Next(after); after = m->seq, ++n) s.Remove(m->seq);
            printf("            spool read + remove per message: %.1f us (%zu messages)\n",
                   static_cast<double>(qvgw::MonoUs() - r0) / static_cast<double>(n ? n : 1), n);
        }
        // Each variant removes its own directory; a failed removal does not stop the bench.
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {}
        return us;
    };
    // Baseline: the same bytes appended to one open file.
    std::string dir = TempDir("bench-file");
    FILE *f = fopen((dir + "/all").c_str(), "wb");
    std::int64_t t0 = qvgw::MonoUs();
    std::string evText = ev.dump();
    for (int i = 0; i < plates; ++i) {
        fwrite(picture.data(), 1, picture.size(), f);
        fwrite(evText.data(), 1, evText.size(), f);
        // Hands each plate's bytes to the kernel but does not force them to disk, which makes this
        // the counterpart of the runs with sync off.
        fflush(f);
    }
    double base = static_cast<double>(qvgw::MonoUs() - t0) / plates;
    fclose(f);
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {}
    // The runs are made before the table's heading is printed, so the read and remove line from
    // inside run() appears above it.
    double nosync1 = run(false, 1), nosync16 = run(false, 16);
    double sync1 = run(true, 1), sync16 = run(true, 16);
    printf("spool       %d plates (event + %zu-byte picture), microseconds per plate\n", plates, size);
    printf("            appended to one file (baseline)   %8.1f\n", base);
    printf("            spool, sync off, batch 1          %8.1f  (%.1fx)\n", nosync1, nosync1 / base);
    printf("            spool, sync off, batch 16         %8.1f  (%.1fx)\n", nosync16, nosync16 / base);
    printf("            spool, sync on,  batch 1          %8.1f  (%.1fx)\n", sync1, sync1 / base);
    printf("            spool, sync on,  batch 16         %8.1f  (%.1fx)\n", sync16, sync16 / base);
}

// ---- commands ------------------------------------------------------------------

std::vector<double> CommandRoundTrips(const std::string &brokerExtra, int commands)
{
    std::string dir = TempDir("bench-cmd");
    Broker broker(dir, brokerExtra);
    broker.Start();
    int cameraPort = FreePort(), httpPort = FreePort();
    Gateway gw(dir, TomlFor(dir, "bench", cameraPort, broker.port(), httpPort));
    gw.Start();
    gw.WaitLog("mqtt: connected");
    std::vector<double> ms;
    {
        Lane lane("127.0.0.63");
        // Without a camera there is nothing to command; the empty result leads to a median of 0
        // and so to a missed goal.
        if (!lane.Connect(cameraPort)) return ms;
        ClientOptions o;
        o.nodelay = true;   // the central side without Nagle: only the broker's setting differs
        Client central(broker.port(), "bench-central", o);
        central.WaitConnected();
        central.Subscribe("qvpark/bench/reply/bench");
        // Lets the subscription to the reply topic take effect, as a reply sent earlier would be
        // lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < commands; ++i) {
            // A correlation value of its own per command lets the wait below pick out the matching
            // reply among all messages the client has collected.
            std::string corr = "b" + std::to_string(i);
            auto t0 = std::chrono::steady_clock::now();
            central.Publish("qvpark/bench/camera/127.0.0.63/command", R"({"action":"open"})", "qvpark/bench/reply/bench",
                            corr);
            // A reply missing for 5 seconds ends the run, so the remaining commands are not sent
            // and the printed count is lower.
            if (!central.WaitFor([&](const Message &m) { return m.correlation == corr; }, 5000)) break;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            lane.camera().ClearReceived();
        }
    }
    gw.Term();
    return ms;
}

void Commands(int commands)
{
    std::vector<double> nagle = CommandRoundTrips("", commands);
    std::vector<double> nodelay = CommandRoundTrips("set_tcp_nodelay true", commands);
    double n50 = Pct(nagle, 0.5), d50 = Pct(nodelay, 0.5);
    printf("commands    %d \"open\" commands, one at a time, central -> broker -> qvparkd -> camera, reply back\n",
           commands);
    printf("            broker default (Nagle)        p50 %.3f ms  p90 %.3f ms  (%zu)\n", n50, Pct(nagle, 0.9),
           nagle.size());
    printf("            broker set_tcp_nodelay true   p50 %.3f ms  p90 %.3f ms  (%zu)\n", d50, Pct(nodelay, 0.9),
           nodelay.size());
    // A ratio of medians, so smaller is better: 20 ms with the default and 8 ms with nodelay give
    // 0.4 and pass. A default median of 0 means no samples and is a miss.
    printf("            nodelay / default p50 %.3f; goal <= 0.5: %s\n", n50 > 0 ? d50 / n50 : 0.0,
           Goal(n50 > 0 && d50 / n50 <= 0.5));
}

// ---- sustained rate and overload: 200 cameras as fast as they go ----------------

constexpr int kFleet = 200;

// Runs up for the whole process and is not reset; LibraryRate() takes the difference of two
// readings.
std::atomic<std::uint64_t> g_counted{0};
void CountPlate(char *, unsigned char *, int, char *, int, char *, int, char *, int, int, int, int, int) { g_counted++; }

// kFleet cameras on 127.0.0.10 and up, each sending the next picture as soon
// as the last one is answered (a camera with a queue of results).
struct Fleet {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    // Complete transfers of all cameras together. The number is final only after Stop(), since a
    // camera finishes its current picture first.
    std::atomic<std::uint64_t> answered{0};

    // Starts one thread per camera and returns once all are connected, or after 30 seconds with
    // those that are. The threads hold this, so the Fleet must stay in place until Stop() has
    // joined them.
    void Start(int port, size_t size)
    {
        for (int c = 0; c < kFleet; ++c)
            threads.emplace_back([this, port, size, c] {
                camsim::Camera cam("127.0.0." + std::to_string(10 + c));
                if (!WaitUntil([&] { return cam.Connect(static_cast<uint16_t>(port)) && cam.Handshake(); }, 20000)) return;
                connected++;
                camsim::TailValues tail;
                std::vector<uint8_t> pic = camsim::BuildPicture(std::max(size, camsim::MinPictureSize(&tail)), &tail);
                camsim::PlateHeader h;
                // The number keeps the plates of the cameras apart: camera 7 sends 苏E10007 every
                // time.
                qvgw::Utf8ToGb(u8"苏E" + std::to_string(10000 + c), &h.plate);
                h.confidence = 90;
                h.imageSize = static_cast<uint32_t>(pic.size());
                // Header and picture are built once and reused, so the loop spends its time on
                // sending; only the stamp changes from one transfer to the next.
                std::vector<uint8_t> header = camsim::LongHeader(h);
                camsim::TransferPlan plan;
                plan.timeoutMs = 10000;
                // The flag is looked at between transfers only, so a picture under way is finished
                // or times out before the thread ends.
                for (uint32_t stamp = 1000; !stop;) {
                    camsim::TransferResult r = camsim::SendPicture(cam, ++stamp, header, pic, plan);
                    cam.ClearReceived();
                    // Only a completed transfer counts as answered. When not even the header got a
                    // reply, the short pause keeps the thread from spinning on a server that does
                    // not respond; other failures go straight to the next picture.
                    if (r.completed) answered++;
                    else if (!r.headerReply) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                cam.Close();
            });
        WaitUntil([&] { return connected.load() == kFleet; }, 30000);
    }
    // Must run before the Fleet is destroyed, as destroying a joinable std::thread terminates the
    // program.
    void Stop()
    {
        stop = true;
        for (auto &t : threads) t.join();
        threads.clear();
    }
};

// Atomic because mosquitto's network thread counts while the bench thread reads; no lock or stored
// message is needed at these rates.
struct PlateCounter {
    std::atomic<std::uint64_t> plates{0};
};

void OnCounted(mosquitto *, void *p, const mosquitto_message *m, const mosquitto_property *)
{
    size_t n = strlen(m->topic);
    if (n > 6 && strcmp(m->topic + n - 6, "/plate") == 0) static_cast<PlateCounter *>(p)->plates++;
}

mosquitto *CountingSubscriber(int port, PlateCounter *c)
{
    mosquitto *m = mosquitto_new(nullptr, true, c);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(m, OnCounted);
    mosquitto_connect_bind_v5(m, "127.0.0.1", port, 30, nullptr, nullptr);
    mosquitto_subscribe_v5(m, nullptr, "qvpark/bench/camera/+/plate", 1, 0, nullptr);
    mosquitto_loop_start(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return m;
}

// Once this returns the network thread has ended and no callback touches the PlateCounter any
// more, so the caller may let it go out of scope.
void StopSubscriber(mosquitto *m)
{
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

// Resident size in kB from /proc. A line such as "VmRSS:   12345 kB" yields 12345, as atol skips
// the blanks and stops at the unit. A process that is gone gives 0.
long RssKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

// CPU ticks of each thread of pid, by "name/tid".
std::map<std::string, long> ThreadTicks(pid_t pid)
{
    std::map<std::string, long> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(base + "/" + e->d_name + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold blanks or a closing
        // parenthesis, so the last one marks its end; splitting the whole line at blanks would
        // shift the fields.
        size_t open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // Counting starts at 3 because the pid and the name are fields 1 and 2. Fields 14 and 15
        // are the user and system time in clock ticks.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = atol(field.c_str());
            if (i == 15) stime = atol(field.c_str());
        }
        // The thread id in the key keeps threads with the same name apart and lets two snapshots
        // be matched.
        out[all.substr(open + 1, close - open - 1) + "/" + e->d_name] = utime + stime;
    }
    closedir(d);
    return out;
}

// The busiest threads over a window, as a share of one core.
std::string BusiestThreads(const std::map<std::string, long> &a, const std::map<std::string, long> &b, double seconds)
{
    std::vector<std::pair<double, std::string>> v;
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto &t : b) {
        auto it = a.find(t.first);
        // 450 ticks at 100 per second over 5 seconds are 4.5 / 5 = 0.9, printed as 90%. A thread
        // missing from the first snapshot started within the window and counts from zero; one
        // missing from the second is left out.
        double used = static_cast<double>(t.second - (it == a.end() ? 0 : it->second)) / hz / seconds;
        v.emplace_back(used, t.first);
    }
    // Sorting through reverse iterators puts the largest share first; the loop below prints at
    // most four.
    std::sort(v.rbegin(), v.rend());
    std::string out;
    for (size_t i = 0; i < v.size() && i < 4; ++i) {
        char one[96];
        snprintf(one, sizeof one, "%s%s %.0f%%", i ? ", " : "", v[i].second.c_str(), v[i].first * 100);
        out += one;
    }
    return out;
}

// Parsing is told not to throw, so a bad or empty reply becomes a value that is no object. That, a
// missing key and a number that is not unsigned all give 0.
std::uint64_t HealthField(int httpPort, const char *key)
{
    json j = json::parse(HttpGet(httpPort, "/healthz"), nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_number_unsigned() ? j[key].get<std::uint64_t>() : 0;
}

double MetricValue(int httpPort, const char *name)
{
    std::string m = HttpGet(httpPort, "/metrics");
    // The newline before and the blank after the name make it match whole, so a longer metric name
    // with the same beginning is not taken. The 2 added below skips these two characters.
    size_t at = m.find("\n" + std::string(name) + " ");
    return at == std::string::npos ? 0 : atof(m.c_str() + at + strlen(name) + 2);
}

// Inserts the lines right before the sync setting, which puts them into the same TOML table. The
// text must contain "sync = false", or insert() throws for a position out of range.
std::string WithSpool(std::string toml, const std::string &lines)
{
    toml.insert(toml.find("sync = false\n"), lines);
    return toml;
}

double LibraryRate(size_t size, int seconds)
{
    int port = FreePort();
    qvparkSetConsoleOutput(0);
    InitQVRecvImageCallbackFun(CountPlate);
    SocketInit(port);
    Fleet f;
    f.Start(port, size);
    // A second of full load passes before the first reading, so that connecting and the first
    // pictures stay out of the rate.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::uint64_t c0 = g_counted;
    std::int64_t t0 = qvgw::MonoUs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Divides by the time measured, not by the seconds asked for, since a sleep may last longer
    // under this load.
    double rate = static_cast<double>(g_counted - c0) / (static_cast<double>(qvgw::MonoUs() - t0) / 1e6);
    f.Stop();
    SocketClose();
    // Puts back the callback Latency() uses, after the socket is closed and no plate can arrive.
    InitQVRecvImageCallbackFun(OnPlate);
    return rate;
}

struct GatewayRun {
    double rate = 0;             // plates/s at the subscriber
    double answeredRate = 0;     // plates/s the cameras had answered
    std::string threads;
    // How often, within the measured window, the gateway reported waiting on a full queue, and
    // below it the seconds spent in those waits.
    std::uint64_t waits = 0;
    double waitedS = 0;
};

// The counterpart of LibraryRate() through the gateway, with a fresh directory and broker each
// time. Each figure is the difference between a reading before the window and one after it.
GatewayRun GatewayRate(size_t size, int seconds, bool sync)
{
    GatewayRun r;
    std::string dir = TempDir("bench-sus");
    Broker broker(dir, "set_tcp_nodelay true");
    broker.Start();
    PlateCounter counter;
    mosquitto *sub = CountingSubscriber(broker.port(), &counter);
    int cameraPort = FreePort(), httpPort = FreePort();
    std::string toml = TomlFor(dir, "bench", cameraPort, broker.port(), httpPort);
    // 13 is the length of the text replaced, including its line end. The generated configuration
    // has sync off, so only the durable run changes it.
    if (sync) toml.replace(toml.find("sync = false\n"), 13, "sync = true\n");
    Gateway gw(dir, toml);
    gw.Start();
    gw.WaitLog("mqtt: connected");
    Fleet f;
    f.Start(cameraPort, size);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Taken after the settling second, so the counts from start-up cancel out of the results.
    std::uint64_t c0 = counter.plates, a0 = f.answered, w0 = HealthField(httpPort, "queue_full_waits");
    double ws0 = MetricValue(httpPort, "qvparkd_queue_full_wait_seconds_total");
    auto ticks0 = ThreadTicks(gw.pid());
    std::int64_t t0 = qvgw::MonoUs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double s = static_cast<double>(qvgw::MonoUs() - t0) / 1e6;
    r.rate = static_cast<double>(counter.plates - c0) / s;
    r.answeredRate = static_cast<double>(f.answered - a0) / s;
    r.threads = BusiestThreads(ticks0, ThreadTicks(gw.pid()), s);
    r.waits = HealthField(httpPort, "queue_full_waits") - w0;
    r.waitedS = MetricValue(httpPort, "qvparkd_queue_full_wait_seconds_total") - ws0;
    // The cameras stop first and the gateway second, so they do not run into a closed server; the
    // subscriber goes last.
    f.Stop();
    gw.Term();
    StopSubscriber(sub);
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {}
    return r;
}

void Sustained(size_t size, int seconds)
{
    double lib = LibraryRate(size, seconds);
    GatewayRun off = GatewayRate(size, seconds, false);
    GatewayRun on = GatewayRate(size, seconds, true);
    printf("sustained   %d cameras, %zu-byte pictures, as fast as they are answered, %d s each (history on, broker nodelay)\n",
           kFleet, size, seconds);
    printf("            library in-process, callbacks   %8.0f plates/s\n", lib);
    // The loop goes over pointers so that the label below can tell the runs apart by address.
    for (auto *run : {&off, &on}) {
        double ratio = lib > 0 ? run->rate / lib : 0;
        printf("            qvparkd, spool.sync %-3s         %8.0f plates/s at the subscriber (%.0f answered/s; the cameras held"
               " back %.0f%% of the time, %llu waits); ratio %.2f; goal >= 0.9: %s\n",
               run == &off ? "off" : "on", run->rate, run->answeredRate, 100.0 * run->waitedS / seconds,
               static_cast<unsigned long long>(run->waits), ratio, Goal(ratio >= 0.9));
        printf("              busiest threads (share of a core): %s\n", run->threads.c_str());
    }
}

struct OverloadRun {
    // Resident size in kB before the cameras connect, at its highest during load and draining, and
    // after the queue has emptied.
    long idleKb = 0, peakKb = 0, afterKb = 0;
    std::uint64_t peakQueue = 0;
    // Both in plates per second from the start of the fleet: offered counts answered transfers,
    // published what reached the subscriber. The gap between them is the backlog.
    double offered = 0, published = 0;
    double drainS = 0;
};

// One overload run with the given queue bound, a TOML size such as "64M". It loads the gateway,
// stops the cameras, waits for the backlog to drain, and samples memory all the while.
OverloadRun OverloadOnce(size_t size, int seconds, const std::string &bound)
{
    OverloadRun r;
    std::string dir = TempDir("bench-ovl");
    Broker broker(dir, "set_tcp_nodelay true");
    broker.Start();
    PlateCounter counter;
    mosquitto *sub = CountingSubscriber(broker.port(), &counter);
    int cameraPort = FreePort(), httpPort = FreePort();
    // The shipped durability (sync on): the writer is the bottleneck.
    std::string toml = WithSpool(TomlFor(dir, "bench", cameraPort, broker.port(), httpPort),
                                 "queue_max_bytes = \"" + bound + "\"\nmax_bytes = \"8G\"\n");
    // Has to come after WithSpool(), which looks for "sync = false" to find its place.
    toml.replace(toml.find("sync = false\n"), 13, "sync = true\n");
    Gateway gw(dir, toml);
    gw.Start();
    gw.WaitLog("mqtt: connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.idleKb = RssKb(gw.pid());
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    // Samples every 20 ms and is the only writer of peak, so load and store need no common lock.
    // It refers to locals and to gw, and is therefore joined before the gateway is stopped.
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), RssKb(gw.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Fleet f;
    // Both counters start at zero here, so the totals are divided by the full time since this
    // point, connecting included; GatewayRate() leaves that phase out.
    std::int64_t t0 = qvgw::MonoUs();
    f.Start(cameraPort, size);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double s = static_cast<double>(qvgw::MonoUs() - t0) / 1e6;
    r.offered = static_cast<double>(f.answered) / s;
    r.published = static_cast<double>(counter.plates) / s;
    f.Stop();
    // Read after Stop() has joined the cameras, so the number is final and can serve as the target
    // for draining.
    std::uint64_t answered = f.answered;
    std::int64_t d0 = qvgw::MonoUs();
    // Drained means that the subscriber has as many plates as were answered and that the queue
    // reports no bytes; the wait gives up after 2 minutes.
    WaitUntil([&] { return counter.plates >= answered && HealthField(httpPort, "queue_bytes") == 0; }, 120000);
    r.drainS = static_cast<double>(qvgw::MonoUs() - d0) / 1e6;
    // Half a second for the memory to settle before the final size is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sampling = false;
    sampler.join();
    r.peakKb = peak;
    r.afterKb = RssKb(gw.pid());
    // Comes from the gateway's HTTP endpoint and so has to be read before the gateway is stopped.
    r.peakQueue = HealthField(httpPort, "queue_peak_bytes");
    gw.Term();
    StopSubscriber(sub);
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {}
    return r;
}

void Overload(size_t size, int seconds)
{
    printf("overload    %d cameras, %zu-byte pictures, as fast as they are answered for %d s (spool.sync on), then drained\n",
           kFleet, size, seconds);
    OverloadRun big = OverloadOnce(size, seconds, "2G");
    OverloadRun shipped = OverloadOnce(size, seconds, "64M");
    for (auto *run : {&big, &shipped}) {
        bool bounded = run == &shipped;
        const char *name = bounded ? "64M (shipped)" : "2G (no bound)";
        printf("            queue bound %-14s RSS idle %5ld MB, peak %5ld MB, after draining %5ld MB; queue peak %.1f MB;"
               " %.0f plates/s answered, %.0f published while offered (%.1fx; drained in %.1f s)\n",
               name, run->idleKb / 1024, run->peakKb / 1024, run->afterKb / 1024,
               static_cast<double>(run->peakQueue) / 1048576.0, run->offered, run->published,
               run->published > 0 ? run->offered / run->published : 0.0, run->drainS);
    }
    // Growth over the idle size, in MB: 20480 kB idle and 122880 kB at the peak give 100, which is
    // within twice the bound of 64.
    double growth = static_cast<double>(shipped.peakKb - shipped.idleKb) / 1024.0;
    // Has to agree with the "64M" passed to OverloadOnce() above; both goals are computed from it.
    double boundMb = 64;
    printf("            bounded: peak growth %.0f MB against a 64 MB bound; goal <= 2x the bound: %s\n", growth,
           Goal(growth <= 2 * boundMb));
    // What stays resident above the idle size once the backlog is gone; with a bound of 64 the
    // limit is 32 MB.
    double kept = static_cast<double>(shipped.afterKb - shipped.idleKb) / 1024.0;
    printf("            bounded: %.0f MB above idle after draining; goal <= 0.5x the bound: %s\n", kept,
           Goal(kept <= 0.5 * boundMb));
}

}  // namespace

int main(int argc, char **argv)
{
    // Writing to a socket whose other end has closed then returns an error instead of ending the
    // bench, which happens readily with servers being stopped.
    signal(SIGPIPE, SIG_IGN);
    // Required by libmosquitto before the first client is created.
    mosquitto_lib_init();
    std::vector<std::string> which(argv + 1, argv + argc);
    // Without arguments every part runs; otherwise only those named, in the order below whatever
    // the order given. An unknown name selects nothing.
    auto want = [&](const char *w) { return which.empty() || std::find(which.begin(), which.end(), w) != which.end(); };
    if (want("latency")) Latency(200, 20000);
    if (want("throughput")) Throughput(getenv("QVGW_BENCH_PLATES") ? atoi(getenv("QVGW_BENCH_PLATES")) : 1000, 20000);
    if (want("spool")) SpoolCost(500, 20000);
    if (want("commands")) Commands(200);
    if (want("history")) HistoryCost(200, 20000, 3);
    if (want("occupancy")) OccupancyCost(200, 20000, 3);
    {
        // QVGW_BENCH_PICTURE: picture bytes, QVGW_BENCH_SECONDS: the load's length.
        size_t pic = getenv("QVGW_BENCH_PICTURE") ? static_cast<size_t>(atol(getenv("QVGW_BENCH_PICTURE"))) : 40000;
        int secs = getenv("QVGW_BENCH_SECONDS") ? atoi(getenv("QVGW_BENCH_SECONDS")) : 5;
        if (want("sustained")) Sustained(pic, secs);
        if (want("overload")) Overload(pic, secs);
    }
    return 0;
}
