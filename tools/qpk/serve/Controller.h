#pragma once

// What runs the server as a whole: signals, reloads and the orderly stop.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Listeners.h"

namespace qpk::serve {

// Signals: SIGHUP reloads, SIGTERM and SIGINT stop. Its handlers run on one strand.
class Controller {
public:
    Controller(Loops& loops, Shared& shared, const std::function<ServeConfig()>& reread);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void Start(std::vector<Listener*> listeners, std::vector<Listener*> admins);

private:
    void Wait();

    void Reload();

    void Reloaded(const std::shared_ptr<const Live>& next, const std::string& failure,
                  const std::vector<std::string>& report, long long took);

    void BeginDrain(int number);

    void StopNow(int number);

    void Tick();

    void Finish();

    Loops& loops_;
    Shared& shared_;
    const std::function<ServeConfig()>& reread_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::signal_set signals_;
    asio::steady_timer timer_;
    std::vector<Listener*> listeners_;
    std::vector<Listener*> admins_;
    std::thread reloader_;
    bool reloading_ = false;
    bool again_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    Clock::time_point drainEnd_;
};

}  // namespace qpk::serve
