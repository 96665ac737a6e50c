#include "Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Acknowledged.h"
#include "Downloads.h"
#include "Http.h"
#include "Logs.h"
#include "Journal.h"
#include "Metrics.h"
#include "Notify.h"
#include "Requests.h"
#include "Transmission.h"

namespace qpk::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// The longest request line and header fields taken together.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// The longest request head the admin listener reads.
constexpr std::size_t kMaxAdminHead = 8 * 1024;
// How long a closing connection reads what the client still sends, so that
// the end of the response is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
// Bytes one connection sends before it lets the others have the thread.
constexpr std::size_t kSendTurn = 4 << 20;
// How soon, and at most how seldom, a connection whose client has not taken
// everything looks at what it acknowledged.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kMaxLook{1000};
// How often a stop looks whether the last connection has gone.
constexpr std::chrono::milliseconds kDrainTick{50};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

class Session;

// The connections alive, so that a stop can reach them.
class Registry {
public:
    std::uint64_t Add(std::weak_ptr<Session> session) {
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
    std::vector<std::shared_ptr<Session>> Alive() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Session>> alive;
        for (const auto& [id, weak] : sessions_)
            if (auto session = weak.lock()) alive.push_back(std::move(session));
        return alive;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;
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

using Request = http::request<http::empty_body>;
using Response = http::response<http::empty_body>;

std::string Serialise(const Response& response) {
    std::ostringstream text;
    text << response.base();
    return text.str();
}

Response StartResponse(int status, unsigned version) {
    Response response{static_cast<http::status>(status), version};
    response.set(http::field::date, HttpDate(static_cast<std::int64_t>(std::time(nullptr))));
    return response;
}

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Every line of a field, joined with ", " as a list field's lines are; how
// many lines there were.
template <typename Name>
std::optional<std::string> Joined(const Request& request, Name name, int& lines) {
    lines = 0;
    std::optional<std::string> joined;
    for (auto [it, end] = request.equal_range(name); it != end; ++it) {
        joined = joined ? *joined + ", " + std::string(View(it->value())) : std::string(View(it->value()));
        ++lines;
    }
    return joined;
}

asio::ip::address Plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// A response handed to the kernel, whose access log line waits until the
// client has acknowledged all of it or the connection ends.
struct Unacknowledged {
    AccessRecord record;
    Clock::time_point started;     // when its request head arrived
    std::uint64_t bodyFirst = 0;   // where its body begins in the connection's stream
    std::uint64_t bodySize = 0;
    bool download = false;         // it has a body: cut, it counts as a dropped download
};

// A response ready to go, with what the access log says of it.
struct Prepared {
    Transmission transmission;
    bool close = false;
    AccessRecord record;
};

// One client connection. Every handler runs on the connection's own event loop, one thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Shared& shared)
        : socket_(std::move(socket)), watchdog_(socket_.get_executor()), shared_(shared),
          buffer_(kMaxRequestHead + 1) {}
    ~Session() {
        shared_.registry.Remove(id_);
        shared_.metrics.ConnectionClosed();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    tcp::socket::executor_type Executor() { return socket_.get_executor(); }

    // Takes the first request. Called once, on the connection's loop.
    void Start() {
        id_ = shared_.registry.Add(weak_from_this());
        shared_.metrics.ConnectionOpened();
        beast::error_code error;
        const auto peer = socket_.remote_endpoint(error);
        peer_ = error ? asio::ip::address() : Plain(peer.address());
        socket_.set_option(tcp::no_delay(true), error);
        socket_.native_non_blocking(true, error);
        deadline_ = Clock::now() + shared_.config.timeout;
        Watch();
        ReadRequest();
    }

    // A stop has begun: an idle connection closes once its client took what
    // was sent, a busy one after its response.
    void Drain() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // The read for the next request ends (operation_aborted).
            beast::error_code ignored;
            if (self->idle_) self->socket_.cancel(ignored);
        });
    }

    // The stop's time is up, or a second signal came: everything closes now.
    void Abort() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Drop(DropReason::kStop); });
    }

