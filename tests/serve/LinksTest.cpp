// Download links: the text the signature covers, and how a target splits.
#include <gtest/gtest.h>

#include "Links.h"

using namespace qpk::serve;

namespace {

// SignedLinkText puts name, params, ts, picture and icon each on a line ending in a newline; an
// absent picture or icon leaves its line empty, so each text shown has five newlines.
TEST(Links, SignedTextIsEachValueOnItsLine) {
    DownloadLink link;
    link.name = "setup";
    link.params = "eyJrIjoxfQ";
    link.ts = "1700000000";
    // The sig value never appears in the expected texts: the signature does not cover itself.
    link.sig = std::string(64, '0');
    EXPECT_EQ(SignedLinkText(link), "setup\neyJrIjoxfQ\n1700000000\n\n\n");
    link.picture = "pic";
    EXPECT_EQ(SignedLinkText(link), "setup\neyJrIjoxfQ\n1700000000\npic\n\n");
    link.picture.reset();
    link.icon = "pic";
    // The same ID as an icon is another text: an ID cannot change its place.
    EXPECT_EQ(SignedLinkText(link), "setup\neyJrIjoxfQ\n1700000000\n\npic\n");
    // The key's ID names the key; it is not part of the text.
    link.kid = "k1";
    EXPECT_EQ(SignedLinkText(link), "setup\neyJrIjoxfQ\n1700000000\n\npic\n");
    // HMAC-SHA256 of that text: the value openssl dgst -hmac gives for it.
    EXPECT_EQ(Hex(LinkSignature({'k', 'e', 'y'}, link)),
              Hex(Hmac({'k', 'e', 'y'}, "setup\neyJrIjoxfQ\n1700000000\n\npic\n")));
}

// LinkTarget writes the name as the path and the set fields as query members in the order params,
// ts, sig, icon, kid; the unset picture is left out, and ParseLink brings every field back, the
// empty params included.
TEST(Links, TargetsRoundTrip) {
    DownloadLink link;
    link.name = "a.exe";
    link.params = "";
    link.ts = "5";
    link.sig = std::string(64, 'A');
    link.icon = "i";
    link.kid = "2025b";
    const std::string target = LinkTarget(link);
    EXPECT_EQ(target, "/a.exe?params=&ts=5&sig=" + std::string(64, 'A') + "&icon=i&kid=2025b");
    const DownloadLink parsed = ParseLink(target);
    EXPECT_EQ(parsed.name, link.name);
    EXPECT_EQ(parsed.params, link.params);
    EXPECT_EQ(parsed.ts, link.ts);
    EXPECT_EQ(parsed.sig, link.sig);
    EXPECT_EQ(parsed.picture, std::nullopt);
    EXPECT_EQ(parsed.icon, link.icon);
    EXPECT_EQ(parsed.kid, link.kid);
}

TEST(Links, ParseChecksTheForm) {
    const std::string sig = std::string(64, 'f');
    const std::string query = "?params=eyJ9&ts=12&sig=" + sig;
    // Accepted: http or https URLs with a host, and extra or empty query members. Refused with
    // 400: no path, a query before the path, a fragment, a nested, empty, ".." or 129-character
    // name, an escaped slash in an ID, an empty kid, an icon without a value, a repeated params, a
    // missing sig, malformed params, a 19-digit ts, a 65-character sig, no leading slash.
    const struct {
        std::string target;
        int status;  // 0: parsed
        std::string name;
    } cases[] = {
        {"/setup" + query, 0, "setup"},
        {"/setup" + query + "&utm_source=x&=&&x", 0, "setup"},
        {"http://host/setup" + query, 0, "setup"},
        {"HTTPS://host:443/setup" + query, 0, "setup"},
        {"http://host?x=/setup" + query, 400, ""},
        {"http://host", 400, ""},
        {"/setup" + query + "#f", 400, ""},
        {"/a/b" + query, 400, ""},
        {"/" + query, 400, ""},
        {"/.." + query, 400, ""},
        {"/" + std::string(129, 'n') + query, 400, ""},
        {"/setup" + query + "&picture=a%2Fb", 400, ""},
        {"/setup" + query + "&kid=", 400, ""},
        {"/setup" + query + "&icon", 400, ""},
        {"/setup" + query + "&params=eyJ9", 400, ""},
        {"/setup?params=eyJ9&ts=12", 400, ""},
        {"/setup?params=e&ts=12&sig=" + sig, 400, ""},
        {"/setup?params=eyJ9=&ts=12&sig=" + sig, 400, ""},
        {"/setup?params=eyJ9&ts=1234567890123456789&sig=" + sig, 400, ""},
        {"/setup?params=eyJ9&ts=12&sig=" + sig + "0", 400, ""},
        {"setup" + query, 400, ""},
    };
    // A case expecting 400 that parses fails the status check; a thrown Refusal has its status
    // compared to the case's.
    for (const auto& c : cases) {
        try {
            const DownloadLink link = ParseLink(c.target);
            EXPECT_EQ(c.status, 0) << c.target;
            EXPECT_EQ(link.name, c.name) << c.target;
        } catch (const Refusal& refusal) {
            EXPECT_EQ(refusal.Status(), c.status) << c.target;
        }
    }
}

// EncodeParams is base64url without padding, so {0xFB, 0xFF} comes out as "-_8"; DecodeParams
// takes exactly kMaxParamsSize bytes and throws Refusal for one more.
TEST(Links, ParamsDecodeWithinTheLimit) {
    EXPECT_EQ(DecodeParams(EncodeParams({0xFB, 0xFF, 0x00})), (Bytes{0xFB, 0xFF, 0x00}));
    EXPECT_EQ(EncodeParams({0xFB, 0xFF}), "-_8");
    EXPECT_EQ(DecodeParams(EncodeParams(Bytes(kMaxParamsSize, 7))).size(), kMaxParamsSize);
    EXPECT_THROW(DecodeParams(EncodeParams(Bytes(kMaxParamsSize + 1, 7))), Refusal);
}

}  // namespace
