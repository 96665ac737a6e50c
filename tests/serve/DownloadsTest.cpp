// The conditional and range rules on a planned download, and HTTP dates.
#include <gtest/gtest.h>

#include "Downloads.h"

using namespace qpk::serve;

namespace {

// HttpDate writes the fixed-length form ending in GMT; ParseHttpDate also reads the two-digit-year
// form with a weekday name and the asctime form, and trims surrounding spaces.
TEST(Downloads, HttpDatesInEveryForm) {
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "})
        EXPECT_EQ(ParseHttpDate(text), std::optional<std::int64_t>(784111777)) << text;
    // Refused: empty text, a word, a date without GMT, and text after the zone.
    for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x"})
        EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
}

// The third argument asks for strong comparison: a W/ tag then no longer matches, "*" matches any
// tag, and a list with junk between entries fails whole even though "abc" is in it.
TEST(Downloads, EntityTagLists) {
    const std::string tag = "\"abc\"";
    const struct {
        std::string list;
        bool weak, strong;
    } cases[] = {
        {"\"abc\"", true, true},       {"W/\"abc\"", true, false}, {"\"x\", \"abc\"", true, true},
        {"\"x\",W/\"abc\"", true, false}, {"*", true, true},        {"\"abcd\"", false, false},
        {"abc", false, false},         {"\"x\" junk \"abc\"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EtagListMatches(c.list, tag, false), c.weak) << c.list;
        EXPECT_EQ(EtagListMatches(c.list, tag, true), c.strong) << c.list;
    }
}

TEST(Downloads, ConditionsInHttpsOrder) {
    Download download;
    download.etag = "\"e\"";
    download.size = 100;
    download.lastModified = 1000000;
    // An hour after the last modification, so a date in If-Range is old enough to validate a
    // range.
    const std::int64_t now = download.lastModified + 3600;
    const std::string at = HttpDate(download.lastModified);
    const std::string before = HttpDate(download.lastModified - 1);
    const std::string later = HttpDate(download.lastModified + 1);
    auto conditions = [](auto change) {
        Conditions c;
        change(c);
        return c;
    };
    // Only for 206 are first and size checked: "bytes=-5" of 100 bytes gives first 95, size 5;
    // "bytes=10-19" gives 10 bytes from 10; a repeated date or range is ignored; an If-Range date
    // must equal the modification time, and a later or unreadable one drops the range.
    const struct {
        const char* name;
        Conditions conditions;
        int status;
        std::uint64_t first = 0, size = 0;
    } cases[] = {
        {"None", {}, 200},
        {"MatchFails", conditions([](Conditions& c) { c.ifMatch = "\"x\""; }), 412},
        {"MatchWinsOverUnmodifiedSince",
         conditions([&](Conditions& c) { c.ifMatch = "\"e\"", c.ifUnmodifiedSince = before; }), 200},
        {"UnmodifiedSinceBefore", conditions([&](Conditions& c) { c.ifUnmodifiedSince = before; }), 412},
        {"UnmodifiedSinceAt", conditions([&](Conditions& c) { c.ifUnmodifiedSince = at; }), 200},
        {"UnmodifiedSinceTwice",
         conditions([&](Conditions& c) { c.ifUnmodifiedSince = before + ", " + before, c.repeatedDate = true; }), 200},
        {"NoneMatch", conditions([](Conditions& c) { c.ifNoneMatch = "W/\"e\""; }), 304},
        {"NoneMatchWinsOverModifiedSince",
         conditions([&](Conditions& c) { c.ifNoneMatch = "\"x\"", c.ifModifiedSince = later; }), 200},
        {"ModifiedSinceAt", conditions([&](Conditions& c) { c.ifModifiedSince = at; }), 304},
        {"ModifiedSinceBefore", conditions([&](Conditions& c) { c.ifModifiedSince = before; }), 200},
        {"PreconditionBeforeNotModified",
         conditions([](Conditions& c) { c.ifMatch = "\"x\"", c.ifNoneMatch = "\"e\""; }), 412},
        {"Range", conditions([](Conditions& c) { c.range = "bytes=10-19"; }), 206, 10, 10},
        {"RangeTwice", conditions([](Conditions& c) { c.range = "bytes=10-19", c.repeatedRange = true; }), 200},
        {"IfRangeTag", conditions([](Conditions& c) { c.range = "bytes=-5", c.ifRange = "\"e\""; }), 206, 95, 5},
        {"IfRangeOtherTag", conditions([](Conditions& c) { c.range = "bytes=-5", c.ifRange = "\"x\""; }), 200},
        {"IfRangeDate", conditions([&](Conditions& c) { c.range = "bytes=0-0", c.ifRange = at; }), 206, 0, 1},
        {"IfRangeOtherDate", conditions([&](Conditions& c) { c.range = "bytes=0-0", c.ifRange = later; }), 200},
        {"IfRangeUnreadable", conditions([](Conditions& c) { c.range = "bytes=0-0", c.ifRange = "soon"; }), 200},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Evaluate(c.conditions, download, now);
        EXPECT_EQ(outcome.status, c.status) << c.name;
        if (c.status == 206) {
            ASSERT_TRUE(outcome.span) << c.name;
            EXPECT_EQ(outcome.span->first, c.first) << c.name;
            EXPECT_EQ(outcome.span->size, c.size) << c.name;
        }
    }
    // A date validates a range only once it is a minute old.
    Conditions fresh;
    fresh.range = "bytes=0-0";
    fresh.ifRange = at;
    // Thirty seconds after the modification the date is too new to validate, so the range is
    // dropped and the whole body is sent.
    EXPECT_EQ(Evaluate(fresh, download, download.lastModified + 30).status, 200);
    fresh.range = "bytes=100-";
    // "bytes=100-" starts at the size, beyond the last byte, yet an If-Range that fails still
    // drops the range first, giving 200.
    EXPECT_EQ(Evaluate(fresh, download, download.lastModified + 30).status, 200);
    fresh.ifRange.reset();
    // Without If-Range the same range is kept and, being unsatisfiable, makes Evaluate throw
    // Refusal instead of returning a status.
    EXPECT_THROW(Evaluate(fresh, download, now), Refusal);
}

}  // namespace
