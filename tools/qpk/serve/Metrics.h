#pragma once

// qpk serve's metrics, named qpk_serve_*, kept in a prometheus-cpp registry
// and written out in the Prometheus text format.

#include <cstdint>
#include <memory>
#include <string>

#include "Logs.h"

namespace qpk::serve {

// Why a response was cut before its last byte.
enum class DropReason { kTimeout, kPeer, kChanged, kStop };

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A response of status was begun.
    void Response(int status);
    // bytes went out on a download connection.
    void Sent(std::uint64_t bytes);
    void ConnectionOpened();
    void ConnectionClosed();
    // A response with a body began going out, and ended (finished or cut).
    void DownloadStarted();
    void DownloadEnded();
    void Dropped(DropReason reason);
    void Reloaded(bool succeeded);
    // A listener paused accepting for want of descriptors (true), or accepts again.
    void AcceptPaused(bool paused);
    // An access log line was lost.
    void AccessLogLost(LogLoss reason);
    // How long planning a response took.
    void Planned(double seconds);

    // Every metric in the Prometheus text format.
    std::string Text() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qpk::serve
