/*
 * Decides two things from request fields alone. ValidHost checks a Host value's shape by hand: a
 * bracketed literal's characters, or a name's characters and percent escapes, then an optional
 * all-digit port. ClientOf picks the client to log: AddressOf parses and normalises text to an
 * address, Trusted tests it against the proxy networks, and X-Forwarded-For is walked from its
 * right end, one trimmed entry at a time, while the entries stay trusted.
 */
#include "Requests.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "Http.h"
#include "Text.h"

namespace qpk::serve {

namespace {

namespace asio = boost::asio;

// Cast to unsigned char because std::isalnum is undefined for negative values other than EOF.
bool IsUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// An address as text, an IPv4-mapped IPv6 one as IPv4; nullopt for none, and
// for one with a zone (fe80::1%eth0), which names a link of the sender's.
std::optional<asio::ip::address> AddressOf(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

bool Trusted(const std::vector<Network>& networks, const asio::ip::address& address) {
    // An IPv4 address fills the first four bytes and the rest stay zero; the family flag passed to
    // Contains tells the two apart.
    std::array<std::uint8_t, 16> bytes{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        bytes = address.to_v6().to_bytes();
    }
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return network.Contains(address.is_v6(), bytes.data()); });
}

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool ValidHost(std::string_view host) {
    std::string_view port;
    // Only the characters between the brackets are checked, not the literal's form; "[]" fails on
    // close == 1.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view literal = host.substr(1, close - 1);
        if (!std::all_of(literal.begin(), literal.end(), [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; }))
            return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const std::size_t colon = host.find(':');
        const std::string_view name = host.substr(0, colon);
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            if (IsUnreserved(c) || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos) continue;
            // An escape needs two hex digits after the percent sign: in "a%41" i is 1 and i + 2 is
            // 3, below the size 4.
            if (c == '%' && i + 2 < name.size() && IsHexDigit(name[i + 1]) && IsHexDigit(name[i + 2])) {
                i += 2;
                continue;
            }
            return false;
        }
        // A name without a colon has no port; "name:" gives an empty port, which passes, and a
        // second colon fails.
        port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
        if (colon != std::string_view::npos && port.find(':') != std::string_view::npos) return false;
    }
    return port.empty() || AllDigits(port);
}

std::string ClientOf(const std::string& peer, const std::optional<std::string>& forwarded,
                     const std::vector<Network>& trusted) {
    if (trusted.empty() || !forwarded) return peer;
    const auto peerAddress = AddressOf(peer);
    if (!peerAddress || !Trusted(trusted, *peerAddress)) return peer;
    std::string_view rest = *forwarded;
    std::optional<asio::ip::address> client;
    while (!rest.empty()) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view item = Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        client = AddressOf(item);
        // An entry that is no address, including an empty one between two commas, makes the whole
        // header unusable.
        if (!client) return peer;
        if (!Trusted(trusted, *client)) break;
    }
    // client stays empty only when the header was an empty string, and then the peer is named.
    return client ? client->to_string() : peer;
}

}  // namespace qpk::serve
