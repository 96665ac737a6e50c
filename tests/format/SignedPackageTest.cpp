/*
 * Tests how a signed package is read (launcher layout, certificate table, signature entry and
 * optional trailer), how stamp, strip and build edits are planned, and which byte ranges the
 * Authenticode hash covers. Most tests make a package with TestSignedPackage, read it through
 * MemorySource and ReadSignedPackage, and then check the fields read or pass the result to
 * PlanStamp or PlanStrip and ApplyPlan. Refusals arrive as PeFormatException, and each test
 * compares only a prefix of the message. Stamping followed by stripping must give back the signed
 * file byte for byte.
 */
#include "SignedPackage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Base64.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "PeFormatException.h"
#include "TestImage.h"
#include "TestPackage.h"

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, with no terminator and no encoding step.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order given, so callers can write a table or tail in file order.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr std::uint32_t kTableOffset = kTestTableOffset;
// The tests add each pe:: field offset to this value, so they expect the test image's PE header to
// begin at 0x80.
constexpr std::size_t kLfanew = 0x80;

// Revision and type default to the accepted values, so each fault case overrides only the one
// field it breaks.
Bytes Entry(std::uint32_t length, std::uint16_t revision = wincert::kRevision2,
            std::uint16_t type = wincert::kTypePkcsSignedData) {
    return TestSignatureEntry(length, revision, type);
}

Bytes Package(const Bytes& table) { return TestSignedPackage(table); }

// Reads the whole buffer, passing its size as the file length.
SignedPackage Read(const Bytes& file) {
    MemorySource source(file);
    return ReadSignedPackage(source, file.size());
}

// The message a read raises, "" when it succeeds.
std::string ReadFault(const Bytes& file) {
    try {
        Read(file);
        return "";
    } catch (const PeFormatException& error) {
        return error.what();
    }
}

// Picture and icon default to empty, because a version 1 stamp must carry neither.
PerDownloadData Data(std::int32_t version, const std::string& text, const std::string& picture = "",
                     const std::string& icon = "") {
    return {version, Text(text), Text(picture), Text(icon)};
}

// The input must already read as a package. Read, PlanStamp and ApplyPlan run in sequence on it.
Bytes Stamped(const Bytes& file, PerDownloadData data) { return ApplyPlan(file, PlanStamp(Read(file), std::move(data))); }

// The unstamped package has a 0x40-byte table that holds only the entry, so the signature length
// and the signed table size are the same.
TEST(SignedPackage, ReadsAnUnstampedPackage) {
    const SignedPackage package = Read(Package(Entry(0x40)));
    EXPECT_EQ(package.layout.payloadOffset, 0x600u);
    EXPECT_EQ(package.layout.certificateOffset, kTableOffset);
    EXPECT_EQ(package.signatureLength, 0x40u);
    EXPECT_EQ(package.signedTableSize, 0x40u);
    EXPECT_FALSE(package.Stamped());
    EXPECT_EQ(package.SizeFieldOffset(), kLfanew + pe::kSecuritySizeOffset);
    EXPECT_EQ(package.CheckSumOffset(), kLfanew + pe::kCheckSumOffset);
}

TEST(SignedPackage, ZerosThatAlignTheEntryBelongToTheSignedTable) {
    // A signing tool that leaves its padding out of dwLength.
    for (std::uint32_t padding = 1; padding < wincert::kAlignment; ++padding) {
        // For example, padding 3 gives dwLength 0x3D, and the table is then zero-filled back up to
        // 0x40.
        Bytes table = Entry(0x40 - padding);
        table.resize(0x40, 0);
        const Bytes file = Package(table);
        const SignedPackage package = Read(file);
        EXPECT_EQ(package.signatureLength, 0x40 - padding);
        EXPECT_EQ(package.signedTableSize, 0x40u) << padding;

        // Stamped behind the zeros, and stripped back to the signed file.
        const Bytes stamped = Stamped(file, Data(2, "QUJD", "pic", "ico"));
        const SignedPackage again = Read(stamped);
        ASSERT_TRUE(again.Stamped());
        // The trailer records the signed table size (0x40), zeros included, not the entry's
        // dwLength.
        EXPECT_EQ(again.trailer->signatureSize, 0x40);
        EXPECT_EQ(again.signedTableSize, 0x40u);
        MemorySource source(stamped);
        std::int32_t version = 0;
        EXPECT_EQ(ReadParams(source, again.Table(), version), Text("ABC"));
        // Stripping must remove only the stamp and the size-field change, and leave the zeros
        // behind the entry.
        EXPECT_EQ(ApplyPlan(stamped, PlanStrip(again)), file);
    }
}

