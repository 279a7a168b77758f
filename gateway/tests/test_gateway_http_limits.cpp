// The HTTP server's own limits, on a server with short ones: headers that
// do not come in time end the connection however slowly they trickle; one
// address cannot take more than its share; an answer held back (the
// slow-down of a wrong password) holds up nobody; stopping ends held and
// streaming connections.
#include "gw_testkit.h"
#include "http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace gwtest;
using namespace std::chrono_literals;
using Req = qvgw::web::Request;
using Res = qvgw::web::Response;

namespace {

class Limits : public ::testing::Test {
protected:
    void SetUp() override
    {
        router_.Get("/ping", [](const Req &, Res &res) { res.set_content("pong", "text/plain"); });
        router_.Get("/held", [](const Req &, Res &res) {
            res.defer([](Res &out) {
                out.not_before = std::chrono::steady_clock::now() + 30s;
                out.set_content("late", "text/plain");
            });
        });
        router_.Get("/stream", [this](const Req &, Res &res) {
            qvgw::web::Stream s;
            s.next = [](std::string *) { return true; };   // never anything to say
            s.closed = [this] { closed_++; };
            res.set_stream("text/event-stream", std::move(s));
        });
        qvgw::web::Limits l;
        l.headerTime = 1s;
        l.idle = 30s;
        l.perAddress = 4;
        server_ = std::make_unique<qvgw::web::Server>(router_, l);
        std::string why;
        port_ = server_->Start("127.0.0.1", 0, &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override { server_->Stop(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    Answer Ping(const std::string &from = "127.0.0.1")
    {
        return Exchange(from, port_, Request("GET", "/ping", Host()), 5000);
    }
    // Whether the server closed fd within timeoutMs (nothing but the close arrives).
    static bool ClosedBy(int fd, int timeoutMs)
    {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    qvgw::web::Router router_;
    std::unique_ptr<qvgw::web::Server> server_;
    int port_ = 0;
    std::atomic<int> closed_{0};
};

TEST_F(Limits, HeadersTrickledInAreCutAtTheirDeadline)
{
    int fd = Dial("127.0.0.40", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /ping HTTP/1.1\r\nHost: " + Host() + "\r\n"));
    // A line every 200 ms keeps the connection from ever being idle.
    bool cut = false;
    for (int i = 0; i < 50 && !cut; i++) {
        std::this_thread::sleep_for(200ms);
        char c;
        cut = recv(fd, &c, 1, MSG_DONTWAIT) == 0 || !SendAll(fd, "X-Slow: 1\r\n");
    }
    EXPECT_TRUE(cut) << "still open after 10 s of trickled headers";
    close(fd);
    // A connection that never sends a byte goes the same way.
    fd = Dial("127.0.0.40", port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedBy(fd, 10000));
    close(fd);
    EXPECT_EQ(Ping().status, 200);
}

TEST_F(Limits, OneAddressGetsItsShareAndNoMore)
{
    std::vector<int> fds;
    for (int i = 0; i < 4; i++) {
        fds.push_back(Dial("127.0.0.41", port_));
        ASSERT_GE(fds.back(), 0);
    }
    int extra = Dial("127.0.0.41", port_);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(ClosedBy(extra, 5000)) << "a fifth connection from one address was kept";
    close(extra);
    EXPECT_EQ(Ping("127.0.0.42").status, 200) << "another address is refused too";
    EXPECT_EQ(Ping().status, 200);
    for (int fd : fds) close(fd);
}

TEST_F(Limits, AHeldAnswerHoldsUpNobodyAndStoppingEndsIt)
{
    std::vector<int> held;
    for (int i = 0; i < 8; i++) {
        int fd = Dial("127.0.0." + std::to_string(50 + i), port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Request("GET", i % 2 ? "/held" : "/stream", Host())));
        held.push_back(fd);
    }
    // More held answers and silent streams than the server has threads.
    for (int i = 0; i < 3; i++) EXPECT_EQ(Ping().status, 200);
    server_->Stop();
    for (int fd : held) {
        std::string rest = ReadToEnd(fd, 5000);
        EXPECT_EQ(rest.find("late"), std::string::npos) << "a held answer was sent before its time";
        close(fd);
    }
    EXPECT_EQ(closed_.load(), 4) << "every stream's end was told";
}

}  // namespace
