/*
 * Checks ReadImageLayout against a MemorySource that holds only headers built by TestImage, with a
 * callback reporting the file's size. ValidImage and FromImage give a package whose sections end
 * at 0x1000 and whose 0x200-byte certificate table ends the file at 0x3200, so the payload is the
 * 0x2000 bytes between. The failure table damages one field at a time and expects the message of
 * the first check that fails. The other tests pin the payload numbers, the payload's size limit,
 * when the file size is asked for, and which section decides the image end.
 */
#include "ImageLayout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PeFormatException.h"
#include "TestImage.h"

using namespace qpk;

namespace {

using namespace image_messages;

// A package whose headers are the only real bytes: the stream holds them, and
// the reported file size stands for the rest of the file.
struct Package {
    std::vector<std::uint8_t> bytes;
    // What the size callback reports; only the headers are held in bytes.
    std::uint64_t fileSize;
};

// A well-formed package: image end 0x1000, payload up to 0x3000, table of 0x200.
TestImage ValidImage() {
    TestImage image;
    image.sections = {{0x400, 0x600}, {0xA00, 0x600}};
    image.certificateOffset = 0x3000;
    image.certificateSize = 0x200;
    return image;
}

Package FromImage(const TestImage& image) {
    // The file ends where the table ends: 0x3000 + 0x200 = 0x3200.
    return {image.Headers(), std::uint64_t{image.certificateOffset} + image.certificateSize};
}

// The layout, or the format message raised while reading it.
struct Outcome {
    std::string message;
    ImageLayout layout;
};

// With no callback given, the package's fileSize is reported. Only PeFormatException is caught; an
// empty message means the layout was read.
Outcome Read(const Package& package, const std::function<std::uint64_t()>& size = nullptr) {
    MemorySource stream(package.bytes);
    Outcome outcome;
    try {
        outcome.layout = ReadImageLayout(stream, size ? size : [&] { return package.fileSize; });
    } catch (const PeFormatException& error) {
        outcome.message = error.what();
    }
    return outcome;
}

struct FailureCase {
    const char* name;
    std::function<void(Package&)> damage;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ImageLayoutFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ImageLayoutFailure, ReportsTheEarliestFailingTest) {
    Package package = FromImage(ValidImage());
    GetParam().damage(package);
    EXPECT_EQ(Read(package).message, GetParam().message);
}

void SetU32(Package& p, std::size_t offset, std::uint32_t v) { PutU32(p.bytes, offset, v); }
void SetU16(Package& p, std::size_t offset, std::uint16_t v) { PutU16(p.bytes, offset, v); }
// Offsets below count from the NT headers at 0x80: +24 is the optional header's magic, +152 and
// +156 the certificate table's offset and size, +248 the section table, whose second entry keeps
// its raw size at +40+16 and its file pointer at +40+20.
constexpr std::size_t kNt = 0x80;

// Lfanew 4097 and 0xFFFFFF80 are refused, while 4096 passes in AcceptsLfanew4096; cutting the
// headers short before a field gives the message of the check that needs it.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageLayoutFailure,
    testing::Values(
        FailureCase{"NoMz", [](Package& p) { SetU16(p, 0, 0x4D5A); }, kMissingMz},
        FailureCase{"EmptyFile", [](Package& p) { p.bytes.clear(); }, kMissingMz},
        FailureCase{"OneByte", [](Package& p) { p.bytes.resize(1); }, kMissingMz},
        FailureCase{"CutInsideLfanew", [](Package& p) { p.bytes.resize(62); }, kBadLfanew},
        FailureCase{"LfanewZero", [](Package& p) { SetU32(p, 60, 0); }, kBadLfanew},
        FailureCase{"Lfanew4097", [](Package& p) { SetU32(p, 60, 4097); }, kBadLfanew},
        FailureCase{"LfanewNegative", [](Package& p) { SetU32(p, 60, 0xFFFFFF80); }, kBadLfanew},
        FailureCase{"NoPe", [](Package& p) { SetU32(p, kNt, 0x00014550); }, kMissingPe},
        FailureCase{"NtBlockPastEnd", [](Package& p) { p.bytes.resize(kNt + 2); }, kMissingPe},
        FailureCase{"Pe32Plus", [](Package& p) { SetU16(p, kNt + 24, 0x020B); }, kNotPe32},
        FailureCase{"CutBeforeMagic", [](Package& p) { p.bytes.resize(kNt + 25); }, kNotPe32},
        FailureCase{"CutBeforeSecurityEntry", [](Package& p) { p.bytes.resize(kNt + 150); }, kNotSigned},
        FailureCase{"NoCertificateOffset", [](Package& p) { SetU32(p, kNt + 152, 0); }, kNotSigned},
        FailureCase{"NoCertificateSize", [](Package& p) { SetU32(p, kNt + 156, 0); }, kNotSigned},
        FailureCase{"OneByteAppended", [](Package& p) { p.fileSize += 1; }, kBadFileSize},
        FailureCase{"OneByteCut", [](Package& p) { p.fileSize -= 1; }, kBadFileSize},
        // The low 32 bits of a 4 GiB file would match; the file is refused whole.
        FailureCase{"FourGibFile", [](Package& p) { p.fileSize += 0x100000000ULL; }, kBadFileSize},
        // A table that ends the file, the file past 4 GiB: refused for its size,
        // though offset plus size (in 64 bits) is the file's size.
        FailureCase{"TableEndsPast4GiB",
                    [](Package& p) {
                        // Offset 0xFFFFFF00 plus 0x200 is 0x100000100, equal to the file size only
                        // in 64 bits.
                        SetU32(p, kNt + 152, 0xFFFFFF00);
                        SetU32(p, kNt + 156, 0x200);
                        p.fileSize = 0x100000100ULL;
                    },
                    kBadFileSize},
        // Offset plus size wraps past 2^32 onto the real file size.
        FailureCase{"TableEndWraps",
                    [](Package& p) {
                        SetU32(p, kNt + 152, 0xFFFFFF00);
                        // The size is chosen so that 0xFFFFFF00 plus it, cut to 32 bits, is
                        // 0x3200: 0xFFFFFF00 + 0x3300 = 0x100003200.
                        SetU32(p, kNt + 156, static_cast<std::uint32_t>(p.fileSize + 0x100));
                    },
                    kBadFileSize},
        FailureCase{"TableAtImageEnd",
                    [](Package& p) {
                        // A table from 0x1000 to 0x3200 starts right at the image end, leaving a
                        // payload of zero bytes.
                        SetU32(p, kNt + 152, 0x1000);
                        SetU32(p, kNt + 156, 0x2200);
                    },
                    kNoPayload},
        FailureCase{"TableBeforeImageEnd",
                    [](Package& p) {
                        // Starting at 0xF00, the table overlaps the image, which ends at 0x1000.
                        SetU32(p, kNt + 152, 0xF00);
                        SetU32(p, kNt + 156, 0x2300);
                    },
                    kNoPayload},
        // A section starting exactly at the file's end still takes part.
        FailureCase{"SectionAtFileEnd", [](Package& p) { SetU32(p, kNt + 248 + 40 + 20, 0x3200); }, kNoPayload},
        FailureCase{"SectionTableCut", [](Package& p) { p.bytes.pop_back(); }, kNoPayload},
        // An image end past 2^32 must not wrap to a small payload offset.
        FailureCase{"ImageEndWraps", [](Package& p) { SetU32(p, kNt + 248 + 40 + 16, 0xFFFFF800); }, kNoPayload}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ImageLayout, LocatesPayloadAndTable) {
    const Outcome outcome = Read(FromImage(ValidImage()));
    ASSERT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.layout.certificateOffset, 0x3000u);
    EXPECT_EQ(outcome.layout.certificateSize, 0x200u);
    // 0x1000 is the second section's end, 0xA00 + 0x600, and 0x2000 the gap up to the table.
    EXPECT_EQ(outcome.layout.payloadOffset, 0x1000u);
    EXPECT_EQ(outcome.layout.payloadSize, 0x2000);
}

