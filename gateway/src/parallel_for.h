// parallel_for.h -- run a loop's iterations on a few threads at once.
#ifndef QVPARKD_PARALLEL_FOR_H
#define QVPARKD_PARALLEL_FOR_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace qvgw {

// fn(i) for every i below n, on the calling thread and up to threads - 1
// more; fewer when there is little to do (a thread costs more than a
// few iterations). fn must not throw.
template <typename Fn>
void ParallelFor(std::size_t n, unsigned threads, std::size_t perThread, Fn fn)
{
    std::size_t want = perThread ? n / perThread : n;
    unsigned extra = static_cast<unsigned>(std::min<std::size_t>(want, threads));
    extra = extra > 1 ? extra - 1 : 0;
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(extra);
    for (unsigned t = 0; t < extra; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::exception &) {
            break;   // no thread to be had: the caller does the rest
        }
    }
    run();
    for (auto &h : helpers) h.join();
}

}  // namespace qvgw

#endif