private:
    void Extend(Clock::duration time) { deadline_ = Clock::now() + time; }

    // One timer per connection follows a deadline that each step moves on.
    // While a response is not all taken it also looks, at first often then
    // up to once a second, at what the client acknowledged: every byte it
    // takes moves the deadline on, however slowly it reads.
    void Watch(std::optional<Clock::time_point> sooner = std::nullopt) {
        Clock::time_point at = deadline_;
        if (sooner && *sooner < at) at = *sooner;
        watchAt_ = at;
        watchdog_.expires_at(at);
        watchdog_.async_wait([self = shared_from_this()](beast::error_code error) {
            // Cancelled: closed, or set to an earlier time.
            if (self->closed_ || error == asio::error::operation_aborted) return;
            self->watchAt_ = Clock::time_point::max();
            self->Settle();
            if (self->clientEnded_ && self->unacknowledged_.empty()) {
                self->Close();
                return;
            }
            if (Clock::now() >= self->deadline_) {
                self->Drop(DropReason::kTimeout);
                return;
            }
            if (self->unacknowledged_.empty()) {
                self->Watch();
                return;
            }
            self->look_ = std::min(self->look_ * 2, self->MaxLook());
            self->Watch(Clock::now() + self->look_);
        });
    }

    Clock::duration MaxLook() const {
        return std::clamp<Clock::duration>(shared_.config.timeout / 5, kFirstLook, kMaxLook);
    }

    // Looks at what the client acknowledged soon, unless the timer is set sooner.
    void LookSoon() {
        const Clock::time_point at = Clock::now() + look_;
        if (at < watchAt_) Watch(at);
    }

    // Asks the kernel what the client took of the stream; true when that grew.
    bool Poll() {
        const auto acknowledged = AcknowledgedBytes(socket_.native_handle());
        // Without the kernel's count, what was handed to it counts as taken.
        // Its count takes in the end of the stream too: one more than was sent.
        const std::uint64_t taken = acknowledged ? std::min(*acknowledged, handed_) : handed_;
        if (taken <= acknowledged_) return false;
        acknowledged_ = taken;
        return true;
    }

    // The responses the client took whole are logged; progress moves the deadline on.
    void Settle() {
        if (unacknowledged_.empty()) return;
        if (Poll()) Extend(shared_.config.timeout);
        while (!unacknowledged_.empty()) {
            Unacknowledged& first = unacknowledged_.front();
            // The response under way is last, and not done before it was all handed over.
            if (sending_ && unacknowledged_.size() == 1) break;
            if (acknowledged_ < first.bodyFirst + first.bodySize) break;
            Log(first, true, DropReason::kPeer);
            unacknowledged_.pop_front();
        }
        // Lingering, the client has its linger time once it took everything.
        if (lingering_ && unacknowledged_.empty()) deadline_ = std::min(deadline_, Clock::now() + kLingerTime);
    }

    // Writes the access log line of a response and counts how it ended: its
    // bytes are those of its body that the client acknowledged.
    void Log(Unacknowledged& response, bool complete, DropReason reason) {
        const std::uint64_t taken = acknowledged_ > response.bodyFirst ? acknowledged_ - response.bodyFirst : 0;
        response.record.bytes = std::min(taken, response.bodySize);
        response.record.complete = complete;
        response.record.ms = std::chrono::duration<double, std::milli>(Clock::now() - response.started).count();
        shared_.access.Write(response.record);
        if (response.download && !complete) shared_.metrics.Dropped(reason);
    }

    // The client sent its end: the connection closes once the client took
    // what was sent, or made no progress for the timeout.
    void CloseWhenTaken() {
        Settle();
        if (unacknowledged_.empty()) {
            Close();
            return;
        }
        clientEnded_ = true;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        LookSoon();
    }

    // Closes the connection; the responses not all taken are logged as cut,
    // for reason. With reset, what the kernel still holds of the response is
    // thrown away rather than delivered.
    void Close(DropReason reason = DropReason::kPeer, bool reset = false) {
        if (closed_) return;
        // The package file and blobs are let go with the response.
        if (sending_ && transmission_.HasBody()) shared_.metrics.DownloadEnded();
        sending_ = false;
        transmission_ = Transmission();
        Settle();
        for (Unacknowledged& response : unacknowledged_) Log(response, false, reason);
        unacknowledged_.clear();
        closed_ = true;
        beast::error_code ignored;
        if (reset) {
            const linger hard = {1, 0};
            setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket_.close(ignored);
        watchdog_.cancel();
    }

    // Ends the connection; a response under way is cut and logged so. A
    // download of a package changed under the server is reset: its client
    // learns that it did not get the whole package (the bytes it got are
    // those of the copy loaded, never of the changed file).
    void Drop(DropReason reason) {
        // A client that took nothing for the timeout is reset too: its kernel
        // would otherwise hold the rest of the response for it long after.
        const bool unfinished = sending_ || !unacknowledged_.empty();
        Close(reason, (sending_ && reason == DropReason::kChanged) || (unfinished && reason == DropReason::kTimeout));
    }

    void ReadRequest() {
        if (closed_) return;
        if (shared_.draining) {
            Close();
            return;
        }
        idle_ = true;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
        Extend(shared_.config.timeout);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->idle_ = false;
                                    self->OnRequest(error);
                                });
    }

    AccessRecord NewRecord() const {
        AccessRecord record;
        record.time = WallClock::now();
        record.client = peer_.to_string();
        return record;
    }

    void OnRequest(beast::error_code error) {
        if (closed_) return;
        started_ = Clock::now();
        // A request arrived: what came before it was taken, as a rule.
        Settle();
        if (!error) {
            Prepared prepared = Answer(parser_->get());
            // The request's fields are not kept while the response goes out.
            parser_.reset();
            Send(std::move(prepared));
            return;
        }
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            // A link is long because of its parameters: a request line that
            // does not end within the limit is refused as they are.
            if (parser_->get().target().empty())
                Send(Refused(NewRecord(), 413, "the parameters are too large", 11, true));
            else
                Send(Refused(NewRecord(), 431, "the request head is over 64 KiB", 11, true));
            return;
        }
        if (error == http::error::end_of_stream || error == asio::error::operation_aborted) {
            // The client ends the connection, or the stop cut the wait for a request.
            CloseWhenTaken();
            return;
        }
        if (error == http::error::partial_message ||
            error.category() != http::make_error_code(http::error::bad_target).category()) {
            // The client went away, or the connection failed.
            Close();
            return;
        }
        Send(Refused(NewRecord(), 400, "malformed request", 11, true));
    }

    Prepared Refused(AccessRecord record, int status, const char* text, unsigned version, bool close,
                     std::optional<std::uint64_t> size = std::nullopt) {
        Response response = StartResponse(status, version);
        const std::string body = std::string(text) + "\n";
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.set(http::field::content_length, std::to_string(body.size()));
        if (status == 405) response.set(http::field::allow, "GET, HEAD");
        if (size) response.set(http::field::content_range, "bytes */" + std::to_string(*size));
        response.keep_alive(!close);
        record.status = status;
        const bool head = record.method && *record.method == "HEAD";
        std::vector<Segment> segments;
        if (!head) {
            const auto bytes = std::make_shared<const Bytes>(body.begin(), body.end());
            segments.push_back({bytes, 0, bytes->size()});
        }
        return {Transmission(Serialise(response), std::move(segments), nullptr), close, std::move(record)};
    }

    Prepared Answer(const Request& request) {
        const std::shared_ptr<const Live> live = shared_.Current();
        AccessRecord record = NewRecord();
        int forwardedLines = 0;
        record.client = ClientOf(record.client, Joined(request, "X-Forwarded-For", forwardedLines),
                                 live->logs.trustedProxies);
        record.method = std::string(View(request.method_string()));
        const unsigned version = request.version();
        const bool close = !request.keep_alive() || shared_.draining;
        const bool head = request.method() == http::verb::head;
        // A body is never read: the connection cannot carry on behind it.
        // Nor behind a transfer coding, whichever it is.
        const bool body = !parser_->is_done() || request.count(http::field::transfer_encoding) != 0;
        if (request.method() != http::verb::get && !head)
            return Refused(std::move(record), 405, "only GET and HEAD", version, close || body);
        if (body) return Refused(std::move(record), 400, "a download request has no body", version, true);
        const std::size_t hosts = request.count(http::field::host);
        const auto host = request[http::field::host];
        if (hosts > 1 || (version >= 11 && hosts == 0) || !ValidHost(View(host)))
            return Refused(std::move(record), 400, "a request has one valid Host", version, close);

        std::optional<std::uint64_t> size;
        std::optional<DownloadLink> link;
        try {
            link = ParseLink(View(request.target()));
            record.package = link->name;
            record.kid = link->kid;
            record.picture = link->picture;
            record.icon = link->icon;
            const Bytes params = DecodeParams(link->params);
            record.paramsBytes = params.size();
            record.paramsSha256 = Hex(DigestOf(params)).substr(0, 16);
            if (live->logs.logParams) record.params = link->params;
            const Download download = PlanDownload(*live->catalog, *link, params, std::time(nullptr));
            size = download.size;

            Conditions conditions;
            int lines = 0;
            conditions.ifMatch = Joined(request, http::field::if_match, lines);
            conditions.ifNoneMatch = Joined(request, http::field::if_none_match, lines);
            conditions.ifModifiedSince = Joined(request, http::field::if_modified_since, lines);
            conditions.repeatedDate = lines > 1;
            conditions.ifUnmodifiedSince = Joined(request, http::field::if_unmodified_since, lines);
            conditions.repeatedDate = conditions.repeatedDate || lines > 1;
            conditions.range = Joined(request, http::field::range, lines);
            conditions.repeatedRange = lines > 1;
            conditions.ifRange = Joined(request, http::field::if_range, lines);
            conditions.repeatedRange = conditions.repeatedRange || lines > 1;
            const Outcome outcome = Evaluate(conditions, download, std::time(nullptr));
            if (outcome.status == 412)
                return Refused(std::move(record), 412, "the precondition does not hold", version, close);

            Response response = StartResponse(outcome.status, version);
            response.set(http::field::etag, download.etag);
            response.set(http::field::cache_control, "public");
            response.set(http::field::expires, HttpDate(download.expires));
            response.keep_alive(!close);
            record.status = outcome.status;
            if (outcome.status == 304)
                return {Transmission(Serialise(response), {}, nullptr), close, std::move(record)};
            response.set(http::field::last_modified, HttpDate(download.lastModified));
            response.set(http::field::content_type, "application/octet-stream");
            response.set(http::field::content_disposition,
                         "attachment; filename=\"" + download.package->fileName + "\"");
            response.set(http::field::accept_ranges, "bytes");
            std::vector<Segment> segments;
            if (outcome.span) {
                const ByteSpan span = *outcome.span;
                const std::string last = std::to_string(span.first + span.size - 1);
                response.set(http::field::content_range, "bytes " + std::to_string(span.first) + "-" + last + "/" +
                                                             std::to_string(download.size));
                response.set(http::field::content_length, std::to_string(span.size));
                record.range = std::to_string(span.first) + "-" + last;
                if (!head) segments = Slice(download.segments, span.first, span.size);
            } else {
                response.set(http::field::content_length, std::to_string(download.size));
                if (!head) segments = download.segments;
            }
            return {Transmission(Serialise(response), std::move(segments), download.package), close,
                    std::move(record)};
        } catch (const Refusal& refusal) {
            if (refusal.Status() == 503 && link) ReportChanged(*live->catalog, link->name);
            return Refused(std::move(record), refusal.Status(), refusal.what(), version, close,
                           refusal.Status() == 416 ? size : std::nullopt);
        } catch (const std::exception& failure) {
            shared_.log.Warning(std::string("a request failed: ") + failure.what());
            return Refused(std::move(record), 500, "internal error", version, true);
        }
    }

    void ReportChanged(const Catalog& catalog, const std::string& name) {
        const auto found = catalog.packages.find(name);
        if (found == catalog.packages.end() || !found->second->ReportChange(std::time(nullptr))) return;
        shared_.log.Warning("the package " + name + " (" + found->second->path +
                         ") changed under the server: it is answered with 503 until a reload takes the new file");
    }

    void Send(Prepared prepared) {
        transmission_ = std::move(prepared.transmission);
        closeAfter_ = prepared.close;
        sending_ = true;
        Unacknowledged response;
        response.record = std::move(prepared.record);
        response.started = started_;
        response.bodyFirst = handed_ + transmission_.HeaderSize();
        response.bodySize = transmission_.BodySize();
        response.download = transmission_.HasBody();
        shared_.metrics.Response(response.record.status);
        unacknowledged_.push_back(std::move(response));
        look_ = kFirstLook;
        shared_.metrics.Planned(std::chrono::duration<double>(Clock::now() - started_).count());
        if (transmission_.HasBody()) {
            shared_.metrics.DownloadStarted();
            // Header and body leave in full packets; the end lets the last one go.
            SetCork(true);
        }
        Pump();
    }

    void SetCork(bool on) {
        const int value = on ? 1 : 0;
        setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    // Bytes went out: the one place that moves the deadline on while a
    // response is sent, for memory and file pieces alike.
    void Progress(std::size_t bytes) {
        handed_ += bytes;
        Extend(shared_.config.timeout);
        shared_.metrics.Sent(bytes);
    }

    // Sends until the socket takes no more, the response is done, or this
    // connection's turn is over.
    void Pump() {
        std::size_t turn = kSendTurn;
        while (!closed_) {
            const Transmission::Result result = transmission_.Next(socket_.native_handle(), turn);
            if (result.bytes > 0) Progress(result.bytes);
            switch (result.step) {
            case Transmission::Step::kSent:
                turn -= std::min(turn, result.bytes);
                if (turn == 0) {
                    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Pump(); });
                    return;
                }
                continue;
            case Transmission::Step::kBlocked:
                // The client takes bytes slower than they are handed over:
                // the kernel tells how it gets on while this waits.
                LookSoon();
                socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code error) {
                    if (self->closed_) return;
                    if (error) {
                        self->Drop(DropReason::kPeer);
                        return;
                    }
                    self->Pump();
                });
                return;
            case Transmission::Step::kDone:
                Finish();
                return;
            case Transmission::Step::kPeerGone:
                Drop(DropReason::kPeer);
                return;
            case Transmission::Step::kFileChanged:
                if (const auto& package = unacknowledged_.back().record.package)
                    shared_.log.Warning("a download of " + *package +
                                     " was cut: its package file changed under the server");
                Drop(DropReason::kChanged);
                return;
            }
        }
    }

    // Everything was handed to the kernel: the line is written once the
    // client has taken it all, and the connection goes on meanwhile.
    void Finish() {
        sending_ = false;
        if (transmission_.HasBody()) {
            SetCork(false);
            shared_.metrics.DownloadEnded();
        }
        // The package file and blobs are let go as soon as the response is handed over.
        transmission_ = Transmission();
        Settle();
        if (!unacknowledged_.empty()) LookSoon();
        if (closeAfter_ || shared_.draining) {
            Linger();
            return;
        }
        // A large head grew the buffer; the next request starts small again.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        ReadRequest();
    }

    // Ends the sending side, then reads and drops what the client still sends
    // until it closes or the linger time is up.
    void Linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingering_ = true;
        // The deadline comes sooner now: the timer is set anew.
        Extend(kLingerTime);
        Watch(unacknowledged_.empty() ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + look_));
        Discard();
    }

    void Discard() {
        if (closed_) return;
        socket_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (self->closed_) return;
            if (error == asio::error::eof) {
                self->CloseWhenTaken();
                return;
            }
            if (error) {
                self->Close();
                return;
            }
            self->Discard();
        });
    }

    tcp::socket socket_;
    asio::steady_timer watchdog_;
    Shared& shared_;
    std::uint64_t id_ = 0;
    asio::ip::address peer_;
    Clock::time_point deadline_;
    Clock::time_point started_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    Transmission transmission_;
    // The responses handed to the kernel, oldest first, whose lines wait
    // until the client has taken them (the last one may be under way).
    std::deque<Unacknowledged> unacknowledged_;
    std::uint64_t handed_ = 0;        // bytes of the stream handed to the kernel
    std::uint64_t acknowledged_ = 0;  // of them, those the client took when last asked
    Clock::duration look_ = kFirstLook;
    Clock::time_point watchAt_ = Clock::time_point::max();
    bool closeAfter_ = false;
    bool sending_ = false;  // a response is under way
    std::array<char, 512> scrap_{};
    bool idle_ = false;         // waiting for a request head
    bool clientEnded_ = false;  // the client sent its end: close once it took everything
    bool lingering_ = false;    // the sending side is shut: reading what the client still sends
    bool closed_ = false;
};