// The payload may fill 2^31 - 1 bytes, not one more.
TEST(ImageLayout, PayloadUpToItsLimit) {
    // With the payload starting at 0x1000, these sizes put the table at 0x80000FFF and 0x80001000.
    for (const std::uint32_t payload : {0x7FFFFFFFu, 0x80000000u}) {
        TestImage image = ValidImage();
        image.certificateOffset = 0x1000 + payload;
        const Outcome outcome = Read(FromImage(image));
        if (payload == 0x7FFFFFFFu) {
            EXPECT_EQ(outcome.message, "");
            EXPECT_EQ(outcome.layout.payloadSize, 0x7FFFFFFF);
        } else {
            EXPECT_EQ(outcome.message, kNoPayload);
        }
    }
}

TEST(ImageLayout, AcceptsLfanew4096) {
    TestImage image = ValidImage();
    image.lfanew = 4096;
    // The one section ends at 0x2000 + 0x200 = 0x2200, which becomes the payload offset.
    image.sections = {{0x2000, 0x200}};
    EXPECT_EQ(Read(FromImage(image)).layout.payloadOffset, 0x2200u);
}

TEST(ImageLayout, TestsTheSignatureBeforeAskingTheFileSize) {
    TestImage image = ValidImage();
    image.certificateSize = 0;
    bool asked = false;
    // certificateSize 0 must fail as kNotSigned without the callback being called; the comma
    // expression records the call and returns 0.
    const Outcome outcome = Read(FromImage(image), [&] { return asked = true, std::uint64_t{0}; });
    EXPECT_EQ(outcome.message, kNotSigned);
    EXPECT_FALSE(asked);
}

