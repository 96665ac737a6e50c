#pragma once

// What qpk serve tells its operator: timed lines of what it does, and the
// access log, one JSON line per response.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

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

// The access log: a file opened for appending, or standard output. Each
// record is one line written with one write, so lines of several threads
// never mix.
class AccessLog {
public:
    // Opens path ("-": standard output; "": no log). Raises
    // std::runtime_error when the file cannot be opened.
    void Open(const std::string& path);
    // Writes one record as a JSON line; a failed write is dropped.
    void Write(const AccessRecord& record);
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    Descriptor file_;
    std::atomic<bool> enabled_{false};
    bool standardOutput_ = false;
};

}  // namespace qpk::serve
