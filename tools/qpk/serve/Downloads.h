#pragma once

// The answer to one download link, apart from the network: the link checked
// against the catalogue, the stamped package as a list of byte segments
// (memory, or a range of the signed file), and the conditional and range
// requests on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalog.h"
#include "Links.h"

namespace qpk::serve {

// One piece of a response body: size bytes at offset of bytes, or of the
// package file when bytes is empty.
struct Segment {
    SharedBytes bytes;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The stamped package of one link.
struct Download {
    std::shared_ptr<const ServedPackage> package;
    std::vector<Segment> segments;  // in order; their sizes add up to size
    std::uint64_t size = 0;
    std::string etag;                // strong, quoted
    std::int64_t expires = 0;        // Unix seconds: the end of the link's life
    std::int64_t lastModified = 0;   // Unix seconds: the newest of the files it is made of
};

// Plans the response to a link whose parameters are params, at time now (Unix
// seconds), in this order, so that nothing tells a configured name from an
// unknown one before the signature holds: the key the link names (Refusal 403
// when unknown), the signature over SignedLinkText compared in constant time,
// and the time within [now - maxAge, now + kClockSkew] (Refusal 403); then the
// package, picture and icon (Refusal 404 when unknown), the package file
// (Refusal 503 when it changed under the server) and the stamp (Refusal 413
// over the launcher's limits). The segments are what `qpk stamp --layout`
// writes in the package's layout: the planned head, the signed bytes behind it
// straight from the file (in the attribute layout up to the table, followed by
// the signature up to the attribute's content), the icon and picture as the
// catalogue holds them (never copied), then the parameters text (with its
// zeros in the attribute layout) and the trailer.
Download PlanDownload(const Catalog& catalog, const DownloadLink& link, const Bytes& params, std::int64_t now);

// The bytes [first, first + count) of a body, as segments.
std::vector<Segment> Slice(const std::vector<Segment>& segments, std::uint64_t first, std::uint64_t count);

// A byte range of a body: size bytes from first.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

// The range a Range header value asks for within a body of size bytes:
// nullopt for the whole body (another unit than bytes, several ranges, which
// are served whole, or a malformed range, which is ignored). Raises Refusal
// 416 for a range that asks for no byte of the body (it starts at or behind
// the end, or is a suffix of zero bytes).
std::optional<ByteSpan> ParseRange(std::string_view value, std::uint64_t size);

// True when an entity-tag list ("*", or tags separated by commas) matches
// etag: weakly (a W/ tag matches its strong form) for If-None-Match, strongly
// (weak tags never match) for If-Match. An unreadable list matches nothing.
bool EtagListMatches(std::string_view value, std::string_view etag, bool strong);

// Unix seconds as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::int64_t seconds);

// An HTTP date in any of its three forms, as Unix seconds; nullopt when the
// text is none.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The conditional and range fields of a request, each field's lines joined
// with ", "; repeated tells how many lines a singleton field had.
struct Conditions {
    std::optional<std::string> ifMatch;
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> ifUnmodifiedSince;
    std::optional<std::string> ifRange;
    std::optional<std::string> range;
    bool repeatedDate = false;   // If-Modified-Since or If-Unmodified-Since on several lines
    bool repeatedRange = false;  // Range or If-Range on several lines
};

// What a GET or HEAD of a download is answered with.
struct Outcome {
    int status = 200;                // 200, 206, 304 or 412
    std::optional<ByteSpan> span;    // for 206
};

// Evaluates the conditions on download at time now in the order HTTP gives:
// If-Match, else If-Unmodified-Since (412 when false); If-None-Match, else
// If-Modified-Since (304 when false); then Range, where If-Range holds (the
// strong ETag, or the exact Last-Modified date when it lies at least a minute
// in the past). An unreadable date, or a date field given on several lines, is
// ignored; a Range or If-Range on several lines gives the whole body. Raises
// Refusal 416 as ParseRange.
Outcome Evaluate(const Conditions& conditions, const Download& download, std::int64_t now);

}  // namespace qpk::serve