struct WalkCase {
    const char* name;
    std::vector<TestSection> sections;
    std::uint32_t payloadOffset;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class SectionWalk : public testing::TestWithParam<WalkCase> {};

// The section with the largest nonzero file pointer not past the file's size decides, by its
// pointer plus size, and of equal pointers the first wins: in LastInFileNotLastInTable 0x800 +
// 0x100 gives 0x900, though the other section ends at 0xC00. With no sections the payload starts
// at 0.
TEST_P(SectionWalk, FarthestSectionDecidesTheImageEnd) {
    TestImage image = ValidImage();
    image.sections = GetParam().sections;
    const Outcome outcome = Read(FromImage(image));
    ASSERT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.layout.payloadOffset, GetParam().payloadOffset);
    // payloadSize is signed 32-bit, so the expected value is cast.
    EXPECT_EQ(outcome.layout.payloadSize, static_cast<std::int32_t>(0x3000 - GetParam().payloadOffset));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SectionWalk,
    testing::Values(WalkCase{"NoSections", {}, 0},
                    WalkCase{"LastInFileNotLastInTable", {{0x800, 0x100}, {0x400, 0x800}}, 0x900},
                    WalkCase{"FirstOfEqualPointersWins", {{0x400, 0x100}, {0x400, 0x900}}, 0x500},
                    WalkCase{"PointerZeroNeverChosen", {{0, 0x2800}, {0x400, 0x100}}, 0x500},
                    WalkCase{"PointerBeyondFileSkipped", {{0x400, 0x100}, {0x3201, 0x10}}, 0x500}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(ImageLayout, ExamplePackage) {
    TestImage image;
    // The last section ends at 549888 + 11264 = 561152, the payload offset; the table at 25023008
    // leaves 25023008 - 561152 = 24461856 payload bytes, and the file ends at 25023008 + 10808 =
    // 25033816.
    image.sections = {{0x400, 0x1000}, {0x1400, 0x200}, {0x1600, 0x200}, {0x1800, 0x200}, {549888, 11264}};
    image.certificateOffset = 25023008;
    image.certificateSize = 10808;
    const Package package{image.Headers(), 25033816};
    const Outcome outcome = Read(package);
    ASSERT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.layout.payloadOffset, 561152u);
    EXPECT_EQ(outcome.layout.payloadSize, 24461856);
}

}  // namespace
