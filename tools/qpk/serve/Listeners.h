#pragma once

// The event loops and the listeners that accept connections for them.

#include <memory>
#include <string>
#include <vector>

#include "ServerState.h"

namespace qpk::serve {

// One event loop a thread; each connection stays on the loop it was given,
// so that its socket is handled on one core and the loops share no lock.
class Loops {
public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(loops_.back()->get_executor());
            // A timer makes the loop open its descriptors now, not at its
            // first connection.
            timers_.emplace_back(*loops_.back());
        }
    }
    asio::io_context& First() { return *loops_.front(); }
    // The loop for the next connection, in turn.
    asio::io_context& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
    // Runs loop i on the calling thread until Stop.
    void Run(std::size_t i, OperatorLog& log) {
        for (;;) {
            try {
                loops_[i]->run();
                return;
            } catch (const std::exception& failure) {
                log.Warning(std::string("a connection failed: ") + failure.what());
            }
        }
    }
    void Stop() {
        for (auto& loop : loops_) loop->stop();
    }
    std::size_t Size() const { return loops_.size(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<asio::steady_timer> timers_;
    std::atomic<std::size_t> next_{0};
};

// Accepts connections on one address. Its handlers run on one strand.
class Listener {
public:
    Listener(Loops& loops, Shared& shared, const Endpoint& endpoint, bool admin);

    const std::string& Address() const { return address_; }

    void Start();

    // Stops accepting; new connections are refused.
    void Close();

private:
    void Accept();

    static bool OutOfDescriptors(const beast::error_code& error);

    // Whether a client waits to be accepted; asks for no descriptor.
    bool Waiting();

    // What one accept gave: a connection to start, or no descriptor for it.
    // The kernel looks for a free descriptor before it looks for a waiting
    // client, so the accept after the one that took the last descriptor fails
    // so with nobody waiting: that refuses no one, and is no pause.
    void Accepted(const beast::error_code& error, tcp::socket socket);

    // Out of descriptors a while ago: takes a waiting client without waiting
    // for one, or learns that none waits and a descriptor is free again.
    void Retry();

    // Accepting pauses: said once, counted, and /healthz tells while it lasts.
    void Pause(const beast::error_code& error);
    void Resume();

    Loops& loops_;
    Shared& shared_;
    bool admin_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    std::string address_;
    bool closed_ = false;
    bool paused_ = false;
    Clock::time_point pausedAt_;
};

}  // namespace qpk::serve
