// qpk serve as a client sees it: the real program on loopback, a package
// signed by osslsigncode, downloads compared with qpk stamp's output.
#include "ServeHarness.h"

using namespace serve_test;

namespace {

// For each case, the download must equal the output of Stamped for the same params and flags, with
// the expected headers. Its ETag must differ from every earlier case's, and fetching the same
// target from b->Port() must give the same body and tag.
TEST_F(Serve, ServesWhatQpkStampWrites) {
    Bytes binary(256);
    // Every byte value from 0 to 255 appears once, so the params carry NUL and high bytes through
    // the link's encoding and the stamp.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
    // Each case gives a name for failure messages, the params, and whether the link names the
    // picture "pic" and the icon "ico"; Stamped gets the same two flags.
    const struct {
        const char* name;
        Bytes params;
        bool picture, icon;
    } cases[] = {{"Version1", {'{', '"', 'R', '"', ':', '7', '}'}, false, false},
                 {"EmptyParams", {}, false, false},
                 {"BinaryParams", binary, false, false},
                 {"Picture", {'x'}, true, false},
                 {"Icon", {'x', 'y'}, false, true},
                 {"PictureAndIcon", {'x', 'y', 'z'}, true, true}};
    // insert returns false in .second when the tag is already in the set, so a tag shared by any
    // two cases fails.
    std::set<std::string> etags;
    for (const auto& c : cases) {
        Link link;
        link.params = c.params;
        // The IDs go into the link only when flagged, matching the booleans passed to Stamped
        // below.
        if (c.picture) link.picture = "pic";
        if (c.icon) link.icon = "ico";
        // The expected bytes come from the stamping path and not from the server, so the test
        // compares two independent producers.
        const Bytes expected = Stamped(c.params, c.picture, c.icon);
        const Reply reply = Get(a->Port(), link.Target());
        // ASSERT ends the test at the first non-200 and shows the body, which then holds the
        // server's error text.
        ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
        // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch does not print both
        // multi-megabyte bodies.
        EXPECT_TRUE(reply.body == AsText(expected)) << c.name;
        EXPECT_EQ(reply.Field("content-length"), std::to_string(expected.size())) << c.name;
        EXPECT_EQ(reply.Field("content-disposition"), "attachment; filename=\"setup.exe\"") << c.name;
        EXPECT_EQ(reply.Field("accept-ranges"), "bytes") << c.name;
        // No cache keeps it longer than the link lives: an absolute end, and no
        // max-age that a cache could pass on without its age.
        EXPECT_EQ(reply.Field("cache-control"), "public") << c.name;
        // The expiry is fixed by the link: its ts plus kMaxAge, whatever the time of the request.
        EXPECT_EQ(ParseDate(reply.Field("expires")), link.ts + kMaxAge) << c.name;
        const std::string etag = reply.Field("etag");
        // Every tag checked here has the same length, 66 characters, which
        // ResumesOnTheOtherInstance also relies on when it cuts the tag out of raw bytes.
        EXPECT_EQ(etag.size(), 66u) << c.name;
        // The message names the case whose tag repeated an earlier one.
        EXPECT_TRUE(etags.insert(etag).second) << c.name << ": the ETag of another download";
        // The other instance answers the same link with the same bytes and tag.
        const Reply other = Get(b->Port(), link.Target());
        EXPECT_TRUE(other.body == reply.body) << c.name;
        EXPECT_EQ(other.Field("etag"), etag) << c.name;
    }
}

// The attribute layout, set per package in a configuration file: each
// download is what `qpk stamp --layout attribute` writes, for a package with
// one signature and one with a nested signature, with blobs of the launcher's
// full 20 MiB; ranges across the table and If-Range work as in the appended
// layout, and the download passes the padding check and osslsigncode.
TEST_F(Serve, ServesTheAttributeLayoutAsQpkStampWrites) {
    // nested.exe is built once, by adding a nested SHA-1 signature to signed.exe, and is reused
    // when an earlier run left it in the folder.
    if (!fs::exists(folder / "nested.exe")) {
        ASSERT_EQ(Shell("osslsigncode sign -nest -h sha1 -certs " + Quote(folder / "signer.pem") + " -key " +
                        Quote(folder / "signer-key.pem") + " -in " + Quote(folder / "signed.exe") + " -out " +
                        Quote(folder / "nested.exe")),
                  0);
    }
    // The fixed seed 29 makes large.bmp the same on every run. 0x1400000 bytes is 20 MiB,
    // 20,971,520 bytes, the full size named in the comment above.
    std::mt19937 random(29);
    Bytes large(0x1400000);
    for (auto& b : large) b = static_cast<std::uint8_t>(random());
    // The same file is configured as both a picture and an icon under the ID "large", so the
    // Largest cases carry two 20 MiB blobs.
    WriteFile(folder / "large.bmp", large);
    // Port 0 lets the system pick the port. "attribute" is the default layout; "nested" is given
    // as an object with only a path, and "appended" overrides the layout for its own package.
    WriteText(folder / "attribute.json", R"({"listen": "127.0.0.1:0", "hmacKeyFile": "key", "layout": "attribute",
        "packages": {"setup": "signed.exe", "nested": {"path": "nested.exe"},
                     "appended": {"path": "signed.exe", "layout": "appended"}},
        "pictures": {"pic": "picture.bmp", "large": "large.bmp"}, "icons": {"ico": "icon.ico", "large": "large.bmp"}})");
    ServerProcess server({"--config", Path("attribute.json")}, folder / "attribute.log", 1);

