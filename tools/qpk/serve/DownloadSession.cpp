#include "DownloadSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <optional>
#include <sstream>

#include "Acknowledged.h"
#include "Downloads.h"
#include "Requests.h"
#include "Transmission.h"

namespace qpk::serve {

namespace {

using WallClock = std::chrono::system_clock;

// The longest request line and header fields taken together.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// How long a closing connection reads what the client still sends, so that
// the end of the response is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
// Bytes one connection sends before it lets the others have the thread.
constexpr std::size_t kSendTurn = 4 << 20;
// How soon, and at most how seldom, a connection whose client has not taken
// everything looks at what it acknowledged.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kMaxLook{1000};

using Request = http::request<http::empty_body>;
using Response = http::response<http::empty_body>;

std::string Serialise(const Response& response) {
    // One stream a thread, emptied for each head: making a stream (and its
    // locale) costs more than writing a head into it.
    thread_local std::ostringstream text;
    text.str(std::string());
    text.clear();
    text << response.base();
    return text.str();
}

// The Date of a response made now, formatted once a second a thread.
const std::string& DateNow() {
    thread_local std::int64_t second = -1;
    thread_local std::string date;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (now != second) {
        date = HttpDate(now);
        second = now;
    }
    return date;
}

Response StartResponse(int status, unsigned version) {
    Response response{static_cast<http::status>(status), version};
    response.set(http::field::date, DateNow());
    return response;
}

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
class Session : public Connection, public std::enable_shared_from_this<Session> {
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

    void Drain() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // The read for the next request ends (operation_aborted).
            beast::error_code ignored;
            if (self->idle_) self->socket_.cancel(ignored);
        });
    }

    void Abort() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Drop(DropReason::kStop); });
    }

private:
    void Extend(Clock::duration time) { deadline_ = Clock::now() + time; }

    // One timer per connection follows a deadline that each step moves on.
    // While a response is not all taken it also looks at what the client
    // acknowledged (within the longest look of finding the socket full, within
    // milliseconds of handing over the last byte, then ever more seldom up to
    // the longest look): every byte it takes moves the deadline on, however
    // slowly it reads.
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

    // Looks at what the client acknowledged within delay, unless the timer is set sooner.
    void LookWithin(Clock::duration delay) {
        const Clock::time_point at = Clock::now() + delay;
        if (at < watchAt_) Watch(at);
    }
    void LookSoon() { LookWithin(look_); }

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
            case Transmission::Step::kFull:
            case Transmission::Step::kBlocked:
                // The client takes bytes slower than they are handed over:
                // the kernel tells how it gets on while this waits. Looking
                // within the longest look, not soon, leaves the timer alone
                // for the many waits of a response that goes fast.
                LookWithin(MaxLook());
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

}  // namespace

void StartDownloadSession(tcp::socket socket, Shared& shared) {
    auto session = std::make_shared<Session>(std::move(socket), shared);
    asio::dispatch(session->Executor(), [session] { session->Start(); });
}

}  // namespace qpk::serve
