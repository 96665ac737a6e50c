#pragma once

// Download links: their form, the text their signature covers and the
// signature itself. qpk serve checks links and qpk link mints them with the
// same functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Digests.h"

namespace qpk::serve {

// The largest parameters a link may carry, decoded: far below the launcher's
// 20 MiB, and what a request head of 64 KiB leaves room for.
constexpr std::size_t kMaxParamsSize = 32 * 1024;
// A link's time may lie this far ahead of the server's clock.
constexpr std::int64_t kClockSkew = 60;

// A request answered with an error status. The text is fixed: it never holds
// what the client sent, a path or a key.
class Refusal : public std::runtime_error {
public:
    Refusal(int status, const char* text) : std::runtime_error(text), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

// True for a name usable as a package, picture, icon or key ID: 1 to 128 of
// A-Z a-z 0-9 . _ -, and not "." or "..".
bool ValidName(std::string_view name);

// A download link, every value exactly as it stands in the link (nothing is
// percent-decoded).
struct DownloadLink {
    std::string name;    // the path without its "/"
    std::string params;  // base64url without padding
    std::string ts;      // Unix seconds, decimal
    std::string sig;     // HMAC-SHA256 in hexadecimal
    std::optional<std::string> picture;
    std::optional<std::string> icon;
    std::optional<std::string> kid;  // the key's ID; none: the key given without an ID
};

// The text a link's signature covers: the name, params, ts, the picture ID and
// the icon ID, each followed by one line feed (an absent ID is an empty line).
std::string SignedLinkText(const DownloadLink& link);

// HMAC-SHA256 of the link's signed text keyed with key: the digest sig spells.
// Raises std::runtime_error when libcrypto fails.
Digest LinkSignature(const Bytes& key, const DownloadLink& link);

// The link as a request target: "/NAME?params=P&ts=T&sig=S", then
// "&picture=ID", "&icon=ID" and "&kid=ID" for those given.
std::string LinkTarget(const DownloadLink& link);

// Splits a request target: "/NAME?…" in origin form, or "http://AUTHORITY/NAME?…"
// in absolute form (the authority ends at the first "/", "?" or "#"). The
// query's parameters may come in any order; those of other names are ignored.
// Checks the form of every value: the name and the IDs by ValidName, params
// base64url without padding, ts at most 18 decimal digits, sig 64 hexadecimal
// digits. Raises Refusal 400 for a malformed target, a missing or repeated
// parameter of the link, or a value of the wrong form.
DownloadLink ParseLink(std::string_view target);

// The parameters a link's params value carries. Raises Refusal 413 when they
// are over kMaxParamsSize.
Bytes DecodeParams(std::string_view params);

// Parameter bytes as a link carries them: base64url without padding.
std::string EncodeParams(const Bytes& params);

}  // namespace qpk::serve
