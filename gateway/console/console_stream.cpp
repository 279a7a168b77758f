/*
 * Turns events into Server-Sent Events text and passes them to open connections. Push queues on
 * the caller's thread, and StreamStep drains the queue through Pull; one mutex guards the queue
 * and the overrun mark. An overrun is final: later pushes are dropped and the stream ends.
 */
#include "console_stream.h"


namespace console {

void LiveClient::Push(const std::string &type, const nlohmann::json &data)
{
    // Invalid UTF-8 from a camera must not throw on a gateway thread.
    std::string text = "event: " + type + "\ndata: " +
                       data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n\n";
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (overrun_) return;
        if (queue_.size() >= limit_) {
            // The default limit of 1000 holds 1000 events; the next one discards them all.
            overrun_ = true;
            queue_.clear();
        } else {
            queue_.push_back(std::move(text));
        }
    }
    cv_.notify_one();
}

bool LiveClient::Pull(std::string *out, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [this] { return overrun_ || !queue_.empty(); });
    if (overrun_) return false;
    while (!queue_.empty()) {
        *out += queue_.front();
        queue_.pop_front();
    }
    return true;
}

bool StreamSlots::Take()
{
    int n = used_.load();
    while (n < max_)
        if (used_.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void StreamSlots::Give()
{
    used_.fetch_sub(1);
}

bool StreamStep(LiveClient &client, std::string *out,
                const std::function<bool()> &stillAllowed,
                std::chrono::steady_clock::time_point *lastWrite,
                std::chrono::milliseconds keepAlive)
{
    std::string chunk;
    if (!stillAllowed() || !client.Pull(&chunk, std::chrono::milliseconds(0))) return false;
    auto now = std::chrono::steady_clock::now();
    // Pull with no wait leaves chunk empty when nothing is queued.
    if (chunk.empty() && now - *lastWrite >= keepAlive) chunk = ": keep-alive\n\n";
    if (chunk.empty()) return true;
    *out += chunk;
    *lastWrite = now;
    return true;
}

}  // namespace console
