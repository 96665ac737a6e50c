#include "Downloads.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "Base64.h"
#include "LittleEndian.h"
#include "PeChecksum.h"
#include "SignatureAttribute.h"
#include "Text.h"
#include "PeFormatException.h"

namespace qpk::serve {

namespace {

// A date that names the Last-Modified exactly validates a range only once
// that time lies this far back: a file changed twice within one second would
// otherwise keep its date.
constexpr std::int64_t kStrongDateAge = 60;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal number; saturates at the largest value instead of wrapping.
std::optional<std::uint64_t> Decimal(std::string_view digits) {
    if (!AllDigits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

const std::shared_ptr<const ServedBlob>* Find(const std::map<std::string, std::shared_ptr<const ServedBlob>, std::less<>>& blobs,
                                              const std::optional<std::string>& id, const char* unknown) {
    if (!id) return nullptr;
    const auto found = blobs.find(*id);
    if (found == blobs.end()) throw Refusal(404, unknown);
    return &found->second;
}

using BlobEntry = std::shared_ptr<const ServedBlob>;

// The head of a download: the file's prefix with the size field (and the
// CheckSum, when given) set.
SharedBytes Head(const ServedPackage& served, std::uint32_t size, std::optional<std::uint32_t> checkSum) {
    auto head = std::make_shared<Bytes>(served.prefix);
    PutU32(*head, static_cast<std::size_t>(served.package.SizeFieldOffset()), size);
    if (checkSum) PutU32(*head, static_cast<std::size_t>(served.package.CheckSumOffset()), *checkSum);
    return head;
}

// The icon and picture segments, each with its size and digest in the tag.
void BlobSegments(const BlobEntry* picture, const BlobEntry* icon, Sha256& etag, Download& download) {
    for (const auto* blob : {icon, picture}) {
        const std::uint64_t size = blob ? (*blob)->bytes->size() : 0;
        etag.AddNumber(size, 8);
        etag.Add(blob ? (*blob)->digest : DigestOf(nullptr, 0));
        if (blob != nullptr && size > 0) download.segments.push_back({(*blob)->bytes, 0, size});
    }
}

// The appended layout: the signed file with the size field raised, then the
// blobs, the text and the trailer.
void AppendedSegments(const ServedPackage& served, const StampSizes& sizes, const BlobEntry* picture,
                      const BlobEntry* icon, const std::string& text, Download& download) {
    StampLayout layout;
    try {
        layout = PlanStampLayout(served.package, sizes);
    } catch (const PeFormatException&) {
        throw Refusal(413, "the parameters are over the stamping limits");
    }
    SharedBytes head = Head(served, layout.sizeFieldValue, std::nullopt);
    const std::uint64_t headSize = head->size();
    download.segments.push_back({std::move(head), 0, headSize});
    download.segments.push_back({nullptr, headSize, layout.keep - headSize});

    // The tag covers every byte: the signed file, the size field and each
    // piece behind the signed table by its size and digest.
    Sha256 etag;
    etag.Add(served.digest);
    etag.AddNumber(layout.sizeFieldValue, 4);
    if (sizes.version == 2) BlobSegments(picture, icon, etag, download);
    auto tail = std::make_shared<Bytes>(text.begin(), text.end());
    for (const Bytes* piece : {tail.get(), &layout.trailer}) {
        etag.AddNumber(piece->size(), 8);
        etag.Add(DigestOf(*piece));
    }
    tail->insert(tail->end(), layout.trailer.begin(), layout.trailer.end());
    const std::uint64_t tailSize = tail->size();
    download.segments.push_back({std::move(tail), 0, tailSize});
    download.etag = "\"" + Hex(etag.Finish()) + "\"";
}

// The attribute layout: the bytes in front of the table with the size field
// and the CheckSum set, then the table: the signature up to the attribute's
// content, the blobs, the text with its zeros and the trailer. The CheckSum
// is the sum taken at load plus this download's bytes.
void AttributeSegments(const ServedPackage& served, const StampSizes& sizes, const BlobEntry* picture,
                       const BlobEntry* icon, const std::string& text, Download& download) {
    AttributeStamp stamp;
    try {
        stamp = PlanAttributeStamp(*served.signature, sizes, served.package.layout.certificateOffset);
    } catch (const PeFormatException&) {
        throw Refusal(413, "the parameters are over the stamping limits");
    }
    auto tail = std::make_shared<Bytes>(text.begin(), text.end());
    tail->resize(tail->size() + stamp.zeros);
    tail->insert(tail->end(), stamp.trailer.begin(), stamp.trailer.end());

    PeChecksum sum = *served.headSum;
    Bytes sizeField;
    PutU32(sizeField, 0, stamp.tableSize);
    sum.AddAt(served.package.SizeFieldOffset(), sizeField.data(), sizeField.size());
    sum.Add(stamp.front.data(), stamp.front.size());
    for (const auto* blob : {icon, picture})
        if (blob != nullptr && sizes.version == 2) sum.Add((*blob)->sum);
    sum.Add(tail->data(), tail->size());

    SharedBytes head = Head(served, stamp.tableSize, sum.Value());
    const std::uint64_t headSize = head->size();
    const std::uint64_t tableOffset = served.package.layout.certificateOffset;
    download.segments.push_back({std::move(head), 0, headSize});
    download.segments.push_back({nullptr, headSize, tableOffset - headSize});
    auto front = std::make_shared<Bytes>(std::move(stamp.front));

    // The tag covers every byte, as in the appended layout, and the layout;
    // the signature's front follows from the signed file and the sizes.
    Sha256 etag;
    etag.Add(served.digest);
    etag.AddNumber(static_cast<std::uint64_t>(DataLayout::kAttribute), 1);
    etag.AddNumber(stamp.tableSize, 4);
    const std::uint64_t frontSize = front->size();
    download.segments.push_back({std::move(front), 0, frontSize});
    if (sizes.version == 2) BlobSegments(picture, icon, etag, download);
    etag.AddNumber(tail->size(), 8);
    etag.Add(DigestOf(*tail));
    const std::uint64_t tailSize = tail->size();
    download.segments.push_back({std::move(tail), 0, tailSize});
    download.etag = "\"" + Hex(etag.Finish()) + "\"";
}

}  // namespace

Download PlanDownload(const Catalog& catalog, const DownloadLink& link, const Bytes& params, std::int64_t now) {
    const auto key = catalog.keys.find(link.kid ? std::string_view(*link.kid) : std::string_view());
    if (key == catalog.keys.end()) throw Refusal(403, "the signature does not match");
    Digest given{};
    if (!ParseHexDigest(link.sig, given) || !SameDigest(LinkSignature(key->second, link), given))
        throw Refusal(403, "the signature does not match");
    const auto ts = static_cast<std::int64_t>(*Decimal(link.ts));
    if (ts < now - catalog.maxAge) throw Refusal(403, "the link has expired");
    if (ts > now + kClockSkew) throw Refusal(403, "the link's time lies in the future");

    const auto package = catalog.packages.find(link.name);
    if (package == catalog.packages.end()) throw Refusal(404, "unknown package");
    const auto* picture = Find(catalog.pictures, link.picture, "unknown picture");
    const auto* icon = Find(catalog.icons, link.icon, "unknown icon");
    const std::shared_ptr<const ServedPackage>& served = package->second;
    if (served->Changed()) throw Refusal(503, "the package is being replaced");

    // What `qpk stamp --params FILE` stamps: the bytes Base64-encoded without
    // pads, then the picture and icon as they are.
    const std::string text = Base64Encode(params);
    const StampSizes sizes{picture != nullptr || icon != nullptr ? 2 : 1, text.size(),
                           picture ? (*picture)->bytes->size() : 0, icon ? (*icon)->bytes->size() : 0};
    Download download;
    download.package = served;
    download.lastModified = served->identity.ModifiedSeconds();
    for (const auto* blob : {icon, picture})
        if (blob != nullptr)
            download.lastModified = std::max(download.lastModified, (*blob)->identity.ModifiedSeconds());
    if (served->layout == DataLayout::kAttribute)
        AttributeSegments(*served, sizes, picture, icon, text, download);
    else
        AppendedSegments(*served, sizes, picture, icon, text, download);
    for (const Segment& segment : download.segments) download.size += segment.size;
    download.expires = ts + catalog.maxAge;
    return download;
}

std::vector<Segment> Slice(const std::vector<Segment>& segments, std::uint64_t first, std::uint64_t count) {
    std::vector<Segment> slice;
    for (const Segment& segment : segments) {
        if (count == 0) break;
        if (first >= segment.size) {
            first -= segment.size;
            continue;
        }
        const std::uint64_t take = std::min(count, segment.size - first);
        slice.push_back({segment.bytes, segment.offset + first, take});
        count -= take;
        first = 0;
    }
    return slice;
}

std::optional<ByteSpan> ParseRange(std::string_view value, std::uint64_t size) {
    value = Trim(value);
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos || !StartsWithNoCase(value, "bytes") || Trim(value.substr(0, equals)).size() != 5)
        return std::nullopt;
    const std::string_view byteRange = Trim(value.substr(equals + 1));
    if (byteRange.find(',') != std::string_view::npos) return std::nullopt;
    // A range that is no range (no numbers, or its last byte before its
    // first) is not used: HTTP has its recipient ignore the field, and 416
    // tells of a range that asks for no byte of the package.
    const std::size_t dash = byteRange.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = byteRange.substr(0, dash);
    const std::string_view to = byteRange.substr(dash + 1);
    if (from.empty()) {
        const auto suffix = Decimal(to);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) throw Refusal(416, "the range lies outside the package");
        const std::uint64_t take = std::min(*suffix, size);
        return ByteSpan{size - take, take};
    }
    const auto first = Decimal(from);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        const auto given = Decimal(to);
        if (!given || *given < *first) return std::nullopt;
        last = std::min(last, *given);
    }
    if (*first >= size) throw Refusal(416, "the range lies outside the package");
    return ByteSpan{*first, last - *first + 1};
}

