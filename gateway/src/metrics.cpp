// metrics.cpp -- see metrics.h.
#include "metrics.h"
#include "guard.h"
#include "spool.h"
#include "text_safe.h"

#include <algorithm>
#include <sstream>

namespace qvgw {
namespace {
// Counts what happens in the gateway and renders it as one Prometheus text page. Events arrive
// through small methods: the maps, the histogram and the list of known actions are guarded by mu_,
// while the plain counters are atomics and need no lock. Render joins these with values its caller
// passes in, the camera gauges and the spool counters. Label values are kept few, because every
// new value is a new series that lasts as long as the process.
std::string Label(const std::string &s) { return MetricLabel(s); }

// Cameras that come and go under new names (ID mode) must not grow the
// series without end: beyond this many, plates count under "%other" (a
// label no camera's name maps to).
constexpr size_t kCameraLabelsMax = 1024;
const char kOtherCamera[] = "%other";
}  // namespace

// One bucket more than there are bounds: 16 bounds give 17 buckets, the last for anything slower
// than 60 s. The bounds must stay ascending, as PublishAck stops at the first that fits and Render
// adds the buckets up in order. bounds_ is declared before buckets_ in the class, so its size is
// known here.
Metrics::Metrics()
    : bounds_{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60},
      buckets_(bounds_.size() + 1, 0) {}

void Metrics::Plate(const std::string &camera)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string label = MetricLabel(camera);
    // A label already in the map keeps its own count after the limit is reached; only new ones
    // fall to "%other". The map therefore ends at 1025 entries at most, 1024 names and the shared
    // one.
    if (!plates_.count(label) && plates_.size() >= kCameraLabelsMax) label = kOtherCamera;
    plates_[label]++;
}

void Metrics::SetKnownActions(std::vector<std::string> actions)
{
    std::lock_guard<std::mutex> lock(mu_);
    knownActions_ = std::move(actions);
}

void Metrics::DeadLettered(const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu_);
    dead_[reason]++;
}

void Metrics::ReplyUndelivered(const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu_);
    repliesLost_[reason]++;
}

// Counts by the pair of action and result code, so one action that ends with codes 0 and 1 makes
// two series.
void Metrics::CommandResult(const std::string &action, int code)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The action may be text taken from a request, so only names from SetKnownActions become
    // labels. "invalid" is let through without being in that list. Until the list is set,
    // everything else counts as "other".
    bool known = action == "invalid" ||
                 std::find(knownActions_.begin(), knownActions_.end(), action) != knownActions_.end();
    commands_[{known ? action : "other", code}]++;
}

void Metrics::PublishAck(std::int64_t latencyUs)
{
    // Counted before the latency test, so acked() also includes messages that are left out of the
    // histogram.
    acked_++;
    if (latencyUs <= 0) return;   // spooled by an earlier run
    double s = static_cast<double>(latencyUs) / 1e6;
    std::lock_guard<std::mutex> lock(mu_);
    // A bound belongs to its own bucket, as Prometheus's "le" demands. 3000 us is 0.003 s, which
    // passes 0.0005, 0.001 and 0.0025 and stops at 0.005, index 3. Above 60 s, i ends at
    // bounds_.size(), the extra bucket.
    size_t i = 0;
    while (i < bounds_.size() && s > bounds_[i]) ++i;
    buckets_[i]++;
    latencySum_ += s;
}

void Metrics::BrokerConnected(bool up)
{
    // Only a change from down to up counts as a connection, so repeated calls with the same state
    // do not inflate the total.
    if (up && !brokerUp_) brokerConnects_++;
    brokerUp_ = up;
}

void Metrics::BrokerRejected() { brokerRejected_++; }

