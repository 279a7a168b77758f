// metrics.h -- counters of the gateway, rendered in the Prometheus text format.
#ifndef QVPARKD_METRICS_H
#define QVPARKD_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvgw {

struct SpoolCounters;

class Metrics {
public:
    Metrics();
    void Plate(const std::string &camera);
    // code: library result, or 1 for a refused request.  Actions outside
    // knownActions (set once) are counted under "other".
    void CommandResult(const std::string &action, int code);
    void SetKnownActions(std::vector<std::string> actions);
    void DeadLettered(const std::string &reason);              // reason: a bounded label
    void ReplyUndelivered(const std::string &reason);          // reason: a bounded label
    void PublishAck(std::int64_t latencyUs);                    // spooled -> acknowledged
    void BrokerConnected(bool up);
    void BrokerRejected();
    void PlatesSpooled(std::uint64_t n) { platesSpooled_ += n; }
    // Commands received and not yet handled; those answered with a time-out.
    void CommandsWaiting(int delta) { commandsWaiting_ += delta; }
    void CommandTimedOut() { commandsTimedOut_++; }

    // Values read at render time.
    struct CameraGauge {
        std::string name;
        bool online;
        std::uint64_t piecesRerequested;
        std::uint64_t badFrames;
    };
    std::string Render(const std::vector<CameraGauge> &cameras, const SpoolCounters &spool);

    bool brokerUp() const { return brokerUp_; }
    std::uint64_t acked() const { return acked_; }

private:
    std::mutex mu_;
    std::map<std::string, std::uint64_t> plates_;
    std::vector<std::string> knownActions_;
    std::map<std::string, std::uint64_t> dead_;
    std::map<std::string, std::uint64_t> repliesLost_;
    std::map<std::pair<std::string, int>, std::uint64_t> commands_;
    std::vector<double> bounds_;              // seconds
    std::vector<std::uint64_t> buckets_;
    double latencySum_ = 0;
    std::atomic<std::uint64_t> acked_{0};
    std::atomic<bool> brokerUp_{false};
    std::atomic<std::uint64_t> brokerConnects_{0};
    std::atomic<std::uint64_t> brokerRejected_{0};
    std::atomic<std::uint64_t> platesSpooled_{0};
    std::atomic<std::int64_t> commandsWaiting_{0};
    std::atomic<std::uint64_t> commandsTimedOut_{0};
};

}  // namespace qvgw

#endif