// One refused file: how to build it, and the start of the message the read must raise.
struct FaultCase {
    const char* name;
    std::function<Bytes()> file;
    // Only its start is compared, so the reader may add detail after it.
    const char* message;  // the start of it
};

// Makes gtest print a case by its name instead of by its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SignedPackageFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SignedPackageFault, IsRefused) {
    const std::string fault = ReadFault(GetParam().file());
    // rfind with position 0 tests for a prefix. A read that succeeds gives "", which no case's
    // non-empty message prefixes, so the case fails.
    EXPECT_EQ(fault.rfind(GetParam().message, 0), 0u) << fault;
}

// A table whose certificate offset lies inside the headers (which end at
// 0x178): no sections, so the payload starts at 0 and the launcher takes the
// file; the trailer claims a signature entry of 8 bytes.
Bytes TableInsideTheHeaders(std::uint32_t offset = 0x40) {
    // The headers of a TestImage with no sections, padded to 0x200 bytes, with a version 1 trailer
    // appended.
    TestImage image;
    Bytes file = image.Headers();
    file.resize(0x200, 0);
    PackageTrailer fields;
    fields.version = 1;
    // This matches the 8-byte entry, so the only fault left is where the table lies.
    fields.signatureSize = 8;
    const Bytes trailer = EncodeTrailer(fields);
    file.insert(file.end(), trailer.begin(), trailer.end());
    const Bytes entry = Entry(8);
    // The entry overwrites header or filler bytes at the table's start. With offset 0x177 it
    // starts on the headers' last byte.
    std::copy(entry.begin(), entry.end(), file.begin() + offset);
    PutU32(file, kLfanew + pe::kSecurityAddressOffset, offset);
    // The security size runs the table from the offset to the end of the file, so the trailer lies
    // at the table's end.
    PutU32(file, kLfanew + pe::kSecuritySizeOffset, static_cast<std::uint32_t>(file.size() - offset));
    return file;
}

// A second section whose raw data starts beyond the end of the file: the
// launcher skips it, but would take it once stamping made the file longer.
Bytes SectionBehindTheTable() {
    TestImage image;
    // The second section starts at 0x900, which is 2304 in the expected message.
    image.sections = {{0x400, 0x200}, {0x900, 0x10}};
    Bytes file = Package(Entry(0x40));
    // The certificate fields are set before Headers() is called, so the copied headers carry a
    // security entry for the 0x40-byte table.
    const Bytes headers = [&] {
        image.certificateOffset = kTableOffset;
        image.certificateSize = 0x40;
        return image.Headers();
    }();
    // Only the header bytes are replaced. The entry and the rest of the package stay as
    // TestSignedPackage wrote them.
    std::copy(headers.begin(), headers.end(), file.begin());
    return file;
}

Bytes WithTrailerSignatureSize(std::int32_t signatureSize) {
    // A valid version 1 stamp. Only the trailer's signature size is then overwritten, so every
    // other check still passes.
    Bytes file = Stamped(Package(Entry(0x40)), Data(1, "QUJD"));
    PutU32(file, file.size() - trailer::kSignatureSizeBack, static_cast<std::uint32_t>(signatureSize));
    return file;
}

