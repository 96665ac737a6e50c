/*
 * Keeps qpk serve's Prometheus series in one registry inside a State that Metrics owns through a
 * unique_ptr. Each Metrics method updates one series, and Text serializes the whole registry in
 * Prometheus' text format. Counters by status code are added on first use and cached in an array
 * indexed by the code, so later responses with that code cost one atomic load. The constructor
 * adds the codes in kStatuses at once, so they read zero before any request arrives.
 */
#include "Metrics.h"

#include <array>
#include <atomic>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace qpk::serve {

namespace {

// The statuses the server answers with, counted from zero so that every
// series exists from the start.
constexpr int kStatuses[] = {200, 206, 304, 400, 403, 404, 405, 412, 413, 416, 431, 500, 503};

}  // namespace

// Members are built in declaration order: registry comes first because every initializer below
// registers a family into it.
struct Metrics::State {
    // The series of a status code, made on first use.
    prometheus::Counter& ForStatus(int status);

    prometheus::Registry registry;
    // A family with no series yet; ForStatus adds one per code.
    prometheus::Family<prometheus::Counter>& requests = prometheus::BuildCounter()
                                                            .Name("qpk_serve_requests_total")
                                                            .Help("Responses begun, by status code.")
                                                            .Register(registry);
    // One slot per code 0–599, null until ForStatus fills it. The slots are atomic so any thread
    // can read a filled one without the lock.
    std::array<std::atomic<prometheus::Counter*>, 600> byStatus{};
    // Serializes first-use additions to requests.
    std::mutex addMutex;
    // Add({}) gives the family's single unlabelled series.
    prometheus::Counter& sent = prometheus::BuildCounter()
                                    .Name("qpk_serve_sent_bytes_total")
                                    .Help("Bytes sent to download clients, response headers included.")
                                    .Register(registry)
                                    .Add({});
    // Goes up and down in pairs, so it is right only while every ConnectionOpened is matched by
    // one ConnectionClosed, and likewise for inFlight with DownloadStarted and DownloadEnded.
    prometheus::Gauge& connections = prometheus::BuildGauge()
                                         .Name("qpk_serve_connections_open")
                                         .Help("Download connections open.")
                                         .Register(registry)
                                         .Add({});
    prometheus::Gauge& inFlight = prometheus::BuildGauge()
                                      .Name("qpk_serve_downloads_in_flight")
                                      .Help("Responses whose body is going out.")
                                      .Register(registry)
                                      .Add({});
    prometheus::Family<prometheus::Counter>& dropped =
        prometheus::BuildCounter()
            .Name("qpk_serve_downloads_dropped_total")
            .Help("Responses cut before their last byte, by reason: timeout (no progress within the timeout), "
                  "peer (the client went away), changed (the package file changed under the server), stop "
                  "(the stop's time was up).")
            .Register(registry);
    // Dropped indexes this array by DropReason's value, so the order here must follow that enum's
    // order.
    std::array<prometheus::Counter*, 4> droppedBy{&dropped.Add({{"reason", "timeout"}}),
                                                  &dropped.Add({{"reason", "peer"}}),
                                                  &dropped.Add({{"reason", "changed"}}),
                                                  &dropped.Add({{"reason", "stop"}})};
    prometheus::Family<prometheus::Counter>& reloads = prometheus::BuildCounter()
                                                           .Name("qpk_serve_reloads_total")
                                                           .Help("Reloads of the configuration, by result.")
                                                           .Register(registry);
    // Reloaded picks one of these two series.
    prometheus::Counter& reloadsOk = reloads.Add({{"result", "success"}});
    prometheus::Counter& reloadsFailed = reloads.Add({{"result", "failure"}});
    // A gauge of listeners paused now, while acceptPauses counts every pause that began.
    prometheus::Gauge& listenersPaused = prometheus::BuildGauge()
                                             .Name("qpk_serve_listeners_paused")
                                             .Help("Listeners whose accepting is paused: out of file descriptors.")
                                             .Register(registry)
                                             .Add({});
    prometheus::Counter& acceptPauses = prometheus::BuildCounter()
                                            .Name("qpk_serve_accept_pauses_total")
                                            .Help("Times a listener paused accepting: out of file descriptors.")
                                            .Register(registry)
                                            .Add({});
    prometheus::Family<prometheus::Counter>& logLost =
        prometheus::BuildCounter()
            .Name("qpk_serve_access_log_lost_total")
            .Help("Access log lines lost, by reason: queue (the log was too far behind), write (the write failed).")
            .Register(registry);
    // Indexed by LogLoss: kQueueFull (0) is "queue" and kWrite (1) is "write".
    std::array<prometheus::Counter*, 2> logLostBy{&logLost.Add({{"reason", "queue"}}), &logLost.Add({{"reason", "write"}})};
    // Bounds run from 10 µs to 100 ms, each about three times the last. A planning time above 0.1
    // s is counted only in the +Inf bucket.
    prometheus::Histogram& planning =
        prometheus::BuildHistogram()
            .Name("qpk_serve_request_planning_seconds")
            .Help("Time from a request head to its response planned: link, signature, stamp layout.")
            .Register(registry)
            .Add({}, prometheus::Histogram::BucketBoundaries{0.00001, 0.00003, 0.0001, 0.0003, 0.001, 0.003, 0.01,
                                                              0.03, 0.1});
};

