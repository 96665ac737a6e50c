#pragma once

// What a client has taken of a connection's stream, as its kernel told ours:
// the bytes it acknowledged, which a slow reader moves on only as fast as it
// reads, and which stop for good when it goes away.

#include <cstdint>
#include <optional>

namespace qpk::serve {

// The bytes of the connection's outgoing stream that the peer acknowledged so
// far (TCP_INFO), counted from the first byte sent; they stay readable after a
// reset. nullopt when socket is not TCP or the kernel does not count them.
std::optional<std::uint64_t> AcknowledgedBytes(int socket);

}  // namespace qpk::serve
