#pragma once

// What the listeners, the connections and the controller of a running server
// share: the catalogue and settings a reload replaces, the logs, the metrics,
// the connections alive and the admin listener's spare descriptors.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Catalog.h"
#include "Config.h"
#include "Files.h"
#include "Http.h"
#include "Logs.h"
#include "Metrics.h"

namespace qpk::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Beast's view of a string as the standard one.
inline std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// A connection that a stop reaches.
class Connection {
public:
    virtual ~Connection() = default;
    // A stop has begun: an idle connection closes once its client took what
    // was sent, a busy one after its response.
    virtual void Drain() = 0;
    // The stop's time is up, or a second signal came: everything closes now.
    virtual void Abort() = 0;
};

// The connections alive, so that a stop can reach them.
class Registry {
public:
    std::uint64_t Add(std::weak_ptr<Connection> session) {
        const std::lock_guard<std::mutex> lock(mutex_);
        sessions_.emplace(next_, std::move(session));
        return next_++;
    }
    void Remove(std::uint64_t id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(id);
    }
    std::size_t Count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }
    std::vector<std::shared_ptr<Connection>> Alive() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Connection>> alive;
        for (const auto& [id, weak] : sessions_)
            if (auto session = weak.lock()) alive.push_back(std::move(session));
        return alive;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<Connection>> sessions_;
    std::uint64_t next_ = 0;
};

// Descriptors held in reserve for the admin listener, so that /healthz still
// answers (and says why) when the downloads have taken every other one.
class SpareDescriptors {
public:
    SpareDescriptors() { Refill(); }
    // Lets one go for an admin connection; false when none is left.
    bool Release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return false;
        spare_.pop_back();
        return true;
    }
    // Takes back what it let go, as far as descriptors are free.
    void Refill() {
        const std::lock_guard<std::mutex> lock(mutex_);
        while (spare_.size() < kSpare) {
            Descriptor fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd.Valid()) return;
            spare_.push_back(std::move(fd));
        }
    }

private:
    static constexpr std::size_t kSpare = 2;
    std::mutex mutex_;
    std::vector<Descriptor> spare_;
};

// What a reload replaces whole.
struct Live {
    std::shared_ptr<const Catalog> catalog;
    LogSettings logs;
};

// What every connection shares.
class Shared {
public:
    Shared(const ServeConfig& config, std::ostream& log) : config(config), log(log) {}

    std::shared_ptr<const Live> Current() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }
    void Replace(std::shared_ptr<const Live> live) {
        const std::lock_guard<std::mutex> lock(mutex_);
        live_ = std::move(live);
    }

    const ServeConfig& config;  // as started: listeners, threads, timeouts
    OperatorLog log;
    Metrics metrics;
    AccessLog access{log, [this](LogLoss reason) { metrics.AccessLogLost(reason); }};
    Registry registry;
    SpareDescriptors spare;
    std::atomic<bool> draining{false};
    std::atomic<int> paused{0};  // download listeners whose accepting is paused: out of descriptors

private:
    std::mutex mutex_;
    std::shared_ptr<const Live> live_;
};

}  // namespace qpk::serve
