#pragma once

// A response on its way out over a non-blocking socket: the serialised header,
// then the body's segments, those in memory with vectored writes and those of
// the package's sealed copy with sendfile (the kernel copies them; nothing
// passes through the process). A small state machine: each Next makes one write and
// tells what became of it; the caller moves its deadline on whenever bytes
// went out, whichever kind of piece they came from.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Downloads.h"

namespace qpk::serve {

class Transmission {
public:
    enum class Step {
        kSent,         // bytes went out; more are left
        kFull,         // fewer bytes went out than were offered: wait until it is writable
        kBlocked,      // the socket takes nothing now: wait until it is writable
        kDone,         // everything went out
        kPeerGone,     // the write failed: the client went away
        kFileChanged,  // the package file changed under the server: cut the response
    };
    struct Result {
        Step step = Step::kDone;
        std::size_t bytes = 0;  // how many went out in this step
    };

    Transmission() = default;
    // header, then body; package holds the copy the segments without bytes
    // come from (none when there are none).
    Transmission(std::string header, std::vector<Segment> body, std::shared_ptr<const ServedPackage> package);

    // One write to socket of at most most bytes (at least 1): the memory
    // pieces up to the next file piece in one vectored write, or the file piece
    // with sendfile. After a file write, the package file is looked at: once it
    // has changed under the server the response ends (kFileChanged, with the
    // bytes that went out, which came from the copy as loaded).
    Result Next(int socket, std::size_t most);

    bool Done() const { return piece_ == pieces_.size(); }
    // Bytes of the body (not the header) that went out.
    std::uint64_t BodySent() const { return bodySent_; }
    // The sizes of the header and of the body.
    std::uint64_t HeaderSize() const { return header_.size(); }
    std::uint64_t BodySize() const { return bodySize_; }
    // True when there is a body to send.
    bool HasBody() const { return bodySize_ > 0; }

private:
    struct Piece {
        const std::uint8_t* data = nullptr;  // memory, or nullptr for the file
        std::uint64_t offset = 0;            // into the file
        std::uint64_t size = 0;
        bool body = true;
    };
    // Moves the position on by count bytes that went out.
    void Advance(std::size_t count);
    // What a write that took sent of offered bytes leaves to do.
    Step Outcome(std::size_t sent, std::size_t offered) const;

    std::string header_;
    std::vector<Segment> body_;  // holds the memory the pieces point into
    std::shared_ptr<const ServedPackage> package_;
    std::vector<Piece> pieces_;
    std::size_t piece_ = 0;       // the piece under way
    std::uint64_t done_ = 0;      // bytes of it that went out
    std::uint64_t bodySent_ = 0;
    std::uint64_t bodySize_ = 0;
};

}  // namespace qpk::serve
