/*
 * Sends one response, a header string and body segments, over a non-blocking socket a step at a
 * time. The constructor turns both into pieces, each either bytes in memory or a range of the
 * package's sealed copy, and piece_ with done_ mark how far sending has come. Next sends from that
 * mark, gathering memory pieces into one sendmsg or passing a file range to sendfile; Advance
 * moves the mark and counts body bytes, and Outcome tells the caller whether to send again, wait
 * or stop.
 */
#include "Transmission.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace qpk::serve {

namespace {

// Memory pieces gathered into one write.
constexpr std::size_t kMaxGather = 16;
// The most the kernel is asked to take from the file in one call.
constexpr std::uint64_t kMaxFileWrite = 1 << 30;

}  // namespace

// A segment without bytes is read from the file at its offset; empty segments are left out, and
// the header piece is not body, so bodySize_ and bodySent_ count only segment bytes.
Transmission::Transmission(std::string header, std::vector<Segment> body, std::shared_ptr<const ServedPackage> package)
    : header_(std::move(header)), body_(std::move(body)), package_(std::move(package)) {
    if (!header_.empty())
        pieces_.push_back({reinterpret_cast<const std::uint8_t*>(header_.data()), 0, header_.size(), false});
    for (const Segment& segment : body_) {
        if (segment.size == 0) continue;
        const std::uint8_t* data = segment.bytes ? segment.bytes->data() + segment.offset : nullptr;
        pieces_.push_back({data, segment.offset, segment.size, true});
        bodySize_ += segment.size;
    }
}

// Example: pieces of 100 header and 50 body bytes, 120 sent: the header completes, piece_ becomes
// 1, done_ 20 and bodySent_ 20.
void Transmission::Advance(std::size_t count) {
    std::uint64_t left = count;
    while (left > 0 && piece_ < pieces_.size()) {
        const Piece& piece = pieces_[piece_];
        const std::uint64_t take = std::min(left, piece.size - done_);
        if (piece.body) bodySent_ += take;
        done_ += take;
        left -= take;
        if (done_ == piece.size) {
            ++piece_;
            done_ = 0;
        }
    }
}

Transmission::Result Transmission::Next(int socket, std::size_t most) {
    if (Done()) return {Step::kDone, 0};
    // A budget of zero is raised to one byte so that each call still moves.
    most = std::max<std::size_t>(most, 1);
    const Piece& current = pieces_[piece_];
    if (current.data == nullptr) {
        const int file = package_->sealedCopy->Get();
        // sendfile moves this local offset, not the file's own; the position kept between calls is
        // done_.
        auto offset = static_cast<off_t>(current.offset + done_);
        // At most what the piece has left, the caller's budget and 1 GiB.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>({current.size - done_, most, kMaxFileWrite}));
        ssize_t sent;
        do {
            sent = ::sendfile(socket, file, &offset, count);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) return {errno == EAGAIN || errno == EWOULDBLOCK ? Step::kBlocked : Step::kPeerGone, 0};
        // The copy cannot end early (it is sealed); a package file changed on
        // disk ends the response all the same.
        if (sent == 0 || package_->Changed()) return {Step::kFileChanged, static_cast<std::size_t>(sent)};
        Advance(static_cast<std::size_t>(sent));
        return {Outcome(static_cast<std::size_t>(sent), count), static_cast<std::size_t>(sent)};
    }

    iovec gather[kMaxGather];
    int count = 0;
    std::size_t total = 0;
    // Gathers consecutive memory pieces, at most 16 of them and most bytes, stopping at the first
    // file piece so one call never mixes the two.
    for (std::size_t i = piece_; i < pieces_.size() && count < static_cast<int>(kMaxGather) && total < most; ++i) {
        const Piece& piece = pieces_[i];
        if (piece.data == nullptr) break;
        const std::uint64_t skip = i == piece_ ? done_ : 0;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - skip, most - total));
        gather[count++] = {const_cast<std::uint8_t*>(piece.data + skip), take};
        total += take;
    }
    msghdr message = {};
    message.msg_iov = gather;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails instead and counts
        // as kPeerGone.
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return {errno == EAGAIN || errno == EWOULDBLOCK ? Step::kBlocked : Step::kPeerGone, 0};
    if (sent == 0) return {Step::kBlocked, 0};
    Advance(static_cast<std::size_t>(sent));
    return {Outcome(static_cast<std::size_t>(sent), total), static_cast<std::size_t>(sent)};
}

Transmission::Step Transmission::Outcome(std::size_t sent, std::size_t offered) const {
    // Example: 65536 bytes offered and 16384 taken, not done, gives kFull.
    if (Done()) return Step::kDone;
    // The socket's buffer filled: asking again at once would only be refused.
    return sent < offered ? Step::kFull : Step::kSent;
}

}  // namespace qpk::serve
