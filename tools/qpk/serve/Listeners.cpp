#include "Listeners.h"

#include <poll.h>

#include <cerrno>

#include "AdminSession.h"
#include "DownloadSession.h"

namespace qpk::serve {

namespace {

// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

Listener::Listener(Loops& loops, Shared& shared, const Endpoint& endpoint, bool admin)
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

void Listener::Start() {
    asio::dispatch(strand_, [this] { Accept(); });
}

void Listener::Close() {
    asio::dispatch(strand_, [this] {
        closed_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
    });
}

void Listener::Accept() {
    if (closed_) return;
    acceptor_.async_accept(loops_.Next(), [this](beast::error_code error, tcp::socket socket) {
        if (closed_) return;
        Accepted(error, std::move(socket));
    });
}

bool Listener::OutOfDescriptors(const beast::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
}

bool Listener::Waiting() {
    pollfd listening = {acceptor_.native_handle(), POLLIN, 0};
    return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

void Listener::Accepted(const beast::error_code& error, tcp::socket socket) {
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
        if (admin_)
            StartAdminSession(std::move(socket), shared_);
        else
            StartDownloadSession(std::move(socket), shared_);
    }
    Accept();
}

void Listener::Retry() {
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

void Listener::Pause(const beast::error_code& error) {
    if (paused_) return;
    paused_ = true;
    pausedAt_ = Clock::now();
    if (!admin_) ++shared_.paused;
    shared_.metrics.AcceptPaused(true);
    shared_.log.Warning(std::string(admin_ ? "admin " : "") + "listener " + address_ + ": " + error.message() +
                     ": accepting pauses while connections end");
}

void Listener::Resume() {
    if (!paused_) return;
    paused_ = false;
    if (!admin_) --shared_.paused;
    shared_.metrics.AcceptPaused(false);
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pausedAt_).count();
    shared_.log.Line(std::string(admin_ ? "admin " : "") + "listener " + address_ + ": accepting again after " +
                     std::to_string(paused) + " ms");
}

}  // namespace qpk::serve
