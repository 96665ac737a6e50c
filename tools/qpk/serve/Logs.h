#pragma once

// What qpk serve tells its operator: timed lines of what it does, and the
// access log, one JSON line per response.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "Files.h"
#include "Journal.h"

namespace qpk::serve {

// A time as RFC 3339 in UTC with milliseconds: "2025-01-31T23:59:59.123Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

// Lines for the operator, each "TIME qpk serve: TEXT", whole from any thread.
// To the journal a line is "<PRIORITY>qpk serve: TEXT" (see Journal.h).
class OperatorLog {
public:
    explicit OperatorLog(std::ostream& out) : out_(out) {}
    void Line(const std::string& text) { Write(Priority::kInfo, text); }
    void Warning(const std::string& text) { Write(Priority::kWarning, text); }
    void Error(const std::string& text) { Write(Priority::kError, text); }
    void Write(Priority priority, const std::string& text);

private:
    std::ostream& out_;
    std::mutex mutex_;
};

// One response as the access log tells it. Members without a value are null.
struct AccessRecord {
    std::chrono::system_clock::time_point time;  // when the request head arrived
    std::string client;
    std::optional<std::string> method;
    std::optional<std::string> package;
    std::optional<std::string> kid;
    std::optional<std::uint64_t> paramsBytes;
    std::optional<std::string> paramsSha256;  // the first 16 hexadecimal digits
    std::optional<std::string> params;        // base64url, as in the link, with --log-params only
    std::optional<std::string> picture;
    std::optional<std::string> icon;
    int status = 0;
    std::optional<std::string> range;  // "FIRST-LAST" of a 206
    std::uint64_t bytes = 0;           // body bytes sent
    bool complete = false;             // the whole response went out
    double ms = 0;
};

// Why an access log line was lost.
enum class LogLoss {
    kQueueFull,  // the writer was that far behind: the line was dropped before it was queued
    kWrite,      // the write failed (a full file system, a closed pipe)
};

// The access log: a file opened for appending, or standard output. Lines are
// queued (at most kMaxQueued bytes) and written by a thread of the log's own,
// so that a log that blocks never holds up a response; each line is written
// whole or not at all, never glued to the next. The writer wakes once for the
// lines of up to kGather, not once a line, and hands them over in few writes:
// as many whole lines a write as a regular file takes, at most PIPE_BUF bytes
// a write elsewhere, where only that much is written in one piece. Lost lines
// are counted through lost and told on the operator's log once each time
// losses begin and once when they end.
class AccessLog {
public:
    static constexpr std::size_t kMaxQueued = 8 << 20;
    static constexpr std::chrono::milliseconds kGather{20};

    AccessLog(OperatorLog& log, std::function<void(LogLoss)> lost);
    // Writes what is queued, then stops the writer.
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens path ("-": standard output; "": no log); lines queued go to the
    // log open when they are written. Raises std::runtime_error when the file
    // cannot be opened (the log open stays).
    void Open(const std::string& path);
    // Queues one record as a JSON line, or drops and counts it when the queue is full.
    void Write(const AccessRecord& record);
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

private:
    struct Target;
    void Run();
    // Writes the lines of text from begin on (each ends with a newline)
    // whole, in order, in writes of at most most bytes unless a line is
    // longer. Returns where the lines written end: text's size, or where the
    // line begins that a write failed on (errno tells why). A line cut short
    // is taken back off a regular file, or ended elsewhere, so that the next
    // one stands alone.
    static std::size_t WriteLines(const Target& target, const std::string& text, std::size_t begin,
                                  std::size_t most);

    OperatorLog& log_;
    std::function<void(LogLoss)> lost_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string queue_;  // whole lines
    std::shared_ptr<const Target> target_;
    bool stop_ = false;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> overflowing_{false};  // lines are being dropped for a full queue
    std::thread writer_;
};

}  // namespace qpk::serve
