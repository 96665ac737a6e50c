/*
 * Checks the single verdict that ReportPackage gives for a package file read from memory. A table
 * of built files checks how the launcher's message, the structure message and SignedFault combine
 * into Fault and Sound. Further tests cover a data fault the launcher lets through, the values the
 * launcher read, and BareImageEnd over bare images. The files start as a test signed package and
 * are optionally stamped: a stamp is planned on the read package and the plan is applied to a copy
 * of the bytes.
 */
#include "PackageReport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ImageLayout.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "PeFormatException.h"
#include "TestImage.h"
#include "TestPackage.h"

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The whole vector is the source, so the size passed is its length.
PackageReport Report(const Bytes& file) {
    MemorySource source(file);
    return ReportPackage(source, file.size());
}

// Reads the file as a signed package and plans a stamp of version, params text and picture with an
// empty last member. The picture defaults to empty.
Bytes Stamp(const Bytes& file, std::int32_t version, const std::string& text, const std::string& picture = "") {
    MemorySource source(file);
    return ApplyPlan(file, PlanStamp(ReadSignedPackage(source, file.size()), {version, Text(text), Text(picture), {}}));
}

Bytes Signed() { return TestSignedPackage(TestSignatureEntry(0x40)); }

struct ReportCase {
    const char* name;
    std::function<Bytes()> file;
    bool headers;
    const char* launcher;   // the launcher's message, "" when it accepts
    const char* structure;  // the start of the structure's message, "" when sound
    const char* signedFault;  // the start of SignedFault()
};

// Lets gtest print a parameter by its name instead of by its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class PackageReportCase : public testing::TestWithParam<ReportCase> {};

// Every reader of the report (inspect, verify, build, serve) sees one verdict
// per file, whatever part of it failed.
TEST_P(PackageReportCase, JudgesTheFileOnce) {
    const ReportCase& c = GetParam();
    const PackageReport report = Report(c.file());
    EXPECT_EQ(report.headers.has_value(), c.headers);
    EXPECT_EQ(report.launcher.message, c.launcher);
    // rfind(prefix, 0) == 0 is a starts-with test. With the empty check below, an expected ""
    // means the message must be empty.
    EXPECT_EQ(report.structureMessage.rfind(c.structure, 0), 0u) << report.structureMessage;
    EXPECT_EQ(report.structureMessage.empty(), std::string(c.structure).empty()) << report.structureMessage;
    EXPECT_EQ(report.SignedFault().rfind(c.signedFault, 0), 0u) << report.SignedFault();
    EXPECT_EQ(report.SignedFault().empty(), std::string(c.signedFault).empty()) << report.SignedFault();
    // The report is sound exactly when it gives no fault.
    EXPECT_EQ(report.Sound(), report.Fault().empty());
    // For these files, Fault picks the launcher's message when the launcher refuses and the
    // structure message otherwise.
    EXPECT_EQ(report.Fault(), report.launcher.Accepted() ? report.structureMessage : report.launcher.message);
}

