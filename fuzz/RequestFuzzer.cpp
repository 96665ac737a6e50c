// What qpk serve reads of a request that it parses itself (Beast parses the
// HTTP framing): the link in the target, the parameters it carries, Range
// values, entity-tag lists, HTTP dates, Host values and X-Forwarded-For
// lists. None may crash or take a malformed value; each accepted value reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Downloads.h"
#include "FuzzCheck.h"
#include "Links.h"
#include "Requests.h"

using namespace qpk::serve;

namespace {

// Every field of two links.
bool SameLink(const DownloadLink& a, const DownloadLink& b) {
    return a.name == b.name && a.params == b.params && a.ts == b.ts && a.sig == b.sig && a.picture == b.picture &&
           a.icon == b.icon && a.kid == b.kid;
}

void Link(std::string_view text) {
    DownloadLink link;
    try {
        link = ParseLink(text);
    } catch (const Refusal& refusal) {
        FUZZ_CHECK(refusal.Status() == 400);
        return;
    }
    // What it took is of the documented form, and reads back the same.
    FUZZ_CHECK(ValidName(link.name));
    for (const auto* id : {&link.picture, &link.icon, &link.kid}) FUZZ_CHECK(!*id || ValidName(**id));
    FUZZ_CHECK(link.sig.size() == 64);
    FUZZ_CHECK(!link.ts.empty() && link.ts.size() <= 18);
    FUZZ_CHECK(SameLink(ParseLink(LinkTarget(link)), link));
    // Its parameters decode within the limit, or are refused as too large.
    try {
        const Bytes params = DecodeParams(link.params);
        FUZZ_CHECK(params.size() <= kMaxParamsSize);
        FUZZ_CHECK(DecodeParams(EncodeParams(params)) == params);
    } catch (const Refusal& refusal) {
        FUZZ_CHECK(refusal.Status() == 413);
    }
}

void Range(std::string_view text, std::uint64_t size) {
    try {
        const auto span = ParseRange(text, size);
        if (span) {
            FUZZ_CHECK(span->size >= 1);
            FUZZ_CHECK(span->first < size && span->size <= size - span->first);
        }
    } catch (const Refusal& refusal) {
        FUZZ_CHECK(refusal.Status() == 416);
    }
}

void Date(std::string_view text) {
    const auto seconds = ParseHttpDate(text);
    if (!seconds) return;
    FUZZ_CHECK(ParseHttpDate(HttpDate(*seconds)) == seconds);
}

// A client named behind trusted proxies is the peer or an address of the list.
void Forwarded(std::string_view text) {
    static const std::vector<Network> trusted = [] {
        Network loopback;
        loopback.bytes[0] = 127;
        loopback.prefix = 8;
        Network local;
        local.v6 = true;
        local.bytes[0] = 0xfd;
        local.prefix = 7;
        return std::vector<Network>{loopback, local};
    }();
    const std::string client = ClientOf("127.0.0.1", std::string(text), trusted);
    FUZZ_CHECK(client == "127.0.0.1" || client.size() <= text.size() + 8);
    FUZZ_CHECK(ClientOf("198.51.100.1", std::string(text), trusted) == "198.51.100.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 6) {
        case 0: Link(text); break;
        case 1: Range(text, std::uint64_t{data[1]} << (data[1] % 40)); break;
        case 2: {
            // An entity tag of the server's form against a list.
            const std::string etag = "\"" + std::string(64, "0123456789abcdef"[data[1] % 16]) + "\"";
            const bool weak = EtagListMatches(text, etag, false);
            const bool strong = EtagListMatches(text, etag, true);
            FUZZ_CHECK(!strong || weak);  // what matches strongly matches weakly
            break;
        }
        case 3: Date(text); break;
        case 4: {
            // A valid host stays valid with a port, and is never one with a second.
            if (ValidHost(text) && text.find(':') == std::string_view::npos) {
                FUZZ_CHECK(ValidHost(std::string(text) + ":80"));
                FUZZ_CHECK(!ValidHost(std::string(text) + ":80:80"));
            }
            break;
        }
        default: Forwarded(text); break;
    }
    return 0;
}