// Eight zero bytes between the signature entry and the data, claimed by the
// trailer's signature size: alignment is 1 to 7 zeros, never a whole 8.
Bytes EightZerosPastTheEntry() {
    Bytes file = Stamped(Package(Entry(0x40)), Data(1, "QUJD"));
    // The zeros go right after the 0x40-byte entry, ahead of the stamped text, so the trailer's
    // offsets still line up.
    file.insert(file.begin() + kTableOffset + 0x40, wincert::kAlignment, 0);
    const std::uint32_t tableSize = *LittleEndianView(file).U32(kLfanew + pe::kSecuritySizeOffset);
    // The security size and the trailer both grow by 8 (0x40 + 8 = 72), so the sizes agree and
    // only the whole-eight rule refuses the file.
    PutU32(file, kLfanew + pe::kSecuritySizeOffset, tableSize + wincert::kAlignment);
    PutU32(file, file.size() - trailer::kSignatureSizeBack, 0x40 + wincert::kAlignment);
    return file;
}

// A version 1 stamp with an empty text, its version changed to 2: the 24-byte
// trailer reaches 8 bytes into the signature entry, whose bytes would be read
// as the icon's and the picture's sizes.
Bytes Version2TrailerOverTheEntry() {
    // An empty text gives a table of the 0x40-byte entry plus the 16-byte trailer, with no blob
    // bytes between them.
    Bytes file = Stamped(Package(Entry(0x40)), Data(1, ""));
    // Once it reads as version 2, the trailer is taken as 24 bytes, 8 more than the 16 present.
    PutU32(file, file.size() - trailer::kVersionBack, 2);
    return file;
}

