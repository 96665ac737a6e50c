/*
 * Turns process signals into reloads and a staged stop, all handled on one strand of the first
 * loop. SIGHUP rereads the settings and loads a new catalog on a separate thread, which posts its
 * result back to the strand, where Reloaded publishes it or keeps the old one. A first SIGTERM or
 * SIGINT closes the download listeners, asks every session to drain, and polls every tick until no
 * connection is left or the drain timeout forces an abort. A second stop signal aborts at once.
 * Finish cancels the signal wait, closes the admin listeners and stops the loops.
 */
#include "Controller.h"

#include <csignal>

#include "Notify.h"

namespace qpk::serve {

namespace {

// How often a stop looks whether the last connection has gone.
constexpr std::chrono::milliseconds kDrainTick{50};

// What the operator sees of a reload's settings that take effect only at the next start.
std::string StartOnlyChanges(const ServeConfig& started, const ServeConfig& next) {
    std::string changed;
    // Joins the names that differ with ", ": listen and threads changed gives "listen, threads".
    auto note = [&changed](bool differs, const char* name) {
        if (differs) changed += std::string(changed.empty() ? "" : ", ") + name;
    };
    note(started.listen != next.listen, "listen");
    note(started.admin != next.admin, "admin listener");
    note(started.threads != next.threads, "threads");
    note(started.timeout != next.timeout, "timeout");
    note(started.drainTimeout != next.drainTimeout, "drain timeout");
    return changed;
}

}  // namespace

// strand_ is declared before signals_ and timer_, so it exists when they are bound to it; signal
// handlers, Reloaded and Tick therefore never run at the same time.
Controller::Controller(Loops& loops, Shared& shared, const std::function<ServeConfig()>& reread)
    : loops_(loops), shared_(shared), reread_(reread), strand_(asio::make_strand(loops.First())),
      signals_(strand_, SIGTERM, SIGINT, SIGHUP), timer_(strand_) {}

// A joinable std::thread that is destroyed calls std::terminate, so the last reload thread is
// joined here.
Controller::~Controller() {
    if (reloader_.joinable()) reloader_.join();
}

// Wait must start only after the listeners are stored, since BeginDrain and Finish use them.
void Controller::Start(std::vector<Listener*> listeners, std::vector<Listener*> admins) {
    listeners_ = std::move(listeners);
    admins_ = std::move(admins);
    Wait();
}

void Controller::Wait() {
    // A cancelled wait from Finish arrives as an error and ends the chain without a new wait.
    signals_.async_wait([this](beast::error_code error, int number) {
        if (error) return;
        if (number == SIGHUP) {
            notify::ReloadRequested();
            Reload();
        }
        else if (!shared_.draining)
            BeginDrain(number);
        else
            StopNow(number);
        // Each signal is waited for anew, so a second stop signal reaches StopNow.
        if (!finished_) Wait();
    });
}

void Controller::Reload() {
    if (shared_.draining) {
        shared_.log.Warning("SIGHUP: not reloading while stopping");
        return;
    }
    // However many SIGHUPs arrive during a reload, they fold into one more reload.
    if (reloading_) {
        // One more reload once this one is done: it reads the files as they are then.
        again_ = true;
        return;
    }
    reloading_ = true;
    notify::ReloadStarted();
    // reloading_ is cleared only in Reloaded, after the previous thread posted its result, so this
    // join waits at most for that thread's last steps.
    if (reloader_.joinable()) reloader_.join();
    // Loading reads and hashes files: it runs beside the connections.
    reloader_ = std::thread([this] {
        const auto began = Clock::now();
        std::vector<std::string> report;
        std::string failure;
        std::shared_ptr<const Live> next;
        try {
            // reread_ and LoadCatalog may throw; the catch keeps the current Live in service.
            const ServeConfig config = reread_();
            const std::shared_ptr<const Live> current = shared_.Current();
            auto live = std::make_shared<Live>();
            // LoadCatalog appends lines to report, which Reloaded logs under the timing line.
            live->catalog = LoadCatalog(config.sources, current->catalog.get(), report);
            live->logs = config.logs;
            // The access log is opened anew, also when its path is the same
            // (a rotated log), after everything else was loaded.
            shared_.access.Open(config.logs.accessLog);
            const std::string startOnly = StartOnlyChanges(shared_.config, config);
            if (!startOnly.empty()) report.push_back(startOnly + ": changed, taken at the next start");
            // next stays null on any failure, which is how Reloaded tells failure from success.
            next = std::move(live);
        } catch (const std::exception& error) {
            failure = error.what();
            // The log is opened anew all the same, so that a rotated log
            // is let go whatever else failed.
            try {
                // The current Live's path is used here, since the new settings may be what failed.
                shared_.access.Open(shared_.Current()->logs.accessLog);
            } catch (const std::exception& reopen) {
                failure += std::string("; ") + reopen.what() + ": its lines go to the file as it was";
            }
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        // Everything is captured by value because the thread's locals end with it; Replace then
        // runs on the strand, not on this thread.
        asio::post(strand_, [this, next, failure, report, took] { Reloaded(next, failure, report, took); });
    });
}

void Controller::Reloaded(const std::shared_ptr<const Live>& next, const std::string& failure,
              const std::vector<std::string>& report, long long took) {
    // Cleared before the Reload below, or that call would only set again_ again.
    reloading_ = false;
    if (next) {
        shared_.Replace(next);
        shared_.metrics.Reloaded(true);
        shared_.log.Line("reloaded in " + std::to_string(took) + " ms" + (report.empty() ? ": nothing changed" : ""));
        for (const std::string& line : report) shared_.log.Line("  " + line);
        notify::ReloadEnded(true, "reloaded in " + std::to_string(took) + " ms");
    } else {
        shared_.metrics.Reloaded(false);
        shared_.log.Error("reload failed after " + std::to_string(took) + " ms, serving as before: " + failure);
        notify::ReloadEnded(false, "reload failed after " + std::to_string(took) + " ms, serving as before: " + failure);
    }
    // A stop that began during the reload drops the pending one.
    if (again_ && !shared_.draining) {
        again_ = false;
        Reload();
    }
}

void Controller::BeginDrain(int number) {
    // Sessions read draining: they close instead of waiting for another request, and their
    // responses say close.
    shared_.draining = true;
    // Only download listeners close now; the admin listeners stay open until Finish.
    for (Listener* listener : listeners_) listener->Close();
    const auto alive = shared_.registry.Alive();
    notify::Stopping("stopping: " + std::to_string(shared_.registry.Count()) + " connections draining");
    shared_.log.Line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping, " +
                     std::to_string(alive.size()) + " connections open; another signal stops at once");
    // Drain only cuts a session's wait for a request; a response under way still goes out.
    for (const auto& session : alive) session->Drain();
    drainEnd_ = Clock::now() + shared_.config.drainTimeout;
    Tick();
}

void Controller::StopNow(int number) {
    // aborted_ is shared with Tick, so connections are aborted once, by whichever comes first.
    if (aborted_) return;
    aborted_ = true;
    const auto alive = shared_.registry.Alive();
    shared_.log.Line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + " again: closing " +
                     std::to_string(alive.size()) + " connections now");
    for (const auto& session : alive) session->Abort();
}

void Controller::Tick() {
    // Count reaches zero only as sessions are destroyed and leave the registry.
    if (shared_.registry.Count() == 0) {
        Finish();
        return;
    }
    // After the abort the tick goes on until the aborted sessions are gone.
    if (!aborted_ && Clock::now() >= drainEnd_) {
        aborted_ = true;
        const auto alive = shared_.registry.Alive();
        shared_.log.Warning("the stop's time is up: closing " + std::to_string(alive.size()) + " connections");
        for (const auto& session : alive) session->Abort();
    }
    timer_.expires_after(kDrainTick);
    timer_.async_wait([this](beast::error_code) { Tick(); });
}

void Controller::Finish() {
    // With no connection open, BeginDrain reaches Finish inside the signal handler; finished_
    // keeps that handler from waiting again.
    finished_ = true;
    beast::error_code ignored;
    signals_.cancel(ignored);
    for (Listener* admin : admins_) admin->Close();
    // Admin connections still open are cut short with the rest of the loop.
    loops_.Stop();
}

}  // namespace qpk::serve