// When the image cannot be read, all three messages are the same header error. A signed file that
// was never stamped is refused by the launcher alone, while its structure and signed data are
// sound.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageReportCase,
    testing::Values(
        ReportCase{"NoPeFile", [] { return Text("MZ? not an image at all"); }, false,
                   image_messages::kBadLfanew, image_messages::kBadLfanew, image_messages::kBadLfanew},
        ReportCase{"SignedNotStamped", Signed, true, trailer_messages::kNotPackage, "", ""},
        ReportCase{"Stamped", [] { return Stamp(Signed(), 1, "e30"); }, true, "", "", ""},
        ReportCase{"StampedDataTheLauncherRefuses",
                   [] {
                       Bytes file = Stamp(Signed(), 2, "e30", "picture");
                       // The picture size field, counted back from the file end, is set one past
                       // the largest blob size. The launcher refuses, the structure stays sound,
                       // and the signed check reports the same message.
                       PutU32(file, file.size() - trailer::kPictureSizeBack, trailer::kMaxBlobSize + 1);
                       return file;
                   },
                   true, trailer_messages::kPictureTooBig, "", trailer_messages::kPictureTooBig},
        ReportCase{"StampedIconTheLauncherRefuses",
                   [] {
                       Bytes file = Stamp(Signed(), 2, "e30", "picture");
                       PutU32(file, file.size() - trailer::kIconSizeBack, trailer::kMaxBlobSize + 1);
                       return file;
                   },
                   true, trailer_messages::kIconTooBig, "", trailer_messages::kIconTooBig},
        ReportCase{"StructureTheLauncherTakes",
                   [] {
                       Bytes file = Stamp(Signed(), 1, "e30");
                       file.insert(file.end() - 16, 8, 0x55);  // bytes between the text and the trailer...
                       // Rewrites the size at 0x80 + kSecuritySizeOffset so that the table, taken
                       // to start at 0x800, again reaches the file end after the eight inserted
                       // bytes.
                       PutU32(file, 0x80 + pe::kSecuritySizeOffset, static_cast<std::uint32_t>(file.size() - 0x800));
                       PutU32(file, file.size() - trailer::kSignatureSizeBack, 0x41);  // ...and a size off by one
                       return file;
                   },
                   true, "", "the trailer's signature size (65)", "the trailer's signature size (65)"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// Per-download data that leaves a byte of the table unaccounted for: the
// launcher takes the package, the report does not.
TEST(PackageReport, FaultsBytesThatBelongToNoBlob) {
    Bytes file = Stamp(Signed(), 1, "e30");
    // Lowering paramsSize to 2 leaves bytes that no blob claims, and the expected message counts
    // one. Neither the launcher nor the structure check notices this.
    PutU32(file, file.size() - trailer::kParamsSizeBack, 2);
    const PackageReport report = Report(file);
    EXPECT_TRUE(report.launcher.Accepted()) << report.launcher.message;
    EXPECT_TRUE(report.structureMessage.empty()) << report.structureMessage;
    ASSERT_TRUE(report.signedPackage);
    EXPECT_EQ(report.dataMessage.rfind("1 byte between the signature entry and the trailer", 0), 0u) << report.dataMessage;
    EXPECT_FALSE(report.Sound());
    // Fault falls to dataMessage when the launcher and the structure find nothing.
    EXPECT_EQ(report.Fault(), report.dataMessage);
}

TEST(PackageReport, CarriesWhatTheLauncherRead) {
    const PackageReport report = Report(Stamp(Signed(), 2, "eyJhIjoxfQ", "pic"));
    ASSERT_TRUE(report.Sound()) << report.Fault();
    ASSERT_TRUE(report.launcher.layout && report.launcher.trailer && report.launcher.params && report.signedPackage);
    EXPECT_EQ(report.launcher.layout->payloadOffset, 0x600u);
    // pictureSize is the length of "pic".
    EXPECT_EQ(report.launcher.trailer->pictureSize, 3);
    // The launcher gives the params back as {"a":1}, not as the stamped text, so what it carries
    // is the decoded form.
    EXPECT_EQ(*report.launcher.params, Text("{\"a\":1}"));
    EXPECT_TRUE(report.signedPackage->Stamped());
}

// The image end of a bare launcher: what the launcher will find in any
// package built from it, or the reason there is none.
TEST(BareImageEnd, HoldsForEveryPackageBuiltFromTheImage) {
    // Builds headers with the given sections, then sets the file to size bytes: it fills with 0xCC
    // or cuts off what lies past size.
    auto image = [](std::vector<TestSection> sections, std::size_t size) {
        TestImage headers;
        headers.sections = std::move(sections);
        Bytes file = headers.Headers();
        file.resize(size, 0xCC);
        return file;
    };
    // The messages give sizes in decimal: 0x600 is 1536, 0x700 is 1792, 0x601 is 1537 and 0x500 is
    // 1280.
    const struct {
        const char* name;
        Bytes file;
        const char* fault;  // the start of the message, "" when the image is usable
    } cases[] = {
        {"Bare", image({{0x400, 0x200}}, 0x600), ""},
        {"EmptySectionAtTheEnd", image({{0x400, 0x200}, {0x600, 0}}, 0x600), ""},
        // Skipped while the file ends at 0x600, counted once the payload is
        // appended: the image end would move 0x100 bytes into the installer.
        {"SectionBehindTheEnd", image({{0x400, 0x200}, {0x700, 0}}, 0x600),
         "has a section (number 2) whose raw data starts at 1792, behind the file's end at 1536"},
        {"SectionOneByteBehindTheEnd", image({{0x400, 0x200}, {0x601, 0}}, 0x600),
         "has a section (number 2) whose raw data starts at 1537"},
        {"Truncated", image({{0x400, 0x200}}, 0x500), "is truncated: its image ends at 1536, but the file has 1280"},
        {"Tail", image({{0x400, 0x200}}, 0x601), "has 1 bytes behind its image end"},
        {"Signed", Signed(), "is signed"},
        {"NotAnImage", Text("MZ"), "is not usable: The file is not a valid executable"},
    };
    for (const auto& c : cases) {
        MemorySource source(c.file);
        std::string fault;
        try {
            // A usable image must end exactly at the file's end. Any other image must throw a
            // PeFormatException, whose message is kept for the checks below.
            EXPECT_EQ(BareImageEnd(source, ReportPackage(source, c.file.size())), c.file.size()) << c.name;
        } catch (const PeFormatException& error) {
            fault = error.what();
        }
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.name << ": " << fault;
        // An expected "" requires that nothing was thrown.
        EXPECT_EQ(fault.empty(), std::string(c.fault).empty()) << c.name << ": " << fault;
    }
}

}  // namespace