bool EtagListMatches(std::string_view value, std::string_view etag, bool strong) {
    value = Trim(value);
    if (value == "*") return true;
    while (!value.empty()) {
        if (value.front() == ',' || value.front() == ' ' || value.front() == '\t') {
            value.remove_prefix(1);
            continue;
        }
        const bool weak = value.substr(0, 2) == "W/";
        if (weak) value.remove_prefix(2);
        if (value.empty() || value.front() != '"') return false;
        const std::size_t close = value.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (value.substr(0, close + 1) == etag && !(strong && weak)) return true;
        value.remove_prefix(close + 1);
    }
    return false;
}

std::string HttpDate(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    gmtime_r(&time, &parts);
    // The names are the protocol's, whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    const std::string value(Trim(text));
    // IMF-fixdate, then the two obsolete forms a recipient must still read.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm parts = {};
        const char* end = strptime(value.c_str(), format, &parts);
        if (end == nullptr || *end != '\0') continue;
        return static_cast<std::int64_t>(timegm(&parts));
    }
    return std::nullopt;
}

Outcome Evaluate(const Conditions& conditions, const Download& download, std::int64_t now) {
    auto date = [&](const std::optional<std::string>& field) -> std::optional<std::int64_t> {
        if (!field || conditions.repeatedDate) return std::nullopt;
        return ParseHttpDate(*field);
    };
    if (conditions.ifMatch) {
        if (!EtagListMatches(*conditions.ifMatch, download.etag, true)) return {412, std::nullopt};
    } else if (const auto since = date(conditions.ifUnmodifiedSince); since && download.lastModified > *since) {
        return {412, std::nullopt};
    }
    if (conditions.ifNoneMatch) {
        if (EtagListMatches(*conditions.ifNoneMatch, download.etag, false)) return {304, std::nullopt};
    } else if (const auto since = date(conditions.ifModifiedSince); since && download.lastModified <= *since) {
        return {304, std::nullopt};
    }
    if (!conditions.range || conditions.repeatedRange) return {200, std::nullopt};
    if (conditions.ifRange) {
        const std::string_view validator = Trim(*conditions.ifRange);
        bool holds = false;
        if (!validator.empty() && validator.front() == '"') {
            holds = validator == download.etag;
        } else if (const auto when = ParseHttpDate(validator)) {
            holds = *when == download.lastModified && download.lastModified + kStrongDateAge <= now;
        }
        if (!holds) return {200, std::nullopt};
    }
    const auto span = ParseRange(*conditions.range, download.size);
    if (!span) return {200, std::nullopt};
    return {206, span};
}

}  // namespace qpk::serve
