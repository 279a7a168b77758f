// batch_queue.h -- the queue between the library's callbacks and the writer
// thread, bounded by bytes.  A producer that may wait waits while it is
// full, so that a writer slower than the cameras holds the cameras' links
// back (they keep their results and send them later) instead of the
// process growing.  Bytes stay counted until the writer is through with
// them, so the bound covers the batch being written too.
#ifndef QVPARKD_BATCH_QUEUE_H
#define QVPARKD_BATCH_QUEUE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace qvgw {

struct BatchQueueStats {
    std::uint64_t bytes = 0;        // queued or being written
    std::uint64_t maxBytes = 0;
    std::uint64_t peakBytes = 0;
    std::uint64_t waits = 0;        // pushes that found it full
    double waitedSeconds = 0;
    std::uint64_t waiting = 0;      // producers waiting now
};

template <class T>
class BatchQueue {
public:
    explicit BatchQueue(std::uint64_t maxBytes) : max_(maxBytes) {}

    void SetMaxBytes(std::uint64_t maxBytes)
    {
        std::lock_guard<std::mutex> lock(mu_);
        max_ = maxBytes;
        space_.notify_all();
    }

    // mayWait: wait while the queue holds something and this would take it
    // over the bound (a batch larger than the bound goes in alone).  Without
    // it, or once released, the item goes in at once, over the bound if
    // need be.
    void Push(T item, std::uint64_t bytes, bool mayWait)
    {
        std::unique_lock<std::mutex> lock(mu_);
        auto room = [&] { return released_ || held_ == 0 || held_ + bytes <= max_; };
        if (mayWait && !room()) {
            ++waits_;
            ++waiting_;
            auto t0 = std::chrono::steady_clock::now();
            space_.wait(lock, room);
            waited_ += std::chrono::steady_clock::now() - t0;
            --waiting_;
        }
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        items_.emplace_back(std::move(item), bytes);
        ready_.notify_one();
    }

    // Writer: moves everything queued into *out, its bytes added to *bytes;
    // waits for something up to `wait` (negative: without end).  False once
    // closed and empty.
    bool TakeAll(std::deque<T> *out, std::uint64_t *bytes, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(mu_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (wait.count() < 0) ready_.wait(lock, ready);
        else ready_.wait_for(lock, wait, ready);
        if (items_.empty() && closed_) return false;
        for (auto &i : items_) {
            out->push_back(std::move(i.first));
            *bytes += i.second;
        }
        items_.clear();
        return true;
    }

    // Writer: through with bytes of what it took; room for the producers.
    void Done(std::uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ -= std::min(bytes, held_);
        space_.notify_all();
    }

    // From now on nobody waits: the waiting producers go in over the bound
    // (a stop must not wait for the writer to make room).
    void Release()
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        space_.notify_all();
    }

    // Released, and the writer ends once it has taken everything.
    void Close()
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = closed_ = true;
        space_.notify_all();
        ready_.notify_all();
    }

    BatchQueueStats Stats()
    {
        std::lock_guard<std::mutex> lock(mu_);
        BatchQueueStats s;
        s.bytes = held_;
        s.maxBytes = max_;
        s.peakBytes = peak_;
        s.waits = waits_;
        s.waitedSeconds = std::chrono::duration<double>(waited_).count();
        s.waiting = waiting_;
        return s;
    }

private:
    std::mutex mu_;
    std::condition_variable space_, ready_;
    std::deque<std::pair<T, std::uint64_t>> items_;
    std::uint64_t max_;
    std::uint64_t held_ = 0, peak_ = 0, waits_ = 0, waiting_ = 0;
    std::chrono::steady_clock::duration waited_{0};
    bool released_ = false, closed_ = false;
};

}  // namespace qvgw

#endif
