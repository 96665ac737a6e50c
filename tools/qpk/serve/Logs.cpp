#include "Logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qpk::serve {

std::string Rfc3339(std::chrono::system_clock::time_point time) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(since / 1000);
    std::tm parts = {};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(since % 1000));
    return text;
}

void OperatorLog::Write(Priority priority, const std::string& text) {
    // The journal times each line itself.
    const std::string line = (ToJournal(out_) ? PriorityPrefix(out_, priority)
                                              : Rfc3339(std::chrono::system_clock::now()) + " ") +
                             "qpk serve: " + text + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << std::flush;
}

void AccessLog::Open(const std::string& path) {
    Descriptor file;
    const bool standardOutput = path == "-";
    if (!path.empty() && !standardOutput) {
        file = Descriptor(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
        if (!file.Valid()) throw SystemFailure("cannot open the access log", path);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
    standardOutput_ = standardOutput;
    enabled_.store(!path.empty(), std::memory_order_relaxed);
}

void AccessLog::Write(const AccessRecord& record) {
    if (!Enabled()) return;
    auto optional = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr); };
    nlohmann::ordered_json line;
    line["time"] = Rfc3339(record.time);
    line["client"] = record.client;
    line["method"] = optional(record.method);
    line["package"] = optional(record.package);
    line["kid"] = optional(record.kid);
    line["paramsBytes"] = optional(record.paramsBytes);
    line["paramsSha256"] = optional(record.paramsSha256);
    if (record.params) line["params"] = *record.params;
    line["picture"] = optional(record.picture);
    line["icon"] = optional(record.icon);
    line["status"] = record.status;
    line["range"] = optional(record.range);
    line["bytes"] = record.bytes;
    line["complete"] = record.complete;
    line["ms"] = static_cast<double>(static_cast<std::int64_t>(record.ms * 1000)) / 1000;
    // What a client sent may be any bytes: they are escaped, never trusted.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    const int fd = standardOutput_ ? STDOUT_FILENO : file_.Get();
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace qpk::serve
