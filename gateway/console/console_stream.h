// Live updates to the console page as Server-Sent Events.
//
// Each open page holds one HTTP connection for as long as it is open (no
// thread: the server asks the stream for more now and then); the number of
// streams is capped all the same, each one is a queue the gateway fills.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace console {

// One page's queue of events, filled by gateway threads (which must never
// wait on a slow browser) and drained by the connection's worker.
class LiveClient {
public:
    explicit LiveClient(size_t limit = 1000) : limit_(limit) {}

    // "event: TYPE\ndata: JSON\n\n"; past the limit the client is marked
    // overrun and the stream ends (the page reconnects and reloads its state
    // rather than miss a change silently).
    void Push(const std::string &type, const nlohmann::json &data);

    // Waits up to `wait` for queued events; appends them to `out`.  False
    // once the queue overran.
    bool Pull(std::string *out, std::chrono::milliseconds wait);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    size_t limit_;
    bool overrun_ = false;
};

// Counts the open streams against a cap.
class StreamSlots {
public:
    explicit StreamSlots(int max) : max_(max) {}
    bool Take();
    void Give();
    int InUse() const { return used_.load(); }

private:
    int max_;
    std::atomic<int> used_{0};
};

// One turn of a live stream, never waiting: appends what is queued to `out`,
// or a comment line after `keepAlive` of silence (so that a vanished browser
// is noticed at the next write).  False when the stream ends: `stillAllowed`
// says the session is gone, or the queue overran.
bool StreamStep(LiveClient &client, std::string *out,
                const std::function<bool()> &stillAllowed,
                std::chrono::steady_clock::time_point *lastWrite,
                std::chrono::milliseconds keepAlive = std::chrono::milliseconds(10000));

}  // namespace console
