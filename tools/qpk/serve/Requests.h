#pragma once

// What qpk serve decides from a request's fields alone, apart from the
// network: whether its Host is one, and which client the access log names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Config.h"

namespace qpk::serve {

// True when host is a Host value: uri-host [":" port], the host a name
// (unreserved and sub-delimiter characters, percent escapes), an IPv4 address
// or a bracketed IP literal. Empty is one: a target without authority has it.
bool ValidHost(std::string_view host);

// The client the access log names, given the peer's address as text, the
// X-Forwarded-For lines joined with ", " (nullopt without any) and the
// trusted proxies: the peer, or, when the peer is a trusted proxy, the
// rightmost address of X-Forwarded-For that is not a trusted proxy's (the
// leftmost when all are). The peer when an entry on the way is no address:
// what lies left of it cannot be told from what a client made up. An
// IPv4-mapped IPv6 address is named as IPv4.
std::string ClientOf(const std::string& peer, const std::optional<std::string>& forwarded,
                     const std::vector<Network>& trusted);

}  // namespace qpk::serve
