// qpk serve as systemd runs it: lines for the journal when standard error is
// the journal's stream, readiness and reloads told on NOTIFY_SOCKET, and the
// service's reload command (packaging/serve-reload), which waits for the
// server's answer in the runtime folder.
#include <sys/stat.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "ScopedEnvironment.h"
#include "ServeHarness.h"

namespace serve_test {
namespace {

using Json = nlohmann::ordered_json;

std::string Text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits until file holds text.
bool WaitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Text(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The device and inode of path as JOURNAL_STREAM names a stream.
std::string StreamOf(const fs::path& path) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A notification socket, as systemd binds it: datagrams, one message each.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        fs::remove(path);
        bound_ = bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool Bound() const { return bound_; }
    // The messages received until one holds text, or the time is up.
    std::vector<std::string> Until(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> messages;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready = {fd_.Get(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (got <= 0) continue;
            messages.emplace_back(buffer, static_cast<std::size_t>(got));
            if (messages.back().find(text) != std::string::npos) break;
        }
        return messages;
    }

private:
    fs::path path_;
    qpk::Descriptor fd_;
    bool bound_ = false;
};

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs command through the shell, its standard output and error together.
Outcome Capture(const std::string& command) {
    Outcome run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Service : public Serve {
protected:
    static fs::path Config(const std::string& name, const std::string& key) {
        const Json config = {{"listen", "127.0.0.1:0"},
                             {"hmacKeyFile", Path(key)},
                             {"packages", {{"setup", Path("signed.exe")}}},
                             {"maxAge", kMaxAge}};
        WriteText(folder / name, config.dump());
        return folder / name;
    }
};

// To the journal: each line starts with its priority and has no time of its
// own; a failed start and a refused reload are errors and say why.
TEST_F(Service, JournalLinesCarryTheirPriority) {
    const fs::path log = folder / "journal.log";
    WriteText(log, "");
    const ScopedEnvironment journal("JOURNAL_STREAM", StreamOf(log));
    const fs::path config = Config("journal.json", "key");
    {
        ServerProcess server({"--config", config.string()}, log, 1);
        ASSERT_TRUE(WaitFor(log, "listening on"));
        Config("journal.json", "missing-key");
        server.Signal(SIGHUP);
        ASSERT_TRUE(WaitFor(log, "reload failed"));
        server.Signal(SIGTERM);
        ASSERT_EQ(server.Wait(20s), 0);
    }
    std::istringstream lines(Text(log));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::string priority = line.find("reload failed") != std::string::npos ? "<3>" : "<6>";
        EXPECT_EQ(line.rfind(priority + "qpk serve: ", 0), 0u) << line;
    }
    EXPECT_GT(count, 3u);
    EXPECT_TRUE(WaitFor(log, "<3>qpk serve: reload failed after") &&
                WaitFor(log, Path("missing-key") + ": No such file or directory"))
        << Text(log);

    // A server that cannot start: one error line, with the reason.
    const int failed = std::system((std::string(QPK_TOOL) + " serve --config " + Quote(config) + " 2>>" + Quote(log)).c_str());
    EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 1);
    EXPECT_TRUE(WaitFor(log, "<3>qpk serve: cannot open " + Path("missing-key") + ": No such file or directory"))
        << Text(log);
    // Elsewhere, the lines are as they were: timed, without a priority.
    const Outcome plain = Capture(std::string(QPK_TOOL) + " serve --config " + Quote(folder / "nowhere.json"));
    EXPECT_EQ(plain.output, "qpk serve: cannot read the configuration " + Path("nowhere.json") +
                                ": No such file or directory\n");
}

// Readiness and reloads on NOTIFY_SOCKET, and the reload command's answer:
// 0 once a reload took the files, 1 with the server's reason when it refused
// them, while the server serves on.
TEST_F(Service, ReloadCommandWaitsForTheServersAnswer) {
    const fs::path runtime = folder / "run";
    fs::create_directories(runtime);
    NotifySocket notify(folder / "notify");
    ASSERT_TRUE(notify.Bound());
    const ScopedEnvironment socket("NOTIFY_SOCKET", (folder / "notify").string());
    const ScopedEnvironment directory("RUNTIME_DIRECTORY", runtime.string());
    const fs::path config = Config("notified.json", "key");
    ServerProcess server({"--config", config.string()}, folder / "notified.log", 1);
    const std::vector<std::string> started = notify.Until("READY=1");
    ASSERT_FALSE(started.empty());
    EXPECT_NE(started.back().find("READY=1"), std::string::npos);

    const std::string reload = std::string(QPK_SOURCE_DIR) + "/packaging/serve-reload " + std::to_string(server.Pid());
    const Outcome ok = Capture("RUNTIME_DIRECTORY=" + Quote(runtime) + " " + reload);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output.rfind("reloaded in ", 0), 0u) << ok.output;
    const std::vector<std::string> reloaded = notify.Until("STATUS=reloaded");
    ASSERT_GE(reloaded.size(), 2u);
    EXPECT_EQ(reloaded.front().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloaded.front();
    EXPECT_EQ(reloaded.back().rfind("READY=1\n", 0), 0u) << reloaded.back();

    Config("notified.json", "missing-key");
    const Outcome refused = Capture("RUNTIME_DIRECTORY=" + Quote(runtime) + " " + reload);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("serving as before: cannot open " + Path("missing-key") +
                                  ": No such file or directory"),
              std::string::npos)
        << refused.output;
    EXPECT_FALSE(notify.Until("STATUS=reload failed").empty());
    EXPECT_EQ(Get(server.Port(), Link().Target()).status, 200);

    // The files as they were: the next reload takes them again.
    Config("notified.json", "key");
    EXPECT_EQ(Capture("RUNTIME_DIRECTORY=" + Quote(runtime) + " " + reload).status, 0);
    server.Signal(SIGTERM);
    EXPECT_FALSE(notify.Until("STOPPING=1").empty());
    EXPECT_EQ(server.Wait(20s), 0);
}

}  // namespace
}  // namespace serve_test
