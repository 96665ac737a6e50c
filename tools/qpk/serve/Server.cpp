#include "Server.h"

#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "Controller.h"
#include "Journal.h"
#include "Listeners.h"
#include "Notify.h"
#include "ServerState.h"

namespace qpk::serve {

namespace {

// Thousands of connections need as many descriptors: take what the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void RunServer(const ServeConfig& config, const std::function<ServeConfig()>& reread, std::ostream& out,
               std::ostream& log) {
    // A client that goes away makes a write fail with EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor does a log file that reached the file size limit: its write fails.
    std::signal(SIGXFSZ, SIG_IGN);
    RaiseDescriptorLimit();
    Shared shared(config, log);
    // Declared after what their handlers use, so that they go first.
    Loops loops(config.threads);
    // Signals are taken from here on: one that comes while the files load is
    // handled once the server runs.
    Controller controller(loops, shared, reread);

    const auto began = Clock::now();
    std::vector<std::string> report;
    {
        // The shared slot is the catalogue's one owner besides the downloads
        // under way: a reload that replaces it frees it with the last of them.
        auto live = std::make_shared<Live>();
        live->catalog = LoadCatalog(config.sources, nullptr, report);
        live->logs = config.logs;
        shared.Replace(std::move(live));
    }
    shared.access.Open(config.logs.accessLog);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    shared.log.Line("loaded in " + std::to_string(took) + " ms" + (config.file ? " from " + *config.file : ""));
    for (const std::string& line : report) shared.log.Line("  " + line);

    std::vector<std::unique_ptr<Listener>> listeners;
    for (const Endpoint& endpoint : config.listen)
        listeners.push_back(std::make_unique<Listener>(loops, shared, endpoint, false));
    std::unique_ptr<Listener> admin;
    if (config.admin) admin = std::make_unique<Listener>(loops, shared, *config.admin, true);

    std::vector<Listener*> downloads;
    for (const auto& listener : listeners) {
        downloads.push_back(listener.get());
        listener->Start();
    }
    std::vector<Listener*> admins;
    if (admin) {
        admins.push_back(admin.get());
        admin->Start();
    }
    controller.Start(downloads, admins);
    for (const auto& listener : listeners) {
        if (!ToJournal(out)) out << "qpk serve: listening on " << listener->Address() << std::endl;
        shared.log.Line("listening on " + listener->Address());
    }
    if (admin) {
        if (!ToJournal(out)) out << "qpk serve: admin listening on " << admin->Address() << std::endl;
        shared.log.Line("admin listening on " + admin->Address() + ": /healthz, /metrics");
    }

    notify::Ready("serving on " + std::to_string(listeners.size()) + " listeners");
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.Size(); ++i) threads.emplace_back([&loops, &shared, i] { loops.Run(i, shared.log); });
    loops.Run(0, shared.log);
    for (std::thread& thread : threads) thread.join();
    shared.log.Line("stopped");
}

}  // namespace qpk::serve