// A connection to the admin listener: one request, one answer, closed.
class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}
    ~AdminSession() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        shared_.spare.Refill();
    }
    AdminSession(const AdminSession&) = delete;
    AdminSession& operator=(const AdminSession&) = delete;

    void Start() {
        parser_.header_limit(static_cast<std::uint32_t>(kMaxAdminHead));
        parser_.body_limit(0);
        stream_.expires_after(shared_.config.timeout);
        http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
                return;
            }
            self->Answer();
        });
    }

private:
    void Answer() {
        const Request& request = parser_.get();
        const std::string_view target = View(request.target());
        const std::string_view path = target.substr(0, target.find('?'));
        response_.version(request.version());
        response_.keep_alive(false);
        response_.set(http::field::date, HttpDate(static_cast<std::int64_t>(std::time(nullptr))));
        response_.set(http::field::cache_control, "no-store");
        response_.set(http::field::content_type, "text/plain; charset=utf-8");
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response_.result(http::status::method_not_allowed);
            response_.set(http::field::allow, "GET, HEAD");
            response_.body() = "only GET and HEAD\n";
        } else if (path == "/healthz") {
            const bool draining = shared_.draining;
            const bool paused = shared_.paused.load() > 0;
            response_.result(draining || paused ? http::status::service_unavailable : http::status::ok);
            response_.body() = draining ? "draining\n"
                               : paused ? "out of file descriptors: accepting is paused\n"
                                        : "ok\n";
        } else if (path == "/metrics") {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response_.body() = shared_.metrics.Text();
        } else {
            response_.result(http::status::not_found);
            response_.body() = "not found: /healthz and /metrics are served here\n";
        }
        response_.prepare_payload();
        if (request.method() == http::verb::head) response_.body().clear();
        serializer_.emplace(response_);
        if (request.method() == http::verb::head) serializer_->split(true);
        auto done = [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream_.socket().close(ignored);
        };
        if (request.method() == http::verb::head)
            http::async_write_header(stream_, *serializer_, done);
        else
            http::async_write(stream_, *serializer_, done);
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
};