    // Runs qpk stamp in-process on a package and returns the stamped file. An empty picture or
    // icon path leaves that flag out. Each call overwrites params.bin and stamped.exe, so its
    // result is read before the next call.
    const auto stamp = [](const std::string& package, const Bytes& params, const std::string& picture,
                          const std::string& icon, const char* layout) {
        WriteFile(folder / "params.bin", params);
        std::vector<std::string> args = {"stamp", Path(package), "-o", Path("stamped.exe"), "--params",
                                         Path("params.bin"), "--layout", layout};
        if (!picture.empty()) args.insert(args.end(), {"--picture", Path(picture)});
        if (!icon.empty()) args.insert(args.end(), {"--icon", Path(icon)});
        std::ostringstream out, err;
        EXPECT_EQ(qpk::RunQpk(args, out, err), 0) << err.str();
        return ReadFile(folder / "stamped.exe");
    };
    // package is the name the server knows; picture and icon are configuration IDs, turned into
    // file paths for the stamp by the map below.
    const struct {
        const char* name;
        const char* package;
        Bytes params;
        const char* picture;  // IDs, "" for none
        const char* icon;
    } cases[] = {
        {"Version1", "setup", {'{', '"', 'R', '"', ':', '7', '}'}, "", ""},
        {"EmptyParams", "setup", {}, "", ""},
        {"PictureAndIcon", "setup", {'x', 'y', 'z'}, "pic", "ico"},
        {"NestedVersion1", "nested", {'{', '}'}, "", ""},
        {"NestedPictureAndIcon", "nested", {'a'}, "pic", "ico"},
        {"Largest", "setup", Bytes(24000, 'p'), "large", "large"},
        {"NestedLargest", "nested", {'q'}, "large", "large"},
    };
    // Maps each ID to the file the configuration names for it, so the local stamp uses the same
    // blob as the server.
    const std::map<std::string, std::string> files = {{"pic", "picture.bmp"}, {"ico", "icon.ico"}, {"large", "large.bmp"}};
    // An empty ID gives an empty path, which the stamp lambda takes as "no flag".
    const auto file = [&](const char* id) { return *id ? files.at(id) : std::string(); };
    for (const auto& c : cases) {
        // Every failure inside this iteration is labelled with the case name.
        SCOPED_TRACE(c.name);
        Link link;
        link.name = c.package;
        link.params = c.params;
        if (*c.picture) link.picture = c.picture;
        if (*c.icon) link.icon = c.icon;
        // "setup" is stamped from signed.exe; every other package in the table, which here is only
        // "nested", is stamped from nested.exe, matching the configuration.
        const Bytes expected = stamp(std::string(c.package) == "setup" ? "signed.exe" : "nested.exe",
                                     c.params, file(c.picture), file(c.icon), "attribute");
        const Reply reply = Get(server.Port(), link.Target());
        // Only the first 200 characters of the body are shown, since a wrong 200 body could be
        // megabytes long.
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        EXPECT_TRUE(reply.body == AsText(expected));
        EXPECT_EQ(reply.Field("content-length"), std::to_string(expected.size()));

        // A range from the CheckSum across the table, and one inside the attribute.
        const std::uint32_t table = *LittleEndianView(expected).U32(0x80 + pe::kSecurityAddressOffset);
        Client client(server.Port());
        // The tag comes from a HEAD on the same Client, and each range carries it as If-Range, so
        // a 206 also shows the tag matched.
        const std::string etag = client.Request(http::verb::head, link.Target()).Field("etag");
        // The first range runs from the CheckSum field to 100 bytes past the table's start,
        // covering the fields stamping rewrites. The second starts 7 bytes into the table and runs
        // to the last byte; for a 1,000,000-byte file that is table+7 to 999,999.
        for (const auto& [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0x80 + pe::kCheckSumOffset, table + 100},
                                          {table + 7, expected.size() - 1}}) {
            const Reply part = client.Request(http::verb::get, link.Target(),
                                              {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)},
                                               {"If-Range", etag}});
            EXPECT_EQ(part.status, 206);
            // Both bounds are inclusive, so the count is last - first + 1; for bytes 10-19 that is
            // 10.
            EXPECT_TRUE(part.body == AsText(expected).substr(first, last - first + 1)) << first;
        }
    }

    // The same package served in the appended layout by the same server.
    Link appended;
    // The link keeps the default params and no blobs, and the server's answer is compared with an
    // appended-layout stamp of signed.exe.
    appended.name = "appended";
    const Reply plain = Get(server.Port(), appended.Target());
    EXPECT_TRUE(plain.body == AsText(stamp("signed.exe", appended.params, "", "", "appended")));

    Link nested;
    // The nested package with a picture is saved and checked by qpk verify, which is told to
    // require the padding check, and then by osslsigncode against the test CA.
    nested.name = "nested";
    nested.picture = "pic";
    WriteText(folder / "downloaded.exe", Get(server.Port(), nested.Target()).body);
    std::ostringstream out, err;
    EXPECT_EQ(qpk::RunQpk({"verify", Path("downloaded.exe"), "--ca", Path("signer.pem"), "--skip-payload",
                           "--require-padding-check"},
                          out, err),
              0)
        << out.str();
    EXPECT_EQ(Shell("osslsigncode verify -CAfile " + Quote(folder / "signer.pem") + " -in " +
                    Quote(folder / "downloaded.exe")),
              0);
}

// Saves the download for a link with a picture and an icon, then runs qpk verify on it against
// signer.pem.
TEST_F(Serve, DownloadPassesQpkVerify) {
    Link link;
    link.picture = "pic";
    link.icon = "ico";
    const Reply reply = Get(a->Port(), link.Target());
    ASSERT_EQ(reply.status, 200);
    WriteText(folder / "downloaded.exe", reply.body);
    std::ostringstream out, err;
    // The payload here is no signed executable: the package's own signature is the point.
    EXPECT_EQ(qpk::RunQpk({"verify", Path("downloaded.exe"), "--ca", Path("signer.pem"), "--skip-payload"}, out, err), 0)
        << out.str();
}

TEST_F(Serve, UpperCaseSignatureAndAnyParameterOrder) {
    Link link;
    // The query is rebuilt by hand in the order sig, ts, params, with the signature's hex in upper
    // case; the download must still equal DefaultStamp().
    const std::string encoded = Base64Url(link.params);
    const std::string ts = std::to_string(link.ts);
    std::string sig = link.Sig();
    // The lambda takes unsigned char, because std::toupper on a negative char value is undefined.
    std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return std::toupper(c); });
    const Reply reply = Get(a->Port(), "/setup?sig=" + sig + "&ts=" + ts + "&params=" + encoded);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body == AsText(DefaultStamp()));
}

TEST_F(Serve, HeadAndIfNoneMatchOnOneConnection) {
    // Every request below goes through one Client on the same target.
    const std::string target = Link().Target();
    Client client(a->Port());
    const Reply full = client.Request(http::verb::get, target);
    ASSERT_EQ(full.status, 200);
    // The tag of the full GET is reused in the If-None-Match cases.
    const std::string etag = full.Field("etag");

    // HEAD must give the same status and every listed field as the GET, with an empty body.
    const Reply head = client.Request(http::verb::head, target);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (const char* name : {"content-length", "etag", "content-disposition", "cache-control", "expires",
                             "last-modified", "accept-ranges"})
        EXPECT_EQ(head.Field(name), full.Field(name)) << name;

    // An exact tag, its weak form, a list that contains it, and "*" all give 304. A different tag,
    // or the tag's first 20 characters closed with a quote, gives the full 200.
    const struct {
        std::string value;
        int status;
    } cases[] = {{etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304},
                 {"\"other\"", 200}, {etag.substr(0, 20) + "\"", 200}};
    for (const auto& c : cases) {
        const Reply reply = client.Request(http::verb::get, target, {{"If-None-Match", c.value}});
        EXPECT_EQ(reply.status, c.status) << c.value;
        // A 304 carries no body but repeats the tag, so a cache can match it with its stored copy.
        if (c.status == 304) {
            EXPECT_TRUE(reply.body.empty()) << c.value;
            EXPECT_EQ(reply.Field("etag"), etag) << c.value;
        }
    }
}