// Takes no bounds check: the caller keeps status within 0–599. Two threads that miss at once both
// take the lock in turn and get the same series back from Add.
prometheus::Counter& Metrics::State::ForStatus(int status) {
    std::atomic<prometheus::Counter*>& slot = byStatus[static_cast<std::size_t>(status)];
    // Acquire pairs with the release below, so a counter read here is fully made.
    prometheus::Counter* counter = slot.load(std::memory_order_acquire);
    if (counter != nullptr) return *counter;
    const std::lock_guard<std::mutex> lock(addMutex);
    // The family gives the same series for the same labels.
    counter = &requests.Add({{"code", std::to_string(status)}});
    slot.store(counter, std::memory_order_release);
    return *counter;
}

// The series for every code in kStatuses exist before any response.
Metrics::Metrics() : state_(std::make_unique<State>()) {
    for (int status : kStatuses) state_->ForStatus(status);
}

Metrics::~Metrics() = default;

void Metrics::Response(int status) {
    // Codes outside 100–599 are not counted, which also keeps the index within byStatus.
    if (status >= 100 && status < 600) state_->ForStatus(status).Increment();
}

// Counters hold doubles, so very large byte totals lose precision in their lowest digits.
void Metrics::Sent(std::uint64_t bytes) { state_->sent.Increment(static_cast<double>(bytes)); }
void Metrics::ConnectionOpened() { state_->connections.Increment(); }
void Metrics::ConnectionClosed() { state_->connections.Decrement(); }
void Metrics::DownloadStarted() { state_->inFlight.Increment(); }
void Metrics::DownloadEnded() { state_->inFlight.Decrement(); }
void Metrics::Dropped(DropReason reason) { state_->droppedBy[static_cast<std::size_t>(reason)]->Increment(); }
void Metrics::Reloaded(bool succeeded) { (succeeded ? state_->reloadsOk : state_->reloadsFailed).Increment(); }
// A pause raises both series; a resume lowers only the gauge, because the counter keeps the total
// of pauses.
void Metrics::AcceptPaused(bool paused) {
    if (paused) {
        state_->acceptPauses.Increment();
        state_->listenersPaused.Increment();
    } else {
        state_->listenersPaused.Decrement();
    }
}
void Metrics::AccessLogLost(LogLoss reason) { state_->logLostBy[static_cast<std::size_t>(reason)]->Increment(); }
void Metrics::Planned(double seconds) { state_->planning.Observe(seconds); }

// Collect takes a snapshot of every family, one line per series in the output.
std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(state_->registry.Collect()); }

}  // namespace qpk::serve