// Builds the whole page as a string. The atomics are read one by one, so a page written while
// events arrive may mix values a moment apart.
std::string Metrics::Render(const std::vector<CameraGauge> &cameras, const SpoolCounters &spool)
{
    std::ostringstream o;
    int online = 0;
    for (auto &c : cameras) online += c.online ? 1 : 0;
    o << "# HELP qvparkd_cameras_online Cameras online now.\n# TYPE qvparkd_cameras_online gauge\n"
      << "qvparkd_cameras_online " << online << "\n";
    o << "# HELP qvparkd_camera_online 1 while the camera is online.\n# TYPE qvparkd_camera_online gauge\n";
    for (auto &c : cameras) o << "qvparkd_camera_online{camera=\"" << Label(c.name) << "\"} " << (c.online ? 1 : 0) << "\n";
    o << "# HELP qvparkd_camera_pieces_rerequested_total Picture pieces asked for again.\n"
         "# TYPE qvparkd_camera_pieces_rerequested_total counter\n";
    for (auto &c : cameras)
        o << "qvparkd_camera_pieces_rerequested_total{camera=\"" << Label(c.name) << "\"} " << c.piecesRerequested << "\n";
    o << "# HELP qvparkd_camera_bad_frames_total Frames refused (checksum, length, index).\n"
         "# TYPE qvparkd_camera_bad_frames_total counter\n";
    for (auto &c : cameras)
        o << "qvparkd_camera_bad_frames_total{camera=\"" << Label(c.name) << "\"} " << c.badFrames << "\n";
    // Taken only now, since the camera series above use nothing but the arguments. It is held to
    // the end, so the maps and the histogram cannot change while they are written out.
    std::lock_guard<std::mutex> lock(mu_);
    o << "# HELP qvparkd_plates_total Plate results received.\n# TYPE qvparkd_plates_total counter\n";
    // The keys went through MetricLabel in Plate already, so they are written as they are; a
    // second pass could alter them.
    for (auto &p : plates_) o << "qvparkd_plates_total{camera=\"" << p.first << "\"} " << p.second << "\n";
    o << "# HELP qvparkd_commands_total Commands by action (\"other\": not an action of the gateway) and result code "
         "(1: refused by the gateway).\n"
         "# TYPE qvparkd_commands_total counter\n";
    // Here the keys are the raw strings, so the action is made into a label on the way out.
    for (auto &c : commands_)
        o << "qvparkd_commands_total{action=\"" << Label(c.first.first) << "\",code=\"" << c.first.second << "\"} "
          << c.second << "\n";
    o << "# HELP qvparkd_commands_waiting Commands received and not yet handled.\n"
         "# TYPE qvparkd_commands_waiting gauge\nqvparkd_commands_waiting " << commandsWaiting_ << "\n";
    o << "# HELP qvparkd_commands_timed_out_total Commands answered with a time-out, not run.\n"
         "# TYPE qvparkd_commands_timed_out_total counter\nqvparkd_commands_timed_out_total " << commandsTimedOut_ << "\n";
    o << "# HELP qvparkd_plates_spooled_total Plate events written to the spool.\n"
         "# TYPE qvparkd_plates_spooled_total counter\nqvparkd_plates_spooled_total " << platesSpooled_ << "\n";
    o << "# HELP qvparkd_spool_messages Messages waiting for the broker's acknowledgement.\n"
         "# TYPE qvparkd_spool_messages gauge\nqvparkd_spool_messages " << spool.depth << "\n";
    o << "# HELP qvparkd_spool_bytes Bytes of messages and pictures in the spool.\n"
         "# TYPE qvparkd_spool_bytes gauge\nqvparkd_spool_bytes " << spool.bytes << "\n";
    o << "# HELP qvparkd_spool_pictures Pictures kept.\n# TYPE qvparkd_spool_pictures gauge\n"
         "qvparkd_spool_pictures " << spool.pictures << "\n";
    o << "# HELP qvparkd_spool_dropped_total Pictures and messages lost unpublished: not written, or removed for room.\n"
         "# TYPE qvparkd_spool_dropped_total counter\n"
         "qvparkd_spool_dropped_total{kind=\"picture\"} " << spool.droppedPictures << "\n"
         "qvparkd_spool_dropped_total{kind=\"message\"} " << spool.droppedMessages << "\n";
    o << "# HELP qvparkd_spool_write_errors_total Batches the disk refused.\n"
         "# TYPE qvparkd_spool_write_errors_total counter\nqvparkd_spool_write_errors_total " << spool.writeErrors << "\n";
    o << "# HELP qvparkd_dead_letter_messages Messages set aside in the spool's dead/ (never published).\n"
         "# TYPE qvparkd_dead_letter_messages gauge\nqvparkd_dead_letter_messages " << spool.dead << "\n";
    o << "# HELP qvparkd_dead_letter_total Messages set aside since the start, by reason.\n"
         "# TYPE qvparkd_dead_letter_total counter\n";
    for (auto &d : dead_) o << "qvparkd_dead_letter_total{reason=\"" << Label(d.first) << "\"} " << d.second << "\n";
    o << "# HELP qvparkd_replies_undelivered_total Command replies not sent (no connection, bad response topic).\n"
         "# TYPE qvparkd_replies_undelivered_total counter\n";
    for (auto &d : repliesLost_)
        o << "qvparkd_replies_undelivered_total{reason=\"" << Label(d.first) << "\"} " << d.second << "\n";
    o << "# HELP qvparkd_callback_errors_total Events a callback could not handle (logged).\n"
         "# TYPE qvparkd_callback_errors_total counter\nqvparkd_callback_errors_total " << CallbackFailures() << "\n";
    o << "# HELP qvparkd_broker_connected 1 while connected to the broker.\n# TYPE qvparkd_broker_connected gauge\n"
         "qvparkd_broker_connected " << (brokerUp_ ? 1 : 0) << "\n";
    o << "# HELP qvparkd_broker_connects_total Successful broker connections.\n"
         "# TYPE qvparkd_broker_connects_total counter\nqvparkd_broker_connects_total " << brokerConnects_ << "\n";
    o << "# HELP qvparkd_broker_rejected_total Messages the broker refused.\n"
         "# TYPE qvparkd_broker_rejected_total counter\nqvparkd_broker_rejected_total " << brokerRejected_ << "\n";
    o << "# HELP qvparkd_publish_latency_seconds From spool write to broker acknowledgement.\n"
         "# TYPE qvparkd_publish_latency_seconds histogram\n";
    // The buckets hold separate counts, but the format wants running totals. Counts of 2, 0 and 5
    // in the first three are written as 2, 2 and 7.
    std::uint64_t cum = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
        cum += buckets_[i];
        o << "qvparkd_publish_latency_seconds_bucket{le=\"" << bounds_[i] << "\"} " << cum << "\n";
    }
    // Adding the overflow bucket makes cum the number of all observations, which is why "+Inf" and
    // _count below print the same value, as the format requires.
    cum += buckets_.back();
    o << "qvparkd_publish_latency_seconds_bucket{le=\"+Inf\"} " << cum << "\n"
      << "qvparkd_publish_latency_seconds_sum " << latencySum_ << "\n"
      << "qvparkd_publish_latency_seconds_count " << cum << "\n";
    return o.str();
}

}  // namespace qvgw
