// side_thread.h -- one long-lived thread that runs a task while its owner
// does something else, then is waited for.  Long-lived, not one per task:
// each new thread that allocates takes a malloc arena, and memory with it.
#ifndef QVPARKD_SIDE_THREAD_H
#define QVPARKD_SIDE_THREAD_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace qvgw {

class SideThread {
public:
    explicit SideThread(std::string name) : name_(std::move(name)) {}
    ~SideThread()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    SideThread(const SideThread &) = delete;
    SideThread &operator=(const SideThread &) = delete;

    // Starts task (one at a time; the last must have been waited for).
    // False when no thread can be had: the caller runs it itself.
    bool Start(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { Loop(); });
            } catch (const std::exception &) {
                return false;
            }
        }
        task_ = std::move(task);
        busy_ = true;
        cv_.notify_all();
        return true;
    }
    // Until the started task has returned.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
    }

private:
    void Loop()
    {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || busy_; });
            if (!busy_) return;
            std::function<void()> task = std::move(task_);
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace qvgw

#endif
