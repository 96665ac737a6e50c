/*
 * Parses download links out of request targets, builds them back into targets, and makes the text
 * and HMAC their signature covers. ParseLink turns a target into a DownloadLink and checks the
 * form of every value. LinkTarget writes the same struct back out. SignedLinkText lays out the
 * signed fields, and LinkSignature hashes that text with a key. The kid travels in the target but
 * is not part of the signed text. DecodeParams and EncodeParams convert params between base64url
 * and bytes by swapping the two URL characters around the standard Base64 functions.
 */
#include "Links.h"

#include <algorithm>
#include <cctype>

#include "Base64.h"
#include "Text.h"

namespace qpk::serve {

namespace {

constexpr std::size_t kMaxNameLength = 128;
// SHA-256 gives 32 bytes, and each byte takes two hexadecimal digits.
constexpr std::size_t kSignatureDigits = 64;
// Up to 18 digits always fit a signed 64-bit number.
constexpr std::size_t kMaxTimestampDigits = 18;

// The base64url alphabet has no '=', so a padded params value fails this check.
bool IsBase64UrlCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

}  // namespace

// Names may not hold '/', so a valid name is one path segment; the cast keeps bytes above 127 from
// reaching isalnum as negative values.
bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    });
}

// One field per line. For example, name "a", params "QQ", ts "1", no picture and icon "i" give
// "a\nQQ\n1\n\ni\n". An absent picture and an empty one give the same text.
std::string SignedLinkText(const DownloadLink& link) {
    // Stands in for an absent ID, so that the loop takes one pointer per field whatever is given.
    static const std::string kAbsent;
    std::string text;
    for (const std::string* line : {&link.name, &link.params, &link.ts, link.picture ? &*link.picture : &kAbsent,
                                    link.icon ? &*link.icon : &kAbsent}) {
        text += *line;
        text += '\n';
    }
    return text;
}

Digest LinkSignature(const Bytes& key, const DownloadLink& link) { return Hmac(key, SignedLinkText(link)); }

std::string LinkTarget(const DownloadLink& link) {
    // Values go in verbatim, with nothing percent-encoded, just as ParseLink takes them. The order
    // is fixed here, but ParseLink accepts any order.
    std::string target = "/" + link.name + "?params=" + link.params + "&ts=" + link.ts + "&sig=" + link.sig;
    if (link.picture) target += "&picture=" + *link.picture;
    if (link.icon) target += "&icon=" + *link.icon;
    if (link.kid) target += "&kid=" + *link.kid;
    return target;
}

DownloadLink ParseLink(std::string_view target) {
    // The absolute form a client sends to a proxy: the authority is dropped.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!StartsWithNoCase(target, scheme)) continue;
        const std::size_t end = target.find_first_of("/?#", scheme.size());
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        if (target.empty() || target.front() != '/') {
            // An empty path is "/": the link then has no name.
            if (target.find('#') != std::string_view::npos) throw Refusal(400, "malformed request target");
            throw Refusal(400, "malformed link");
        }
        break;
    }
    // Applies to the origin form and to what the absolute form left. A fragment anywhere refuses
    // the target.
    if (target.empty() || target.front() != '/' || target.find('#') != std::string_view::npos)
        throw Refusal(400, "malformed request target");
    const std::size_t question = target.find('?');
    DownloadLink link;
    // Everything between the leading '/' and the first '?': "/app?x" gives "app". A '/' inside the
    // name is caught later by ValidName.
    link.name = std::string(target.substr(1, question == std::string_view::npos ? std::string_view::npos : question - 1));
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    std::optional<std::string> params, ts, sig;
    // Empty pairs, as in "a&&b", have the key "" and are skipped like any unknown name.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        std::optional<std::string>* slot = key == "params"    ? &params
                                           : key == "ts"      ? &ts
                                           : key == "sig"     ? &sig
                                           : key == "picture" ? &link.picture
                                           : key == "icon"    ? &link.icon
                                           : key == "kid"     ? &link.kid
                                                              : nullptr;
        // Parameters of other names (a mail or social platform's tags) are not the link's.
        if (slot == nullptr) continue;
        if (equals == std::string_view::npos) throw Refusal(400, "malformed query parameter");
        // A value given as "picture=" still fills the slot, so a second picture counts as
        // repeated.
        if (*slot) throw Refusal(400, "repeated query parameter");
        *slot = std::string(pair.substr(equals + 1));
    }
    // Checked before the values' forms, so a missing parameter is reported ahead of a malformed
    // name.
    if (!params || !ts || !sig) throw Refusal(400, "the link needs params, ts and sig");
    link.params = std::move(*params);
    link.ts = std::move(*ts);
    link.sig = std::move(*sig);
    if (!ValidName(link.name)) throw Refusal(400, "malformed link");
    for (const auto* id : {&link.picture, &link.icon, &link.kid})
        if (*id && !ValidName(**id)) throw Refusal(400, "malformed link");
    // Without padding, the last group holds 0, 2 or 3 characters; a single leftover character
    // cannot carry a byte. Five characters are refused, while six give 4 bytes.
    if (!std::all_of(link.params.begin(), link.params.end(), IsBase64UrlCharacter) || link.params.size() % 4 == 1)
        throw Refusal(400, "params is not base64url without padding");
    if (link.ts.empty() || link.ts.size() > kMaxTimestampDigits || !AllDigits(link.ts))
        throw Refusal(400, "ts is not a time in Unix seconds");
    if (link.sig.size() != kSignatureDigits || !AllHexDigits(link.sig))
        throw Refusal(400, "sig is not a hexadecimal HMAC-SHA256");
    return link;
}

Bytes DecodeParams(std::string_view params) {
    // Base64url carries 3 bytes in 4 characters.
    if (params.size() > (kMaxParamsSize + 2) / 3 * 4) throw Refusal(413, "the parameters are too large");
    std::string standard(params);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    Bytes decoded = Base64Decode(standard);
    if (decoded.size() > kMaxParamsSize) throw Refusal(413, "the parameters are too large");
    return decoded;
}

// The reverse of DecodeParams' mapping. The size limit is not checked here.
std::string EncodeParams(const Bytes& params) {
    std::string text = Base64Encode(params);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

}  // namespace qpk::serve
