#include "Logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

// Where lines go: a file of the log's own, or standard output.
struct AccessLog::Target {
    Descriptor file;
    int fd = -1;
    std::string path;
    bool regular = false;  // a regular file, which a torn line can be cut from
};

AccessLog::AccessLog(OperatorLog& log, std::function<void(LogLoss)> lost)
    : log_(log), lost_(std::move(lost)), writer_([this] { Run(); }) {}

AccessLog::~AccessLog() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void AccessLog::Open(const std::string& path) {
    std::shared_ptr<Target> target;
    if (!path.empty()) {
        target = std::make_shared<Target>();
        target->path = path == "-" ? "standard output" : path;
        if (path == "-") {
            target->fd = STDOUT_FILENO;
        } else {
            target->file = Descriptor(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
            if (!target->file.Valid()) throw SystemFailure("cannot open the access log", path);
            target->fd = target->file.Get();
        }
        struct stat status = {};
        target->regular = fstat(target->fd, &status) == 0 && S_ISREG(status.st_mode);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(target);
    enabled_.store(!path.empty(), std::memory_order_relaxed);
}

void AccessLog::Write(const AccessRecord& record) {
    if (!Enabled()) return;
    auto optional = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr); };
    // Room for every member at once: growing would copy the members made so far.
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line.get_ref<nlohmann::ordered_json::object_t&>().reserve(16);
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() + text.size() <= kMaxQueued) {
            // The writer waits for a first line only; it gathers the others.
            if (queue_.empty()) wake_.notify_one();
            queue_ += text;
            return;
        }
    }
    lost_(LogLoss::kQueueFull);
    if (!overflowing_.exchange(true))
        log_.Warning("the access log is behind by " + std::to_string(kMaxQueued >> 20) +
                  " MiB of lines: lines are dropped and counted (qpk_serve_access_log_lost_total) until it catches up");
}

std::size_t AccessLog::WriteLines(const Target& target, const std::string& text, std::size_t begin,
                                  std::size_t most) {
    while (begin < text.size()) {
        // As many whole lines as most bytes hold, and at least one.
        std::size_t end = text.find('\n', begin) + 1;
        for (std::size_t next; end < text.size() && (next = text.find('\n', end) + 1) - begin <= most;) end = next;
        // Where they go, so that a line cut short by a failed write can be
        // taken back off a regular file.
        const off_t start = target.regular ? lseek(target.fd, 0, SEEK_END) : -1;
        for (std::size_t done = begin; done < end;) {
            const ssize_t written = ::write(target.fd, text.data() + done, end - done);
            if (written < 0 && errno == EINTR) continue;
            if (written > 0) {
                done += static_cast<std::size_t>(written);
                continue;
            }
            const int error = written < 0 ? errno : ENOSPC;
            // The lines up to the last newline written stay.
            std::size_t whole = begin;
            if (done > begin) {
                const std::size_t newline = text.rfind('\n', done - 1);
                if (newline != std::string::npos && newline >= begin) whole = newline + 1;
            }
            if (done > whole && (start < 0 || ftruncate(target.fd, start + static_cast<off_t>(whole - begin)) != 0)) {
                // Not taken back: the line is ended, so that the next one stands alone.
                const char newline = '\n';
                while (::write(target.fd, &newline, 1) < 0 && errno == EINTR) {
                }
            }
            errno = error;
            return whole;
        }
        begin = end;
    }
    return text.size();
}

void AccessLog::Run() {
    std::uint64_t lostInEpisode = 0;
    std::string batch;
    for (;;) {
        std::shared_ptr<const Target> target;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            // The lines that come meanwhile go out with the first: one wake
            // and a few writes for many responses.
            wake_.wait_for(lock, kGather, [this] { return stop_; });
            batch.clear();
            batch.swap(queue_);
            target = target_;
        }
        // The queue has room again.
        overflowing_.store(false);
        if (!target) continue;
        const std::size_t most = target->regular ? batch.size() : PIPE_BUF;
        for (std::size_t begin = 0; begin < batch.size();) {
            const std::size_t end = WriteLines(*target, batch, begin, most);
            const int error = errno;
            if (end > begin && lostInEpisode > 0) {
                log_.Line("the access log " + target->path + " is written again, after " +
                          std::to_string(lostInEpisode) + " lines could not be");
                lostInEpisode = 0;
            }
            if (end == batch.size()) break;
            // The line behind those written is lost; the ones after it are tried.
            if (lostInEpisode++ == 0)
                log_.Warning("cannot write the access log " + target->path + ": " + std::strerror(error) +
                          "; lines are counted (qpk_serve_access_log_lost_total) until writing works again");
            lost_(LogLoss::kWrite);
            begin = batch.find('\n', end) + 1;
        }
    }
}

}  // namespace qpk::serve