// One event loop a thread; each connection stays on the loop it was given,
// so that its socket is handled on one core and the loops share no lock.
class Loops {
public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(loops_.back()->get_executor());
            // A timer makes the loop open its descriptors now, not at its
            // first connection.
            timers_.emplace_back(*loops_.back());
        }
    }
    asio::io_context& First() { return *loops_.front(); }
    // The loop for the next connection, in turn.
    asio::io_context& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
    // Runs loop i on the calling thread until Stop.
    void Run(std::size_t i, OperatorLog& log) {
        for (;;) {
            try {
                loops_[i]->run();
                return;
            } catch (const std::exception& failure) {
                log.Warning(std::string("a connection failed: ") + failure.what());
            }
        }
    }
    void Stop() {
        for (auto& loop : loops_) loop->stop();
    }
    std::size_t Size() const { return loops_.size(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<asio::steady_timer> timers_;
    std::atomic<std::size_t> next_{0};
};

// Accepts connections on one address. Its handlers run on one strand.
class Listener {
public:
    Listener(Loops& loops, Shared& shared, const Endpoint& endpoint, bool admin)
        : loops_(loops), shared_(shared), admin_(admin), strand_(asio::make_strand(loops.First())), acceptor_(strand_),
          pause_(strand_) {
        try {
            const tcp::endpoint bound(asio::ip::make_address(endpoint.address), endpoint.port);
            acceptor_.open(bound.protocol());
            acceptor_.set_option(tcp::acceptor::reuse_address(true));
            // An IPv6 address listens for IPv6 alone, so that the same port
            // can be given to an IPv4 address too.
            if (bound.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
            acceptor_.bind(bound);
            acceptor_.listen(asio::socket_base::max_listen_connections);
            // Retry takes a waiting connection, if there is one, without
            // blocking; nor does it wait after a connection that was aborted.
            acceptor_.non_blocking(true);
            acceptor_.set_option(asio::socket_base::enable_connection_aborted(true));
        } catch (const boost::system::system_error& failure) {
            throw std::runtime_error("cannot listen on " + endpoint.Text() + ": " + failure.code().message());
        }
        const tcp::endpoint local = acceptor_.local_endpoint();
        address_ = Endpoint{local.address().to_string(), local.port()}.Text();
    }

    const std::string& Address() const { return address_; }

    void Start() {
        asio::dispatch(strand_, [this] { Accept(); });
    }

    // Stops accepting; new connections are refused.
    void Close() {
        asio::dispatch(strand_, [this] {
            closed_ = true;
            beast::error_code ignored;
            acceptor_.close(ignored);
            pause_.cancel();
        });
    }

private:
    void Accept() {
        if (closed_) return;
        acceptor_.async_accept(loops_.Next(), [this](beast::error_code error, tcp::socket socket) {
            if (closed_) return;
            Accepted(error, std::move(socket));
        });
    }

    static bool OutOfDescriptors(const beast::error_code& error) {
        return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
               error == asio::error::no_memory || error.value() == ENFILE;
    }

    // Whether a client waits to be accepted; asks for no descriptor.
    bool Waiting() {
        pollfd listening = {acceptor_.native_handle(), POLLIN, 0};
        return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
    }

    // What one accept gave: a connection to start, or no descriptor for it.
    // The kernel looks for a free descriptor before it looks for a waiting
    // client, so the accept after the one that took the last descriptor fails
    // so with nobody waiting: that refuses no one, and is no pause.
    void Accepted(const beast::error_code& error, tcp::socket socket) {
        if (OutOfDescriptors(error)) {
            if (Waiting()) {
                // The admin listener takes a spare descriptor and answers.
                if (admin_ && shared_.spare.Release()) {
                    Retry();
                    return;
                }
                // Out of descriptors: the connections that end make room.
                Pause(error);
            }
            pause_.expires_after(kAcceptPause);
            pause_.async_wait([this](beast::error_code waitError) {
                if (!waitError) Retry();
            });
            return;
        }
        // Whatever else came of it, a descriptor was free.
        Resume();
        if (!error) {
            if (admin_) {
                auto session = std::make_shared<AdminSession>(std::move(socket), shared_);
                session->Start();
            } else {
                auto session = std::make_shared<Session>(std::move(socket), shared_);
                asio::dispatch(session->Executor(), [session] { session->Start(); });
            }
        }
        Accept();
    }

    // Out of descriptors a while ago: takes a waiting client without waiting
    // for one, or learns that none waits and a descriptor is free again.
    void Retry() {
        if (closed_) return;
        beast::error_code error;
        tcp::socket socket = acceptor_.accept(loops_.Next(), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            Resume();
            Accept();
            return;
        }
        Accepted(error, std::move(socket));
    }

    // Accepting pauses: said once, counted, and /healthz tells while it lasts.
    void Pause(const beast::error_code& error) {
        if (paused_) return;
        paused_ = true;
        pausedAt_ = Clock::now();
        if (!admin_) ++shared_.paused;
        shared_.metrics.AcceptPaused(true);
        shared_.log.Warning(std::string(admin_ ? "admin " : "") + "listener " + address_ + ": " + error.message() +
                         ": accepting pauses while connections end");
    }
    void Resume() {
        if (!paused_) return;
        paused_ = false;
        if (!admin_) --shared_.paused;
        shared_.metrics.AcceptPaused(false);
        const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pausedAt_).count();
        shared_.log.Line(std::string(admin_ ? "admin " : "") + "listener " + address_ + ": accepting again after " +
                         std::to_string(paused) + " ms");
    }

    Loops& loops_;
    Shared& shared_;
    bool admin_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    std::string address_;
    bool closed_ = false;
    bool paused_ = false;
    Clock::time_point pausedAt_;
};

// What the operator sees of a reload's settings that take effect only at the next start.
std::string StartOnlyChanges(const ServeConfig& started, const ServeConfig& next) {
    std::string changed;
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

// Signals: SIGHUP reloads, SIGTERM and SIGINT stop. Its handlers run on one strand.
class Controller {
public:
    Controller(Loops& loops, Shared& shared, const std::function<ServeConfig()>& reread)
        : loops_(loops), shared_(shared), reread_(reread), strand_(asio::make_strand(loops.First())),
          signals_(strand_, SIGTERM, SIGINT, SIGHUP), timer_(strand_) {}
    ~Controller() {
        if (reloader_.joinable()) reloader_.join();
    }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void Start(std::vector<Listener*> listeners, std::vector<Listener*> admins) {
        listeners_ = std::move(listeners);
        admins_ = std::move(admins);
        Wait();
    }

private:
    void Wait() {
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
            if (!finished_) Wait();
        });
    }

    void Reload() {
        if (shared_.draining) {
            shared_.log.Warning("SIGHUP: not reloading while stopping");
            return;
        }
        if (reloading_) {
            // One more reload once this one is done: it reads the files as they are then.
            again_ = true;
            return;
        }
        reloading_ = true;
        notify::ReloadStarted();
        if (reloader_.joinable()) reloader_.join();
        // Loading reads and hashes files: it runs beside the connections.
        reloader_ = std::thread([this] {
            const auto began = Clock::now();
            std::vector<std::string> report;
            std::string failure;
            std::shared_ptr<const Live> next;
            try {
                const ServeConfig config = reread_();
                const std::shared_ptr<const Live> current = shared_.Current();
                auto live = std::make_shared<Live>();
                live->catalog = LoadCatalog(config.sources, current->catalog.get(), report);
                live->logs = config.logs;
                // The access log is opened anew, also when its path is the same
                // (a rotated log), after everything else was loaded.
                shared_.access.Open(config.logs.accessLog);
                const std::string startOnly = StartOnlyChanges(shared_.config, config);
                if (!startOnly.empty()) report.push_back(startOnly + ": changed, taken at the next start");
                next = std::move(live);
            } catch (const std::exception& error) {
                failure = error.what();
                // The log is opened anew all the same, so that a rotated log
                // is let go whatever else failed.
                try {
                    shared_.access.Open(shared_.Current()->logs.accessLog);
                } catch (const std::exception& reopen) {
                    failure += std::string("; ") + reopen.what() + ": its lines go to the file as it was";
                }
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            asio::post(strand_, [this, next, failure, report, took] { Reloaded(next, failure, report, took); });
        });
    }

    void Reloaded(const std::shared_ptr<const Live>& next, const std::string& failure,
                  const std::vector<std::string>& report, long long took) {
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
        if (again_ && !shared_.draining) {
            again_ = false;
            Reload();
        }
    }

    void BeginDrain(int number) {
        shared_.draining = true;
        for (Listener* listener : listeners_) listener->Close();
        const auto alive = shared_.registry.Alive();
        notify::Stopping("stopping: " + std::to_string(shared_.registry.Count()) + " connections draining");
        shared_.log.Line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping, " +
                         std::to_string(alive.size()) + " connections open; another signal stops at once");
        for (const auto& session : alive) session->Drain();
        drainEnd_ = Clock::now() + shared_.config.drainTimeout;
        Tick();
    }

    void StopNow(int number) {
        if (aborted_) return;
        aborted_ = true;
        const auto alive = shared_.registry.Alive();
        shared_.log.Line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + " again: closing " +
                         std::to_string(alive.size()) + " connections now");
        for (const auto& session : alive) session->Abort();
    }

    void Tick() {
        if (shared_.registry.Count() == 0) {
            Finish();
            return;
        }
        if (!aborted_ && Clock::now() >= drainEnd_) {
            aborted_ = true;
            const auto alive = shared_.registry.Alive();
            shared_.log.Warning("the stop's time is up: closing " + std::to_string(alive.size()) + " connections");
            for (const auto& session : alive) session->Abort();
        }
        timer_.expires_after(kDrainTick);
        timer_.async_wait([this](beast::error_code) { Tick(); });
    }

    void Finish() {
        finished_ = true;
        beast::error_code ignored;
        signals_.cancel(ignored);
        for (Listener* admin : admins_) admin->Close();
        // Admin connections still open are cut short with the rest of the loop.
        loops_.Stop();
    }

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