TEST_F(Serve, SingleRanges) {
    const Bytes stamped = DefaultStamp();
    const std::string whole = AsText(stamped);
    const std::uint64_t size = stamped.size();
    // The signed table starts where the stamped data's region begins.
    const std::uint32_t tableOffset = *LittleEndianView(stamped).U32(0x80 + pe::kSecurityAddressOffset);
    // The position of the security directory's size field; the second case reads from 2 bytes
    // before it to 5 bytes after it, 8 bytes in all.
    const std::uint64_t sizeField = 0x80 + pe::kSecuritySizeOffset;
    // The size of signed.exe marks where the original file ends in the stamped one; one case spans
    // 10 bytes before it to 9 bytes after it, 20 bytes.
    const std::uint64_t signedEnd = ReadFile(folder / "signed.exe").size();
    // first and count give the expected 206 body and are left at 0 for the other statuses.
    struct Case {
        std::string range;
        int status;
        std::uint64_t first = 0, count = 0;  // of a 206
    };
    // Suffix ranges count from the end: "-24" of a 5000-byte file is 4976-4999, and a suffix
    // longer than the file is the whole file. A last byte past the end is cut to size - 1, so
    // size-1 to size+1000 is one byte. Spaces around '=' are accepted. A start at size, an empty
    // suffix and a start too large for 64 bits each give 416. Reversed or unparsable ranges,
    // several ranges and other units are ignored, giving a 200.
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + std::to_string(sizeField - 2) + "-" + std::to_string(sizeField + 5), 206, sizeField - 2, 8},
        {"bytes=" + std::to_string(tableOffset) + "-", 206, tableOffset, size - tableOffset},
        {"bytes=" + std::to_string(signedEnd - 10) + "-" + std::to_string(signedEnd + 9), 206, signedEnd - 10, 20},
        {"bytes=-24", 206, size - 24, 24},
        {"bytes=-99999999", 206, 0, size},
        {"bytes=0-", 206, 0, size},
        {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 1000), 206, size - 1, 1},
        {"bytes = 5-9", 206, 5, 5},
        // Unsatisfiable: no byte of it lies in the package.
        {"bytes=" + std::to_string(size) + "-", 416},
        {"bytes=-0", 416},
        {"bytes=99999999999999999999999-", 416},
        // A range that is no range (the last byte before the first, no
        // numbers) is not used: the whole package, as HTTP says.
        {"bytes=9-5", 200},
        {"bytes=abc", 200},
        {"bytes=-", 200},
        {"bytes=5", 200},
        {"bytes=1-2-3", 200},
        {"bytes=0-1,5-6", 200},
        {"items=0-5", 200},
    };
    Client client(a->Port());
    const std::string target = Link().Target();
    for (const Case& c : cases) {
        const Reply reply = client.Request(http::verb::get, target, {{"Range", c.range}});
        // ASSERT ends the test at the first wrong status, since the body checks below depend on
        // it.
        ASSERT_EQ(reply.status, c.status) << c.range;
        if (c.status == 206) {
            EXPECT_TRUE(reply.body == whole.substr(c.first, c.count)) << c.range;
            // The Content-Range names the inclusive span and the full size; "bytes=0-99" gives
            // "bytes 0-99/size".
            EXPECT_EQ(reply.Field("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(c.first + c.count - 1) + "/" +
                                                        std::to_string(size))
                << c.range;
        } else if (c.status == 416) {
            EXPECT_EQ(reply.Field("content-range"), "bytes */" + std::to_string(size)) << c.range;
        } else {
            EXPECT_TRUE(reply.body == whole) << c.range;
        }
    }
    // If-Range: the range of the response the client holds part of, else all of it.
    const std::string etag = client.Request(http::verb::head, target).Field("etag");
    // With the current tag, If-Range lets the range through.
    EXPECT_EQ(client.Request(http::verb::get, target, {{"Range", "bytes=10-19"}, {"If-Range", etag}}).status, 206);
    // A tag that does not match the entity turns the ranged request into the full 200 body.
    const Reply stale = client.Request(http::verb::get, target, {{"Range", "bytes=10-19"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(stale.body == whole);
}

TEST_F(Serve, ResumesOnTheOtherInstance) {
    Link link;
    link.picture = "pic";
    // The expected bytes are for the link's params with the picture and no icon, as set just
    // above.
    const Bytes expected = Stamped(link.params, true, false);
    // The first instance: the connection breaks after 1 MiB or so.
    const qpk::Descriptor first = Connect(a->Port());
    // A raw socket is used so the reading can stop part-way through the body without a client that
    // retries or completes.
    ASSERT_TRUE(SendAll(first.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The third argument, 1 << 20, is 1,048,576; the body bytes read so far become the resume
    // point.
    const std::string partial = ReceiveAll(first.Get(), 10s, 1 << 20);
    // The head ends at the first blank line, and the body starts 4 bytes after it.
    const std::size_t headEnd = partial.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    ASSERT_EQ(StatusOf(partial), 200);
    const std::string got = partial.substr(headEnd + 4);
    const std::size_t etagAt = partial.find("ETag: ");
    ASSERT_NE(etagAt, std::string::npos);
    // The value is taken as the 66 characters after "ETag: " (6 characters), so this expects the
    // field in that exact case and the tag length checked in the first test.
    const std::string etag = partial.substr(etagAt + 6, 66);

    // The second instance sends the rest.
    const Reply rest = Get(b->Port(), link.Target(), {{"Range", "bytes=" + std::to_string(got.size()) + "-"},
                                                     {"If-Range", etag}});
    ASSERT_EQ(rest.status, 206);
    // The part from the first server and the rest from the second must join into exactly the
    // expected file.
    EXPECT_TRUE(got + rest.body == AsText(expected));
}

// The two instances behind nginx, on the operator's guide's configuration as it stands:
// the same bytes through the proxy, ranges passed on, and one instance may go.
TEST_F(Serve, BehindAnNginxUpstream) {
    // Start gives a server held through a pointer, so it can be reset below while nginx still
    // points at its port.
    auto first = Start();
    const unsigned short port = FreePort();
    // Each pair maps an address from the guide's configuration to a port used here: the two
    // upstreams and nginx's own listening port.
    const Nginx nginx(folder / "nginx", GuideNginx("# qpk serve behind nginx",
                                                   {{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(first->Port())},
                                                    {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(b->Port())},
                                                    {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(port)}}));
    // Requests are made only once nginx accepts connections on its port.
    ASSERT_TRUE(Nginx::Listening(port));
    Link link;
    link.icon = "ico";
    const std::string expected = AsText(Stamped(link.params, false, true));
    // Four requests through the proxy must each give the full stamped bytes for the link with the
    // icon.
    for (int i = 0; i < 4; ++i) {
        const Reply reply = Get(port, link.Target());
        ASSERT_EQ(reply.status, 200) << i;
        EXPECT_TRUE(reply.body == expected) << i;
    }
    // A range request through nginx must reach the server as a range and come back as a 206 with
    // the tail from byte 1000.
    const Reply part = Get(port, link.Target(), {{"Range", "bytes=1000-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == expected.substr(1000));
    // The largest parameters a link may carry pass the proxy.
    Link largest;
    // 32 KiB of params is the largest ErrorStatuses accepts (ParamsOf32KiB), so the longest valid
    // link must pass nginx's limits.
    largest.params = Bytes(32 * 1024, 'p');
    const Reply large = Get(port, largest.Target());
    EXPECT_EQ(large.status, 200);
    EXPECT_TRUE(large.body == AsText(Stamped(largest.params, false, false)));
    // After first is reset, the next two requests through nginx must still get the same bytes.
    first.reset();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Get(port, link.Target()).body == expected) << i;
}

// The operator's guide's caching nginx, as it stands: the second request for a link is a
// hit with the same bytes, also once no instance is left; a range comes from
// the cached copy; a 403 or 404 is never kept.
TEST_F(Serve, BehindACachingNginx) {
    auto first = Start();
    auto second = Start();
    const unsigned short port = FreePort();
    // Removing the cache folder makes the first request for the link a miss, whatever earlier runs
    // left there.
    fs::remove_all(folder / "cache");
    const Nginx nginx(folder / "nginx-cache",
                      GuideNginx("# qpk serve behind a caching nginx",
                                 {{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(first->Port())},
                                  {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(second->Port())},
                                  {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(port)},
                                  {"/var/cache/nginx/qpk", (folder / "cache").string()}}));
    ASSERT_TRUE(Nginx::Listening(port));

    // A link signed with the wrong key gives 403 and one for an unknown name gives 404. Each is
    // asked twice, and the second answer must not come from the cache.
    Link bad;
    bad.key = "not the key";
    Link unknown;
    unknown.name = "other";
    for (const auto& [link, status] : {std::pair{bad, 403}, std::pair{unknown, 404}}) {
        for (int i = 0; i < 2; ++i) {
            const Reply reply = Get(port, link.Target());
            EXPECT_EQ(reply.status, status) << i;
            EXPECT_NE(reply.Field("x-cache-status"), "HIT") << status << " " << i;
        }
    }

    Link link;
    link.picture = "pic";
    link.icon = "ico";
    Link largest;
    largest.params = Bytes(32 * 1024, 'p');
    const std::string expected = AsText(Stamped(link.params, true, true));
    // The first request must be a MISS, so it reached a server; its tag is compared with the HIT's
    // below.
    const Reply miss = Get(port, link.Target());
    ASSERT_EQ(miss.status, 200);
    EXPECT_EQ(miss.Field("x-cache-status"), "MISS");
    EXPECT_TRUE(miss.body == expected);
    // The 32 KiB link is fetched once here so that it is cached before the servers stop.
    EXPECT_EQ(Get(port, largest.Target()).status, 200);
    // Without an instance behind it, nginx answers from its copy.
    first.reset();
    second.reset();
    const Reply hit = Get(port, link.Target());
    ASSERT_EQ(hit.status, 200);
    EXPECT_EQ(hit.Field("x-cache-status"), "HIT");
    EXPECT_TRUE(hit.body == expected);
    // The cached copy keeps the server's absolute expiry, ts plus kMaxAge.
    EXPECT_EQ(ParseDate(hit.Field("expires")), link.ts + kMaxAge);
    EXPECT_EQ(hit.Field("etag"), miss.Field("etag"));
    // 1000 bytes from offset 3,000,000 come from the cached copy, so the stamped file must be
    // longer than 3,000,999 bytes.
    const Reply range = Get(port, link.Target(), {{"Range", "bytes=3000000-3000999"}});
    ASSERT_EQ(range.status, 206);
    EXPECT_EQ(range.Field("x-cache-status"), "HIT");
    EXPECT_TRUE(range.body == expected.substr(3000000, 1000));
    // The largest link must be served from the cache after the servers stop.
    const Reply large = Get(port, largest.Target());
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.Field("x-cache-status"), "HIT");
}

// The operator's guide's nginx terminating TLS, as it stands: curl, trusting
// only a throwaway certificate, gets the stamped bytes and a range over HTTPS,
// and a link asked for over plain HTTP is sent to the same link over HTTPS.
TEST_F(Serve, BehindAnNginxWithTls) {
    const unsigned short https = FreePort();
    const unsigned short plain = FreePort();
    // A self-signed certificate for downloads.example, with the name also in subjectAltName, valid
    // for 2 days, and with an unencrypted key (-nodes).
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=downloads.example "
                    "-addext subjectAltName=DNS:downloads.example -keyout " +
                    Quote(folder / "tls.key") + " -out " + Quote(folder / "tls.pem")),
              0);
    // The guide's listen lines are moved to loopback ports, its IPv6 listen lines are removed by
    // replacing them with "", and its certificate and key paths point at the files made above.
    const Nginx nginx(folder / "nginx-tls",
                      GuideNginx("# qpk serve behind nginx with TLS",
                                 {{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(a->Port())},
                                  {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(b->Port())},
                                  {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(https) + " ssl;"},
                                  {"listen 80;", "listen 127.0.0.1:" + std::to_string(plain) + ";"},
                                  {"listen [::]:443 ssl;", ""},
                                  {"listen [::]:80;", ""},
                                  {"/etc/ssl/certs/downloads.example.pem", Path("tls.pem")},
                                  {"/etc/ssl/private/downloads.example.key", Path("tls.key")}}));
    // Both the HTTPS and the plain port must be accepting before any request.
    ASSERT_TRUE(Nginx::Listening(https));
    ASSERT_TRUE(Nginx::Listening(plain));

    Link link;
    link.picture = "pic";
    const std::string expected = AsText(Stamped(link.params, true, false));
    const std::string curl = "curl -sSf --cacert " + Quote(folder / "tls.pem") + " --resolve downloads.example:" +
                             std::to_string(https) + ":127.0.0.1 ";
    // The URL is single-quoted for the shell, because the target holds '?' and '&'.
    const std::string url = "'https://downloads.example:" + std::to_string(https) + link.Target() + "'";
    ASSERT_EQ(Shell(curl + "-o " + Quote(folder / "tls-whole.exe") + " " + url), 0);
    EXPECT_TRUE(AsText(ReadFile(folder / "tls-whole.exe")) == expected);
    // -r 1000- asks for the range from byte 1000, and the file must hold exactly the tail from
    // there.
    ASSERT_EQ(Shell(curl + "-r 1000- -o " + Quote(folder / "tls-part.exe") + " " + url), 0);
    EXPECT_TRUE(AsText(ReadFile(folder / "tls-part.exe")) == expected.substr(1000));

    // On the plain port the answer is a 301 whose Location keeps the same path and query under
    // https.
    const Reply redirect = Get(plain, link.Target());
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.Field("location"), "https://127.0.0.1" + link.Target());
}

// Every error a link can meet, and what the responses never show.
TEST_F(Serve, ErrorStatuses) {
    const Link good;
    // encoded, ts and sig are the good link's parts; cases splice them into changed queries so
    // that exactly one part is wrong.
    const std::string encoded = Base64Url(good.params);
    const std::string ts = std::to_string(good.ts);
    // A 64-hex-character signature. Changing its second half or its last byte gives 403, so every
    // part of it is compared. "ts=0" plus ts is the same number as different text and still fails,
    // so the text of ts is what is signed. An HMAC over only params and ts also fails, so the name
    // and the IDs are signed too.
    const std::string sig = good.Sig();
    // Applies a change to a default Link and returns its Target, which is signed for the changed
    // values, so only the server's judgement of the change decides the status.
    auto with = [](auto change) {
        Link link;
        change(link);
        return link.Target();
    };
    Link withPicture;
    withPicture.picture = "pic";
    Link withIcon;
    withIcon.icon = "ico";
    // Exactly 32 KiB (32,768 bytes) of params is accepted and 32,769 gives 413, so the limit
    // includes its bound.
    Bytes tooLarge(32 * 1024 + 1, 'p');
    Bytes largest(32 * 1024, 'p');
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        int status;
    };
    // A 400 comes from syntax alone: a missing field, base64 padding, the standard alphabet's '+'
    // and '/', a five-character value with one character left over, percent-encoding, a
    // non-numeric or negative ts, a signature that is short or not hex, a repeated or valueless
    // known field, a fragment, a '/' in a name or ID, or an empty name. Methods other than GET and
    // HEAD give 405; a 70,000-character link gives 413.
    const std::vector<Case> cases = {
        {"NoSig", "GET", "/setup?params=" + encoded + "&ts=" + ts, 400},
        {"NoParams", "GET", "/setup?ts=" + ts + "&sig=" + sig, 400},
        {"NoQuery", "GET", "/setup", 400},
        {"PaddedParams", "GET", "/setup?params=" + encoded + "==&ts=" + ts + "&sig=" + sig, 400},
        {"StandardAlphabet", "GET", "/setup?params=ab+/&ts=" + ts + "&sig=" + sig, 400},
        {"OneCharacterLeftOver", "GET", "/setup?params=abcde&ts=" + ts + "&sig=" + sig, 400},
        {"PercentEncoded", "GET", "/setup?params=%65yJ&ts=" + ts + "&sig=" + sig, 400},
        {"TsNotANumber", "GET", "/setup?params=" + encoded + "&ts=12a&sig=" + sig, 400},
        {"TsNegative", "GET", "/setup?params=" + encoded + "&ts=-5&sig=" + sig, 400},
        {"ShortSig", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + sig.substr(1), 400},
        {"SigNotHex", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + std::string(64, 'g'), 400},
        {"Repeated", "GET", good.Target() + "&ts=" + ts, 400},
        {"RepeatedPicture", "GET", withPicture.Target() + "&picture=pic", 400},
        {"NoValue", "GET", good.Target() + "&picture", 400},
        {"Fragment", "GET", good.Target() + "#x", 400},
        {"PackageInAFolder", "GET", with([](Link& l) { l.name = "x/setup"; }), 400},
        {"Root", "GET", with([](Link& l) { l.name = ""; }), 400},
        {"IdNotAName", "GET", with([](Link& l) { l.picture = "a/b"; }), 400},
        {"WrongSig", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + std::string(64, '0'), 403},
        // Every byte of the signature counts, the last as much as the first.
        {"SigSecondHalfWrong", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + sig.substr(0, 32) +
                                          std::string(32, sig[32] == '0' ? '1' : '0'), 403},
        {"SigLastByteWrong", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + sig.substr(0, 62) +
                                        (sig.substr(62) == "00" ? "01" : "00"), 403},
        {"SigOfOtherParams", "GET", "/setup?params=eyJrIjoyfQ&ts=" + ts + "&sig=" + sig, 403},
        {"SigOfOtherTime", "GET", "/setup?params=" + encoded + "&ts=0" + ts + "&sig=" + sig, 403},
        {"SigOfTheOldForm", "GET", "/setup?params=" + encoded + "&ts=" + ts + "&sig=" + HmacHex(kKey, encoded + "." + ts), 403},
        // The signature covers the name and the IDs: a link for one package
        // fetches no other, configured or not, with no other picture or icon.
        {"SwappedToConfiguredName", "GET", Replaced(good.Target(), "/setup?", "/second?"), 403},
        {"SwappedToUnknownName", "GET", Replaced(good.Target(), "/setup?", "/other?"), 403},
        {"SwappedPicture", "GET", Replaced(withPicture.Target(), "picture=pic", "picture=pic2"), 403},
        {"PictureDropped", "GET", Replaced(withPicture.Target(), "&picture=pic", ""), 403},
        {"PictureAdded", "GET", good.Target() + "&picture=pic", 403},
        {"PictureAsIcon", "GET", Replaced(withPicture.Target(), "picture=pic", "icon=pic"), 403},
        {"SwappedIcon", "GET", Replaced(withIcon.Target(), "icon=ico", "icon=ico2"), 403},
        {"UnknownKeyId", "GET", with([](Link& l) { l.kid = "k9"; }), 403},
        {"KeyWithItsNewline", "GET", with([](Link& l) { l.key = std::string(kKey) + "\n"; }), 403},
        {"Expired", "GET", with([](Link& l) { l.ts = Now() - kMaxAge - 5; }), 403},
        {"Future", "GET", with([](Link& l) { l.ts = Now() + 300; }), 403},
        // Once the signature holds, an unknown name is told.
        {"SignedUnknownPackage", "GET", with([](Link& l) { l.name = "other"; }), 404},
        {"SignedUnknownPicture", "GET", with([](Link& l) { l.picture = "nope"; }), 404},
        {"SignedUnknownIcon", "GET", with([](Link& l) { l.icon = "pic"; }), 404},
        {"Post", "POST", good.Target(), 405},
        {"Put", "PUT", good.Target(), 405},
        {"Delete", "DELETE", good.Target(), 405},
        {"Options", "OPTIONS", good.Target(), 405},
        {"Invented", "FETCH", good.Target(), 405},
        {"ParamsOver32KiB", "GET", with([&](Link& l) { l.params = tooLarge; }), 413},
        {"ParamsOf32KiB", "GET", with([&](Link& l) { l.params = largest; }), 200},
        {"LinkOver64KiB", "GET", "/setup?params=" + std::string(70000, 'A') + "&ts=" + ts + "&sig=" + sig, 413},
    };
    // Error bodies are kept by case name so that the answers can be compared after the loop.
    std::map<std::string, std::string> bodies;
    const std::string keyText = kKey;
    for (const Case& c : cases) {
        // Each case gets its own connection with Connection: close, so ReceiveAll ends when the
        // server closes it.
        const qpk::Descriptor fd = Connect(a->Port());
        ASSERT_TRUE(SendAll(fd.Get(), c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
            << c.name;
        const std::string response = ReceiveAll(fd.Get(), 10s);
        EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response.substr(0, 300);
        bodies[c.name] = BodyOf(response);
        if (c.status == 405) {
            // A 405 names exactly the two methods served, in the Allow field.
            EXPECT_NE(response.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << c.name;
        }
        // No error response may contain the key, the folder's path or the package's file name, and
        // each error body stays under 100 bytes.
        if (c.status != 200) {
            EXPECT_EQ(response.find(keyText), std::string::npos) << c.name;
            EXPECT_EQ(response.find(folder.string()), std::string::npos) << c.name;
            EXPECT_EQ(response.find("signed.exe"), std::string::npos) << c.name;
            EXPECT_LT(BodyOf(response).size(), 100u) << c.name;
        }
    }
    // Before the signature holds, a configured name and an unknown one get the same answer.
    EXPECT_EQ(bodies["SwappedToConfiguredName"], bodies["SwappedToUnknownName"]);
    // A wrong signature on a known name gives the same body as on an unknown name, so names cannot
    // be probed without a signature.
    EXPECT_EQ(bodies["SwappedToConfiguredName"], bodies["WrongSig"]);
}

// Parameters of other names (the tags mail and social platforms add) are not
// the link's: anywhere in the query, the download is the same.
TEST_F(Serve, OtherQueryParametersAreIgnored) {
    Link link;
    link.picture = "pic";
    // The expected download is for the link with the picture, whatever extra parameters are added.
    const std::string expected = AsText(Stamped(link.params, true, false));
    const std::string target = link.Target();
    // The position of '?' lets one variant put fbclid first, before the link's own fields.
    const std::size_t question = target.find('?');
    // Extra pairs at the end, an empty pair ("&&"), a name without a value, a name close to "sig",
    // and an empty name must all leave the download unchanged; NoValue in ErrorStatuses shows that
    // a known name without a value gives 400.
    for (const std::string& changed :
         {target + "&utm_source=newsletter&utm_medium=email", target.substr(0, question + 1) + "fbclid=IwAR0x&" +
                                                                  target.substr(question + 1),
          target + "&&utm_campaign", target + "&sig2=" + std::string(64, '0'), target + "&=x"}) {
        // Each variant must give a 200 and the same body as the plain link.
        const Reply reply = Get(a->Port(), changed);
        EXPECT_EQ(reply.status, 200) << changed;
        EXPECT_TRUE(reply.body == expected) << changed;
    }
}

TEST_F(Serve, MalformedRequestsAreRefused) {
    const std::string target = Link().Target();
    // An absolute target with a path is accepted, but one whose path is empty is not. HTTP/1.1
    // needs exactly one Host, which has no path, user info, bad port or unclosed IPv6 literal. An
    // IPv6 literal with a port and an empty Host are accepted, and HTTP/1.0 may leave Host out. A
    // GET with a body gives 400, and over 64 KiB of headers gives 431.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"NotHttp", "HELLO\r\n\r\n", 400},
        {"NoTarget", "GET HTTP/1.1\r\n\r\n", 400},
        {"RelativeTarget", "GET setup HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"BadVersion", "GET / HTTP/9\r\nHost: a\r\n\r\n", 400},
        {"BadHeader", "GET " + target + " HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"GetWithBody", "GET " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"HeadersOver64KiB", "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(70000, 'f') + "\r\n\r\n",
         431},
        {"AbsoluteTarget", "GET http://example.invalid" + target + " HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"AbsoluteTargetWithEmptyPath", "GET http://example.invalid?x=" + target + " HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"Http11WithoutHost", "GET " + target + " HTTP/1.1\r\n\r\n", 400},
        {"TwoHosts", "GET " + target + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HostWithPath", "GET " + target + " HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"HostWithBadPort", "GET " + target + " HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
        {"HostUnclosedLiteral", "GET " + target + " HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        {"HostWithUserInfo", "GET " + target + " HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        {"HostIpv6", "GET " + target + " HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
        {"HostEmpty", "GET " + target + " HTTP/1.1\r\nHost:\r\n\r\n", 200},
        {"Http10WithoutHost", "GET " + target + " HTTP/1.0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const qpk::Descriptor fd = Connect(a->Port());
        ASSERT_TRUE(SendAll(fd.Get(), c.request)) << c.name;
        // Only the head is read, since only the status is checked.
        const std::string response = ReceiveHead(fd.Get(), 10s);
        EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response;
    }
}

// A transfer coding frames a body the server never reads: whatever it names,
// the request is refused and the connection closed, so that a request hidden
// behind it is never answered.
TEST_F(Serve, TransferEncodingClosesTheConnection) {
    const std::string target = Link().Target();
    // A complete second request sent straight after the first; it must never get a response of its
    // own.
    const std::string hidden = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    // gzip, chunked, identity and the combinations in either order are each refused the same way.
    for (const char* coding : {"gzip", "chunked", "identity", "gzip, chunked", "chunked, gzip"}) {
        const qpk::Descriptor fd = Connect(a->Port());
        ASSERT_TRUE(SendAll(fd.Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding +
                                          "\r\n\r\n" + hidden));
        const std::string received = ReceiveAll(fd.Get(), 5s);
        EXPECT_EQ(StatusOf(received), 400) << coding;
        std::size_t responses = 0;
        // Each response starts with a "HTTP/1.1 " status line, so the count of those strings is
        // the number of responses; it must be 1.
        for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1))
            ++responses;
        EXPECT_EQ(responses, 1u) << coding << ": " << received.substr(0, 400);
    }
}

// Conditional requests in HTTP's order, with list fields over several lines.
TEST_F(Serve, ConditionalRequests) {
    const std::string target = Link().Target();
    // A full GET; its tag and date build the cases, and its body is the reference for the 206 and
    // 200 checks.
    const Reply head = Get(a->Port(), target);
    ASSERT_EQ(head.status, 200);
    const std::string etag = head.Field("etag");
    const std::string modified = head.Field("last-modified");
    const std::int64_t when = ParseDate(modified);
    ASSERT_GT(when, 0);
    // One day, 86,400 seconds, before and after Last-Modified.
    const std::string before = FormatDate(when - 86400);
    const std::string after = FormatDate(when + 86400);
    // If-Match is checked first and is strong, so a weak tag fails with 412, and when it holds
    // If-Unmodified-Since is skipped. If-None-Match likewise overrides If-Modified-Since. An
    // unreadable date is ignored. If-Range applies the range only for the strong tag or the exact
    // Last-Modified date, and Range or If-Range on two lines leaves the range unused.
    const struct {
        const char* name;
        std::string fields;
        int status;
    } cases[] = {
        {"NoneMatchOverTwoLines", "If-None-Match: \"x\"\r\nIf-None-Match: " + etag, 304},
        {"NoneMatchWeak", "If-None-Match: W/" + etag, 304},
        {"MatchHolds", "If-Match: " + etag, 200},
        {"MatchFails", "If-Match: \"x\"", 412},
        {"MatchOverTwoLines", "If-Match: \"x\"\r\nIf-Match: " + etag, 200},
        {"MatchIsStrong", "If-Match: W/" + etag, 412},
        {"MatchAny", "If-Match: *", 200},
        {"UnmodifiedSinceBefore", "If-Unmodified-Since: " + before, 412},
        {"UnmodifiedSinceAfter", "If-Unmodified-Since: " + after, 200},
        {"UnmodifiedSinceUnreadable", "If-Unmodified-Since: yesterday", 200},
        {"MatchBeforeUnmodifiedSince", "If-Match: " + etag + "\r\nIf-Unmodified-Since: " + before, 200},
        {"ModifiedSinceItsDate", "If-Modified-Since: " + modified, 304},
        {"ModifiedSinceBefore", "If-Modified-Since: " + before, 200},
        {"NoneMatchBeforeModifiedSince", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified, 200},
        {"MatchFailsBeforeNoneMatch", "If-Match: \"x\"\r\nIf-None-Match: " + etag, 412},
        {"RangeIfRangeTag", "Range: bytes=0-9\r\nIf-Range: " + etag, 206},
        {"RangeIfRangeDate", "Range: bytes=0-9\r\nIf-Range: " + modified, 206},
        {"RangeIfRangeOtherDate", "Range: bytes=0-9\r\nIf-Range: " + before, 200},
        {"RangeIfRangeWeakTag", "Range: bytes=0-9\r\nIf-Range: W/" + etag, 200},
        {"RangeOverTwoLines", "Range: bytes=0-9\r\nRange: bytes=10-19", 200},
        {"IfRangeOverTwoLines", "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\nIf-Range: " + etag, 200},
    };
    for (const auto& c : cases) {
        const qpk::Descriptor fd = Connect(a->Port());
        // c.fields holds one or more header lines and is ended by the blank line appended here.
        ASSERT_TRUE(SendAll(fd.Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.fields +
                                          "\r\n\r\n"));
        const std::string response = ReceiveAll(fd.Get(), 10s);
        EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response.substr(0, 300);
        if (c.status == 304) {
            // A 304 repeats the exact ETag and an Expires field and has no body.
            EXPECT_NE(response.find("\r\nETag: " + etag + "\r\n"), std::string::npos) << c.name;
            EXPECT_NE(response.find("\r\nExpires: "), std::string::npos) << c.name;
            EXPECT_TRUE(BodyOf(response).empty()) << c.name;
        }
        if (c.status == 412) {
            // A 412 is marked no-store so that no cache keeps the failure.
            EXPECT_NE(response.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.name;
        }
        if (c.status == 206) {
            // A 206 here is always bytes 0-9, the first 10 bytes of the full body.
            EXPECT_EQ(BodyOf(response), head.body.substr(0, 10)) << c.name;
        }
        if (c.status == 200) {
            // Only the length is compared, since a 200 here is the full download.
            EXPECT_EQ(BodyOf(response).size(), head.body.size()) << c.name;
        }
    }
}

// Stops on SIGTERM: no new connections, idle ones closed, the download in
// flight finished; then the bound for one that does not finish.
TEST_F(Serve, StopsOnSigterm) {
    // A 20-second drain leaves the unfinished download time to complete after the signal.
    auto server = Start({"--drain-timeout", "20"});
    const Link link;
    const std::string expected = AsText(DefaultStamp());

    // A kept-alive connection between requests.
    const qpk::Descriptor idle = Connect(server->Port());
    // The HEAD leaves the connection open and idle after its response.
    ASSERT_TRUE(SendAll(idle.Get(), "HEAD " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(StatusOf(ReceiveAll(idle.Get(), 1s)), 200);
    const qpk::Descriptor download = Connect(server->Port(), 4096);
    ASSERT_TRUE(SendAll(download.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Only part of the download is read here, so it is still going when the signal is sent.
    std::string received = ReceiveAll(download.Get(), 5s, 65536);
    ASSERT_EQ(StatusOf(received), 200);

    server->Signal(SIGTERM);
    // Connections are refused soon, while the download is still under way.
    bool refused = false;
    // Connect is tried up to 200 times at 10 ms, about 2 seconds, until it fails.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !Connect(server->Port()).Valid();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    // The idle connection must be closed within 2 seconds while the server is still running for
    // the download.
    EXPECT_TRUE(ClosedWithin(idle.Get(), 2s));
    EXPECT_TRUE(server->Running());
    // The rest is read within 20 seconds, and the body must be the whole file.
    received += ReceiveAll(download.Get(), 20s);
    EXPECT_TRUE(BodyOf(received) == expected);
    // Once the download is done, the process must exit with status 0 within 5 seconds.
    EXPECT_EQ(server->Wait(5s), std::optional<int>(0));

    // A download that makes no progress is cut when the stop's time is up.
    auto stalled = Start({"--drain-timeout", "1"});
    const qpk::Descriptor stuck = Connect(stalled->Port(), 4096);
    ASSERT_TRUE(SendAll(stuck.Get(), "GET " + link.Target() + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(StatusOf(ReceiveAll(stuck.Get(), 5s, 100)), 200);
    const auto signalled = std::chrono::steady_clock::now();
    stalled->Signal(SIGTERM);
    EXPECT_EQ(stalled->Wait(10s), std::optional<int>(0));
    // The exit must come less than 4 seconds after SIGTERM, far below the 10-second wait allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);
}

// A bounded run of abuse on one instance: no crash, idle and stalled
// connections dropped after the timeout, memory bounded, and it still serves.
TEST_F(Serve, SurvivesAbuseWithBoundedMemory) {
    // The 2-second timeout lets the idle and stalled connections be dropped within this test's
    // waits.
    auto server = Start({"--timeout", "2"});
    const unsigned short port = server->Port();
    // The descriptor count before any abuse, which the server must return to at the end.
    const std::size_t baseline = server->OpenDescriptors();
    const std::string target = Link().Target();

    std::vector<qpk::Descriptor> idle;
    // 1000 connections that never send anything.
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(Connect(port));
        ASSERT_TRUE(idle.back().Valid()) << i;
    }
    std::vector<qpk::Descriptor> stalled;
    // 200 downloads that are requested but never read.
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(Connect(port, 4096));
        ASSERT_TRUE(SendAll(stalled.back().Get(), "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }

    std::mt19937 random(7);
    // Opens a connection, sends the request, closes the write side so the server sees its end, and
    // returns the status from up to 4096 bytes of reply.
    auto answer = [&](const std::string& request) {
        const qpk::Descriptor fd = Connect(port);
        SendAll(fd.Get(), request);
        shutdown(fd.Get(), SHUT_WR);
        return StatusOf(ReceiveAll(fd.Get(), 5s, 4096));
    };
    for (int i = 0; i < 300; ++i) {
        // Junk is 1 to 2000 random bytes; even rounds send it raw, odd rounds place it in a GET's
        // path.
        std::string junk(1 + random() % 2000, '\0');
        for (char& c : junk) c = static_cast<char>(random());
        const int status = answer(i % 2 == 0 ? junk : "GET /" + junk + " HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_TRUE(status == 0 || status == 400 || status == 404) << i << ": " << status;
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(answer("GET /setup?params=" + std::string(1 << 20, 'A') + " HTTP/1.1\r\n\r\n"), 413);
    std::string flood;
    // The 8000 lines take 86,890 bytes (8 bytes each for 0-9, 9 for 10-99, 10 for 100-999, 11 for
    // 1000-7999), over 64 KiB, so 431.
    for (int i = 0; i < 8000; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answer("GET " + target + " HTTP/1.1\r\n" + flood + "\r\n"), 431);
    std::string many;
    // 1000 such lines take 9,890 bytes, below the limit, so with a Host this request is a 200.
    for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(answer("GET " + target + " HTTP/1.1\r\nHost: a\r\n" + many + "\r\n"), 200);

    // A well-behaved download still gets its bytes while all that goes on.
    EXPECT_TRUE(Get(port, target).body == AsText(DefaultStamp()));
    // The peak is read after all the abuse and the good download.
    const long peakKiB = server->PeakKiB();
    // Idle connections and stalled downloads are dropped after the timeout:
    // the server holds no more descriptors than before.
    std::size_t open = 0;
    // Counts idle connections still open after 5 seconds; there must be none.
    for (const auto& fd : idle) open += ClosedWithin(fd.Get(), 5s) ? 0 : 1;
    EXPECT_EQ(open, 0u);
    // The stalled downloads may take longer to be dropped, so the count is polled for up to 6
    // seconds.
    const auto end = std::chrono::steady_clock::now() + 6s;
    while (server->OpenDescriptors() > baseline && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(server->OpenDescriptors(), baseline);
    EXPECT_TRUE(server->Running());
    EXPECT_EQ(Get(port, target).status, 200);
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory is held in quarantine: the bound
    // is checked in the plain build.
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident memory in KiB";
#endif
    // The peak is written to the test report in every build, including the one that skips the
    // bound.
    RecordProperty("peak_kib", std::to_string(peakKiB));
}

TEST_F(Serve, RefusesToStartWithBadFiles) {
    // A key file holding only a newline counts as empty, so the newline is not taken as key
    // material.
    WriteText(folder / "empty-key", "\n");
    // One byte over trailer::kMaxBlobSize, which the refusal message gives as 20 MiB.
    WriteFile(folder / "big.bmp", Bytes(trailer::kMaxBlobSize + 1, 0));
    // Usage errors exit with 2 and file errors with 1; each message must contain the case's text
    // and end in exactly one newline, a single line.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"NoPackage", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key")}, 2, "needs"},
        {"NoListen", {"--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "needs"},
        {"BadAddress", {"--listen", "localhost:80", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "ADDR"},
        {"BadPort", {"--listen", "127.0.0.1:70000", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe")}, 2, "PORT"},
        {"BadName", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a/b=" + Path("signed.exe")}, 2, "name"},
        {"SameNameTwice", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--package", "a=" + Path("signed.exe")}, 2, "twice"},
        {"NoKeyFile", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("none"), "--package", "a=" + Path("signed.exe")}, 1, "cannot open"},
        {"EmptyKey", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("empty-key"), "--package", "a=" + Path("signed.exe")}, 1, "empty"},
        {"Unsigned", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("built.exe")}, 1, "not a signed package"},
        {"PictureTooBig", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--picture", "p=" + Path("big.bmp")}, 1, "20 MiB"},
        {"BadMaxAge", {"--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package", "a=" + Path("signed.exe"), "--max-age", "0"}, 2, "max-age"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        // RunQpk runs the serve command in-process; each case must fail at startup, so it returns.
        EXPECT_EQ(qpk::RunQpk(args, out, err), c.status) << c.name << ": " << err.str();
        const std::string message = err.str();
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        // Exactly one newline in the error output, so each refusal is a single line.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << c.name << ": " << message;
    }
    // A stamped package is served as it was signed, not stamped twice.
    const Bytes stamped = DefaultStamp();
    WriteFile(folder / "already.exe", stamped);
    std::ostringstream out, err;
    EXPECT_EQ(qpk::RunQpk({"serve", "--listen", "127.0.0.1:0", "--hmac-key-file", Path("key"), "--package",
                           "a=" + Path("already.exe")},
                          out, err),
              1);
    EXPECT_NE(err.str().find("already carries per-download data"), std::string::npos) << err.str();
}

}  // namespace

// Links whose parameters differ but have the same length are different
// entities: their strong tags differ, so that neither a cache's revalidation
// nor a resumed download (If-Range) takes the bytes of one for the other.
TEST_F(Serve, EntityTagsTellParametersApart) {
    // The two params have the same length and differ in one character, so any tag built from the
    // length alone would be shared.
    Link first, second;
    first.params = {'{', '"', 'k', '"', ':', '1', '}'};
    second.params = {'{', '"', 'k', '"', ':', '2', '}'};
    const Reply one = Get(a->Port(), first.Target());
    const Reply other = Get(a->Port(), second.Target());
    ASSERT_EQ(one.status, 200);
    ASSERT_EQ(other.status, 200);
    EXPECT_NE(one.Field("etag"), other.Field("etag"));
    // The other link's tag must not match, so the second link gives a full 200 instead of a 304.
    EXPECT_EQ(Get(a->Port(), second.Target(), {{"If-None-Match", one.Field("etag")}}).status, 200);
    // A resume with the first link's tag is refused as a range and answered with the second link's
    // whole file.
    const Reply resumed = Get(a->Port(), second.Target(), {{"Range", "bytes=100-"}, {"If-Range", one.Field("etag")}});
    EXPECT_EQ(resumed.status, 200);
    EXPECT_TRUE(resumed.body == other.body);
}
