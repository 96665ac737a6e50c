/*
 * Serves the admin listener, one request per connection. Each accepted socket becomes a shared
 * session that reads one GET or HEAD request without a body. It answers /healthz from the shared
 * draining and paused state, or /metrics from the shared metrics text, then closes. Every async
 * handler holds a shared_ptr to the session, so it lives until the last handler returns. Start
 * must be called through a shared_ptr, since shared_from_this needs one.
 */
#include "AdminSession.h"

#include <ctime>
#include <optional>

#include "Downloads.h"

namespace qpk::serve {

namespace {

// The longest request head the admin listener reads.
constexpr std::size_t kMaxAdminHead = 8 * 1024;

using Request = http::request<http::empty_body>;

// A connection to the admin listener: one request, one answer, closed.
class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}
    ~AdminSession() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        // Runs only once the last handler has let the session go, so the spare descriptors come
        // back after the socket is closed.
        shared_.spare.Refill();
    }
    AdminSession(const AdminSession&) = delete;
    AdminSession& operator=(const AdminSession&) = delete;

    void Start() {
        parser_.header_limit(static_cast<std::uint32_t>(kMaxAdminHead));
        // A zero body limit makes a request carrying any body fail the read, and the connection
        // closes without an answer.
        parser_.body_limit(0);
        // This deadline is not set again, so it bounds the read and the later write together.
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
            // Draining wins over paused in the body text; either gives 503, so a health check
            // takes this instance out.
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
        // prepare_payload ran first, so a HEAD answer keeps the Content-Length its GET would have.
        if (request.method() == http::verb::head) response_.body().clear();
        serializer_.emplace(response_);
        // With split set, async_write_header below sends only the header, and the emptied body is
        // never sent.
        if (request.method() == http::verb::head) serializer_->split(true);
        // Write errors are ignored; the send side is shut down before close either way.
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

}  // namespace

void StartAdminSession(tcp::socket socket, Shared& shared) {
    std::make_shared<AdminSession>(std::move(socket), shared)->Start();
}

}  // namespace qpk::serve