// The final lambda names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedPackageFault,
    testing::Values(
        FaultCase{"LauncherMessageFirst", [] { Bytes f = Package(Entry(0x40)); f[0] = 'X'; return f; },
                  image_messages::kMissingMz},
        FaultCase{"TableInsideTheHeaders", [] { return TableInsideTheHeaders(); },
                  "the certificate table starts at 64, inside the headers"},
        FaultCase{"TableOneByteInsideTheHeaders", [] { return TableInsideTheHeaders(0x177); },
                  "the certificate table starts at 375, inside the headers, which end at 376"},
        FaultCase{"SectionBehindTheTable", SectionBehindTheTable,
                  "section 2's raw data starts behind the certificate table, at 2304"},
        FaultCase{"TableTooSmall", [] { return Package(Bytes{8, 0, 0, 0}); }, "the certificate table (4 bytes) is too small"},
        FaultCase{"Revision1", [] { return Package(Entry(0x40, 0x0100)); }, "the signature entry's revision is 0x0100"},
        FaultCase{"TypeX509", [] { return Package(Entry(0x40, wincert::kRevision2, 1)); }, "the signature entry's type is 1"},
        FaultCase{"LengthBelowHeader", [] { Bytes t = Entry(0x40); PutU32(t, 0, 7); return Package(t); },
                  "the signature entry's length (7) does not fit"},
        FaultCase{"LengthBeyondTable", [] { Bytes t = Entry(0x40); PutU32(t, 0, 0x41); return Package(t); },
                  "the signature entry's length (65) does not fit the certificate table (64 bytes)"},
        FaultCase{"NonZeroPadding", [] { Bytes t = Entry(0x3C); t.resize(0x40, 0); t[0x3E] = 1; return Package(t); },
                  "the certificate table holds 4 bytes behind the signature entry that are no per-download data"},
        FaultCase{"EightZerosAreNoPadding", [] { Bytes t = Entry(0x38); t.resize(0x40, 0); return Package(t); },
                  "the certificate table holds 8 bytes behind"},
        FaultCase{"TrailerPastTheEntryPadding", [] { return WithTrailerSignatureSize(0x48); },
                  "the trailer's signature size (72) does not match the signature entry (length 64)"},
        FaultCase{"TrailerPastEightZeros", EightZerosPastTheEntry,
                  "the trailer's signature size (72) does not match the signature entry (length 64)"},
        FaultCase{"TrailerInsideTheEntry", [] { return WithTrailerSignatureSize(0x3F); },
                  "the trailer's signature size (63) does not match"},
        FaultCase{"TrailerNegative", [] { return WithTrailerSignatureSize(-8); }, "the trailer's signature size (-8)"},
        // Eight zeros between the entry and the data are no alignment.
        FaultCase{"EightZerosBeforeTheData",
                  [] {
                      // The file is built by hand instead of through Stamped, which would not
                      // place zeros between the entry and the data.
                      PackageTrailer fields;
                      fields.version = 1;
                      fields.signatureSize = 0x48;
                      return Package(Concat({Entry(0x40), Bytes(8, 0), EncodeTrailer(fields)}));
                  },
                  "the trailer's signature size (72) does not match the signature entry (length 64)"},
        FaultCase{"Version2TrailerOverTheEntry", Version2TrailerOverTheEntry,
                  "the 24-byte trailer overlaps the signature entry: the table holds 16 bytes behind it"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Every byte between the signed table and the trailer belongs to a blob the
// trailer lists; sizes the launcher refuses are its verdict's to report.
TEST(UnaccountedData, EveryByteBehindTheSignatureBelongsToABlob) {
    // Stamps a version 1 or version 2 package and adds delta to the 32-bit field at back bytes
    // from the end. The trailer is left valid otherwise.
    auto edited = [](std::int32_t version, std::size_t back, std::int32_t delta) {
        Bytes file = Stamped(Package(Entry(0x40)), version == 2 ? Data(2, "QUJD", "pic", "ico") : Data(1, "QUJD"));
        const std::int32_t size = *LittleEndianView(file).I32(file.size() - back);
        PutU32(file, file.size() - back, static_cast<std::uint32_t>(size + delta));
        return file;
    };
    // An empty fault means every byte between the signed table and the trailer belongs to a listed
    // blob.
    const struct {
        const char* name;
        Bytes file;
        const char* fault;  // "" when every byte is accounted for
    } cases[] = {
        {"Version1", edited(1, trailer::kParamsSizeBack, 0), ""},
        {"Version2", edited(2, trailer::kParamsSizeBack, 0), ""},
        {"ParamsLoweredByOne", edited(1, trailer::kParamsSizeBack, -1),
         "1 byte between the signature entry and the trailer belong to no per-download data: the trailer lists 3 "
         "bytes of per-download data, the table holds 4 between the signature entry and the trailer"},
        {"PictureLoweredByTwo", edited(2, trailer::kPictureSizeBack, -2), "2 bytes between the signature entry"},
        {"IconRaisedByOne", edited(2, trailer::kIconSizeBack, 1), "the per-download data overlaps the trailer by 1 byte"},
        {"ParamsNegative", edited(1, trailer::kParamsSizeBack, -5), ""},
        {"Unstamped", Package(Entry(0x40)), ""},
    };
    for (const auto& c : cases) {
        const std::string fault = UnaccountedData(Read(c.file));
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.name << ": " << fault;
        // A second check is needed because an empty prefix matches any fault. This one requires
        // the fault to be empty exactly when the case expects no fault.
        EXPECT_EQ(fault.empty(), std::string(c.fault).empty()) << c.name << ": " << fault;
    }
}

TEST(SignedPackage, RefusesLayoutsTheLauncherTakes) {
    // What the reader refuses here, the launcher's own rules let through.
    const Bytes inside = TableInsideTheHeaders();
    // ReadImageLayout gets the file size through a callback, unlike ReadSignedPackage, which gets
    // it as a value.
    MemorySource source(inside);
    const ImageLayout layout = ReadImageLayout(source, [&] { return inside.size(); });
    std::int32_t version = 0;
    // The launcher's ReadParams accepts a table inside the headers, which ReadSignedPackage
    // refuses.
    EXPECT_NO_THROW(ReadParams(source, {layout.certificateOffset, layout.certificateSize}, version));

    // The section behind the table: the image end moves once the table grows.
    Bytes behind = SectionBehindTheTable();
    MemorySource before(behind);
    EXPECT_EQ(ReadImageLayout(before, [&] { return behind.size(); }).payloadOffset, 0x600u);
    // Growing the file by 0x100 bytes moves its end past 0x900, where the second section's raw
    // data begins.
    behind.resize(behind.size() + 0x100, 0);
    PutU32(behind, kLfanew + pe::kSecuritySizeOffset, 0x40 + 0x100);
    MemorySource after(behind);
    try {
        ReadImageLayout(after, [&] { return behind.size(); });
        ADD_FAILURE() << "the grown package is taken";
    } catch (const PeFormatException& error) {
        // Once the section is inside the file, the launcher finds no payload, so a stamp would
        // break a package the launcher first took.
        EXPECT_STREQ(error.what(), image_messages::kNoPayload);
    }
}

// The expected tails are written out by hand and do not use EncodeTrailer. Trailer fields are
// little-endian and run from the front: icon, picture and params sizes (version 2 only for the
// first two), then signature size, version and the QPIC magic.
TEST(PlanStamp, WritesWhatAnIndependentWriterWrites) {
    const Bytes file = Package(Entry(0x40));
    const struct {
        PerDownloadData data;
        Bytes tail;  // assembled by hand: blobs, then the trailer's bytes
    } cases[] = {
        {Data(1, "QUJD"),
         Concat({Text("QUJD"), {4, 0, 0, 0, 0x40, 0, 0, 0, 1, 0, 0, 0, 'Q', 'P', 'I', 'C'}})},
        {Data(2, "e30", "pict", "ic"),
         Concat({Text("ic"), Text("pict"), Text("e30"),
                 {2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0x40, 0, 0, 0, 2, 0, 0, 0, 'Q', 'P', 'I', 'C'}})},
        {Data(2, ""), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 2, 0, 0, 0, 'Q', 'P', 'I', 'C'}},
    };
    for (const auto& c : cases) {
        Bytes expected = Concat({file, c.tail});
        // Only the security size changes in the head: it becomes the 0x40 table plus the tail.
        PutU32(expected, kLfanew + pe::kSecuritySizeOffset, static_cast<std::uint32_t>(0x40 + c.tail.size()));
        const EditPlan plan = PlanStamp(Read(file), c.data);
        // An unstamped package keeps every byte, and the stamp is appended after them.
        EXPECT_EQ(plan.keep, file.size());
        EXPECT_EQ(plan.sizeFieldOffset, kLfanew + pe::kSecuritySizeOffset);
        EXPECT_EQ(plan.OutputSize(), expected.size());
        EXPECT_EQ(ApplyPlan(file, plan), expected);
    }
}

TEST(PlanStamp, ReplacesEarlierDataAndStripsBack) {
    const Bytes file = Package(Entry(0x40));
    const Bytes first = Stamped(file, Data(2, "QUJD", std::string(100, 'p'), "icon"));
    const Bytes again = Stamped(first, Data(1, "e30"));
    // Restamping drops the earlier blobs first, so the result does not depend on any earlier
    // stamp.
    EXPECT_EQ(again, Stamped(file, Data(1, "e30")));
    EXPECT_EQ(ApplyPlan(again, PlanStrip(Read(again))), file);
    // Stripping an unstamped package gives it back unchanged.
    EXPECT_EQ(ApplyPlan(file, PlanStrip(Read(file))), file);
}

TEST(PlanStamp, RefusesWhatTheLauncherWouldRefuse) {
    const SignedPackage package = Read(Package(Entry(0x40)));
    // This is exactly kMaxBlobSize bytes. One more byte gives the 20971521 in the messages.
    const Bytes limit(static_cast<std::size_t>(trailer::kMaxBlobSize), 'A');
    Bytes over = limit;
    over.push_back('A');
    const struct {
        const char* name;
        PerDownloadData data;
        const char* message;  // "" when accepted
    } cases[] = {
        {"Version3", {3, {}, {}, {}}, "there is no package version 3"},
        {"Version0", {0, {}, {}, {}}, "there is no package version 0"},
        {"PictureInVersion1", {1, {}, Text("p"), {}}, "a version 1 package carries no picture and no icon"},
        {"IconInVersion1", {1, {}, {}, Text("i")}, "a version 1 package carries no picture and no icon"},
        {"TextAtTheLimit", {1, limit, {}, {}}, ""},
        {"TextOverTheLimit", {1, over, {}, {}}, "the parameters text (20971521 bytes) is over"},
        {"PictureOverTheLimit", {2, {}, over, {}}, "the picture (20971521 bytes) is over"},
        {"IconOverTheLimit", {2, {}, {}, over}, "the icon (20971521 bytes) is over"},
    };
    for (const auto& c : cases) {
        std::string fault;
        // Only PlanStamp is under test, so no file is written. Just the message is kept.
        try {
            PlanStamp(package, c.data);
        } catch (const PeFormatException& error) {
            fault = error.what();
        }
        if (c.message[0] == 0) {
            EXPECT_EQ(fault, "") << c.name;
        } else {
            EXPECT_EQ(fault.rfind(c.message, 0), 0u) << c.name << ": " << fault;
        }
    }
}

TEST(PlanStamp, StaysBelow4GiB) {
    // A package whose signed table ends 16 + 24 bytes short of the largest file.
    SignedPackage package = Read(Package(Entry(0x40)));
    package.layout.certificateOffset = static_cast<std::uint32_t>(pe::kMaxFileSize - 0x40 - 40);
    const PerDownloadData fits = Data(2, std::string(16, 'A'));
    // The 0x40 table, the 16-byte text and the 24-byte version 2 trailer fill the remaining 40
    // bytes exactly. A 17-byte text goes one byte over.
    EXPECT_EQ(PlanStamp(package, fits).sizeFieldValue, 0x40u + 16 + 24);
    EXPECT_THROW(PlanStamp(package, Data(2, std::string(17, 'A'))), PeFormatException);
}

TEST(PlannedHead, RefusesASizeFieldBehindTheKeptBytes) {
    const Bytes file = Package(Entry(0x40));
    EditPlan plan = PlanStrip(Read(file));
    // This leaves 3 of the 4 size-field bytes in the kept range, so the field would be patched
    // past the bytes the plan keeps.
    plan.keep = plan.sizeFieldOffset + 3;  // what a wrapped length would give
    MemorySource source(file);
    EXPECT_THROW(PlannedHead(source, plan), PeFormatException);
    // A file that ends before the security entry, or before the kept bytes.
    const Bytes cut(file.begin(), file.begin() + 0x100);
    MemorySource cutSource(cut);
    EXPECT_THROW(PlannedHead(cutSource, PlanStrip(Read(file))), PeFormatException);
    EXPECT_THROW(ApplyPlan(cut, PlanStrip(Read(file))), PeFormatException);
    // 0x400 bytes reach past the security entry but end before the kept bytes.
    EXPECT_THROW(ApplyPlan(Bytes(file.begin(), file.begin() + 0x400), PlanStrip(Read(file))), PeFormatException);
}

// The trailer's signature size is a signed 32-bit field.
TEST(PlanStamp, SignatureEntryUpTo2GiB) {
    SignedPackage package = Read(Package(Entry(0x40)));
    package.signedTableSize = 0x7FFFFFFF;
    // A version 1 empty stamp adds only the 16-byte trailer: 0x7FFFFFFF + 16.
    EXPECT_EQ(PlanStamp(package, Data(1, "")).sizeFieldValue, 0x7FFFFFFFu + 16);
    package.signedTableSize = 0x80000000;
    try {
        PlanStamp(package, Data(1, ""));
        ADD_FAILURE() << "a 2 GiB signature entry was taken";
    } catch (const PeFormatException& error) {
        EXPECT_EQ(std::string(error.what()), "the signature entry (2147483648 bytes) is too large for the trailer");
    }
}

TEST(PlanBuild, PadsAndLimits) {
    constexpr std::uint64_t kMax = 0x7FFFFFFF;
    // The farthest an aligned image may end for a payload of kPayload bytes.
    constexpr std::uint64_t kPayload = 0x10000000;
    // Masking with ~7 rounds the limit down to a multiple of 8, the largest aligned image end that
    // still leaves room.
    constexpr std::uint64_t kFits =
        (0xFFFFFFFF - kSignatureAllowance - kLargestPerDownloadData - kPayload) & ~std::uint64_t{7};
    const struct {
        const char* name;
        std::uint64_t imageEnd, payloadSize;
        bool pad;
        std::uint32_t padding, gap;
        const char* message;  // "" when accepted
    } cases[] = {
        {"Aligned", 0x600, 0x338, false, 0, 0, ""},
        {"Unaligned", 0x600, 0x333, false, 0, 5, ""},
        {"UnalignedPadded", 0x600, 0x333, true, 5, 0, ""},
        {"UnalignedImageEnd", 0x601, 0x337, false, 0, 0, ""},
        {"Empty", 0x600, 0, false, 0, 0, "the payload is empty"},
        {"LargestPayload", 0x600, kMax - 7, false, 0, 0, ""},
        {"LargestPayloadAligned", 0x601, kMax, false, 0, 0, ""},
        {"OverWithItsAlignment", 0x600, kMax - 2, false, 0, 0,
         "the payload (2147483645 bytes, 2147483648 with the zeros that align it) is over"},
        {"OverTheLimit", 0x600, kMax + 1, true, 0, 0, "the payload (2147483648 bytes) is over"},
        {"RoomForSignatureAndData", kFits, kPayload, false, 0, 0, ""},
        {"NoRoomForSignatureAndData", kFits + 8, kPayload, false, 0, 0,
         "the package (4231004136 bytes) would not stay below 4 GiB once signed and stamped"},
        {"Beyond4GiB", 0xFFFFFFF8, 0x10, false, 0, 0, "the package (4294967304 bytes) would not stay below 4 GiB"},
    };
    for (const auto& c : cases) {
        std::string fault;
        BuildPlan plan;
        try {
            plan = PlanBuild(c.imageEnd, c.payloadSize, c.pad);
        } catch (const PeFormatException& error) {
            fault = error.what();
        }
        // A refused case checks only the message. The plan is default-built and not compared.
        if (c.message[0] != 0) {
            EXPECT_EQ(fault.rfind(c.message, 0), 0u) << c.name << ": " << fault;
            continue;
        }
        EXPECT_EQ(fault, "") << c.name;
        EXPECT_EQ(plan.padding, c.padding) << c.name;
        EXPECT_EQ(plan.alignmentGap, c.gap) << c.name;
    }
}

TEST(AuthenticodeRanges, LeaveOutCheckSumSecurityEntryAndTable) {
    const std::vector<ByteRange> ranges = AuthenticodeRanges(Read(Package(Entry(0x40))));
    // Three ranges: they skip the 4-byte checksum, the 8-byte security entry, and everything from
    // the certificate table on.
    ASSERT_EQ(ranges.size(), 3u);
    const std::uint64_t checkSum = kLfanew + pe::kCheckSumOffset, security = kLfanew + pe::kSecurityEntryOffset;
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].size, checkSum);
    EXPECT_EQ(ranges[1].offset, checkSum + 4);
    EXPECT_EQ(ranges[1].offset + ranges[1].size, security);
    EXPECT_EQ(ranges[2].offset, security + 8);
    EXPECT_EQ(ranges[2].offset + ranges[2].size, kTableOffset);
}

}  // namespace
