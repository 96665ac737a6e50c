/*
 * Tells systemd through sd_notify where the server stands, and keeps a reload file of counters
 * beside it. ReloadRequested counts a SIGHUP and marks the file running, ReloadStarted records
 * that count as the one the reload covers, and ReloadEnded moves it into done and writes the
 * outcome; all three share one ReloadState under its mutex. A SIGHUP after ReloadStarted stays
 * above done: with two SIGHUPs, a start and then a third, the end writes "3 2", so a waiting
 * reload command sees one still pending.
 */
#include "Notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <systemd/sd-daemon.h>

namespace qpk::serve::notify {

namespace {

// received counts SIGHUPs, covered is received as it stood when the latest reload began, and done
// is covered as it stood when the last reload ended; each is read and written only under mutex.
struct ReloadState {
    std::mutex mutex;
    std::uint64_t received = 0;
    std::uint64_t covered = 0;  // of the reload running or begun last
    std::uint64_t done = 0;
};

// A function-local static: one state for the whole process, built on first use.
ReloadState& State() {
    static ReloadState state;
    return state;
}

// A status text on one line: the protocol and the reload file are line based.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

void Send(const std::string& message) { sd_notify(0, message.c_str()); }

// Replaces the reload file whole (written beside it, then renamed), so that
// the reload command never reads half of it. A failure leaves it as it was.
void WriteReloadFile(const std::string& text) {
    // Without RUNTIME_DIRECTORY no file is kept, and the counters still move.
    const char* folder = std::getenv("RUNTIME_DIRECTORY");
    if (folder == nullptr || *folder == '\0') return;
    const std::string path = std::string(folder) + "/reload";
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool whole = true;
    // A write may take less than asked, so the loop goes on from done; a write of zero or an error
    // marks the copy partial.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0) {
            whole = false;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    if (close(fd) != 0) whole = false;
    // Removing a partial or unrenamed copy leaves the previous file as the reload command last saw
    // it.
    if (!whole || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

std::string Counts(const ReloadState& state) {
    return std::to_string(state.received) + " " + std::to_string(state.done) + "\n";
}

}  // namespace

void Ready(const std::string& status) { Send("READY=1\nSTATUS=" + OneLine(status)); }

void ReloadRequested() {
    timespec now = {};
    // Monotonic microseconds: for example 5 s and 2500000 ns give 5002500.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t usec =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading");
    ReloadState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    ++state.received;
    WriteReloadFile(Counts(state) + "running\n");
}

void ReloadStarted() {
    ReloadState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.covered = state.received;
}

void ReloadEnded(bool ok, const std::string& text) {
    Send("READY=1\nSTATUS=" + OneLine(text));
    ReloadState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // done takes covered, not received, so SIGHUPs that came during this reload stay counted as
    // unanswered.
    state.done = state.covered;
    WriteReloadFile(Counts(state) + (ok ? "ok " : "failed ") + OneLine(text) + "\n");
}

void Stopping(const std::string& status) { Send("STOPPING=1\nSTATUS=" + OneLine(status)); }

}  // namespace qpk::serve::notify
