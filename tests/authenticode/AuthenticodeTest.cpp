// The Authenticode engine: on real signed PE32 and PE32+ files that Debian
// ships, against osslsigncode's verdict per signature, and on files signed in
// the lab and broken on purpose.
#include <openssl/pkcs7.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "Authenticode.h"
#include "ByteSource.h"
#include "LittleEndian.h"
#include "PeImage.h"
#include "ScopedEnvironment.h"
#include "SigningLab.h"

using namespace qpk;
using namespace qpk::lab;

namespace {

// Wraps the bytes in a MemorySource and runs the engine over their whole size, with a Trust built
// from the options; the default VerifyPolicy adds no "policy" check to the report, as
// PolicyAsksForSha256 shows.
AuthenticodeReport Check(const Bytes& file, const TrustOptions& trust, VerifyPolicy policy = {}) {
    MemorySource source(file);
    return VerifyAuthenticode(source, file.size(), Trust(trust), policy);
}

// The check named name, or nullptr when there is none.
const AuthenticodeCheck* Find(const std::vector<AuthenticodeCheck>& checks, const std::string& name) {
    // A linear scan that returns the first check with that name, so when a report holds two checks
    // of the same name, only the first is ever seen.
    for (const AuthenticodeCheck& check : checks)
        if (check.name == name) return &check;
    return nullptr;
}

// The check named name; raises std::runtime_error when there is none (the
// case fails, the others go on).
const AuthenticodeCheck& Named(const std::vector<AuthenticodeCheck>& checks, const std::string& name) {
    const AuthenticodeCheck* check = Find(checks, name);
    // The message quotes the missing name, so a renamed check shows up as a failure of the case
    // that named it.
    if (check == nullptr) throw std::runtime_error("the report has no check \"" + name + "\"");
    return *check;
}

// Every check of a report, one a line, for failure messages.
std::string Describe(const AuthenticodeReport& report) {
    // The file-level checks come first, then each signature's checks prefixed with its index, so a
    // failure message shows every verdict in report order.
    std::ostringstream text;
    for (const AuthenticodeCheck& check : report.checks)
        text << check.name << ": " << (check.passed ? "passed" : "FAILED") << ": " << check.detail << "\n";
    for (const SignatureReport& signature : report.signatures)
        for (const AuthenticodeCheck& check : signature.checks)
            text << "signature " << signature.index << " " << check.name << ": " << (check.passed ? "passed" : "FAILED")
                 << ": " << check.detail << "\n";
    return text.str();
}

// osslsigncode's verdict on each signature of a file.
struct OsslsigncodeSignature {
    // Both default to false, so a signature block whose digest or verification lines never appear
    // counts as neither matching nor verified.
    bool imageHashMatches = false;
    bool verified = false;
};

// Parses osslsigncode's text output: each "Signature Index:" line opens a new entry, and any line
// before the first one is skipped, so the result has one entry per signature it printed.
std::vector<OsslsigncodeSignature> OsslsigncodeVerify(const fs::path& file, const fs::path& ca) {
    const std::string out = ShellOutput("osslsigncode verify -CAfile " + Quote(ca) + " -in " + Quote(file));
    std::vector<OsslsigncodeSignature> signatures;
    std::istringstream lines(out);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        // Strips the label and the trailing spaces, e.g. "Calculated message digest : AB12  "
        // gives "AB12"; a rest of spaces only gives an empty string, because npos + 1 wraps to 0.
        auto value = [&](const std::string& label) {
            const std::string rest = line.substr(label.size());
            return rest.substr(0, rest.find_last_not_of(' ') + 1);
        };
        if (line.rfind("Signature Index:", 0) == 0) signatures.emplace_back();
        if (signatures.empty()) continue;
        // The current digest is held across lines and compared when the calculated line comes, so
        // the current line must come first within a block; otherwise the comparison uses the
        // previous signature's value.
        if (line.rfind("Current message digest    : ", 0) == 0) current = value("Current message digest    : ");
        if (line.rfind("Calculated message digest : ", 0) == 0)
            signatures.back().imageHashMatches = value("Calculated message digest : ") == current;
        // Only the exact text "ok" counts as verified; any other word or trailing text leaves it
        // false.
        if (line.rfind("Signature verification: ", 0) == 0)
            signatures.back().verified = line == "Signature verification: ok";
    }
    return signatures;
}

class Authenticode : public testing::Test {
protected:
    // A failure here would make GoogleTest skip every case, which ctest
    // counts as no failure: it is kept instead, and each case fails with it.
    static void SetUpTestSuite() {
        try {
            // The folder is named after the process id, so two runs of this binary at once do not
            // share files, and remove_all clears what a run with the same id left behind.
            folder = fs::temp_directory_path() / ("qpk-authenticode-" + std::to_string(getpid()));
            fs::remove_all(folder);
            // Every case relies on what is made here: the lab PKI, unsigned.exe and signed.exe,
            // which the lab signer signs with osslsigncode's defaults.
            pki = std::make_unique<Pki>(MakePki(folder / "pki"));
            WriteFile(folder / "unsigned.exe", UnsignedPe(0x1000));
            Sign(pki->signer, pki->signerKey, "", folder / "unsigned.exe", folder / "signed.exe");
        } catch (const std::exception& error) {
            // Only std::exception is caught; its text is kept for SetUp to report.
            setUpFault = error.what();
        }
    }
    // While setUpFault holds a message, each case fails at once with it instead of running against
    // a folder that is not ready.
    void SetUp() override { ASSERT_EQ(setUpFault, "") << "the suite could not be prepared"; }
    static void TearDownTestSuite() {
        // Frees the PKI, then deletes the folder with every file that the cases wrote into it.
        pki.reset();
        fs::remove_all(folder);
    }

    // The brace order is CA files, CA folders, CRLs, as the cases of TrustComesOnlyFromWhatIsGiven
    // fill them: here one CA file and nothing else.
    static TrustOptions Root() { return {{pki->root.string()}, {}, {}}; }
    static TrustOptions Debian() { return {{(DebianSigned() / "debian-ca.pem").string()}, {}, {}}; }

    // Static members, so they outlive each case; they are written only in SetUpTestSuite and
    // TearDownTestSuite.
    static fs::path folder;
    static std::unique_ptr<Pki> pki;
    static std::string setUpFault;
};

fs::path Authenticode::folder;
std::unique_ptr<Pki> Authenticode::pki;
std::string Authenticode::setUpFault;

// Each fetched file, as shipped and with one byte flipped, must get osslsigncode's per-signature
// verdicts on the image hash and on the whole signature.
TEST_F(Authenticode, DebianFilesAgreeWithOsslsigncodePerSignature) {
    const struct {
        const char* name;
        const char* kind;
    } files[] = {{"fbia32.efi", "PE32,"}, {"mmia32.efi", "PE32,"}, {"fbx64.efi", "PE32+,"}, {"mmx64.efi", "PE32+,"}};
    for (const auto& file : files) {
        const Bytes shipped = ReadFile(DebianSigned() / file.name);
        ASSERT_FALSE(shipped.empty()) << DebianSigned() / file.name << " is missing: run scripts/fetch-signed-efi.sh";
        // The same file with one byte of its first section changed.
        Bytes changed = shipped;
        {
            MemorySource source(shipped);
            const PeImage image = ReadPeImage(source, shipped.size());
            ASSERT_FALSE(image.sections.empty());
            // The flipped bit lies in the first section's raw data, which the image hash covers,
            // so that hash must fail while the signed content itself stays intact.
            changed[image.sections.front().pointerToRawData + 0x80] ^= 0x01;
        }
        const struct {
            const char* variant;
            // A reference into shipped or changed, both of which outlive the loop over the
            // variants.
            const Bytes& bytes;
            bool verifies;
        } variants[] = {{"as shipped", shipped, true}, {"with a changed byte", changed, false}};
        for (const auto& variant : variants) {
            const std::string what = std::string(file.name) + " " + variant.variant;
            // osslsigncode reads a path, so each variant is written to the same file, replacing
            // the one before, ahead of its run.
            WriteFile(folder / "debian.efi", variant.bytes);
            const AuthenticodeReport report = Check(variant.bytes, Debian());
            const std::vector<OsslsigncodeSignature> reference =
                OsslsigncodeVerify(folder / "debian.efi", DebianSigned() / "debian-ca.pem");
            // The counts must agree before the signatures are indexed in step; the check that
            // follows makes sure at least one pair is compared.
            ASSERT_EQ(report.signatures.size(), reference.size()) << what << "\n" << Describe(report);
            ASSERT_FALSE(reference.empty()) << what;
            for (std::size_t i = 0; i < reference.size(); ++i) {
                const SignatureReport& signature = report.signatures[i];
                EXPECT_EQ(Named(signature.checks, "image hash").passed, reference[i].imageHashMatches)
                    << what << " signature " << i << "\n" << Describe(report);
                EXPECT_EQ(signature.Passed(), reference[i].verified) << what << " signature " << i << "\n" << Describe(report);
                EXPECT_EQ(signature.signer, "CN=Debian Secure Boot Signer 2022 - shim") << what;
                EXPECT_EQ(signature.digest, "sha256") << what;
            }
            EXPECT_EQ(report.Passed(), variant.verifies) << what << "\n" << Describe(report);
            // rfind at position 0 tests the prefix; the comma keeps "PE32," from matching a detail
            // that begins "PE32+".
            EXPECT_EQ(Named(report.checks, "image").detail.rfind(file.kind, 0), 0u) << what << "\n" << Describe(report);
        }
        // Trusted through nothing but what was given.
        const AuthenticodeReport untrusted = Check(shipped, Root());
        EXPECT_FALSE(untrusted.Passed()) << file.name;
        EXPECT_NE(Named(untrusted.signatures.at(0).checks, "chain").detail.find("unable to get local issuer"),
                  std::string::npos)
            << Describe(untrusted);
    }
}

TEST_F(Authenticode, ShimWithTwoCertificateEntriesChecksBoth) {
    // shim carries two signatures of the same image, one WIN_CERTIFICATE each,
    // which osslsigncode does not read ("Corrupted attribute certificate table").
    const Bytes shim = ReadFile(DebianSigned() / "shimx64.efi");
    ASSERT_FALSE(shim.empty()) << "run scripts/fetch-signed-efi.sh";
    // Both entries must be reported, the second with a role naming its certificate entry.
    const AuthenticodeReport report = Check(shim, Debian());
    ASSERT_EQ(report.signatures.size(), 2u) << Describe(report);
    EXPECT_EQ(report.signatures[1].role, "primary of certificate entry 2");
    for (const SignatureReport& signature : report.signatures) {
        EXPECT_TRUE(Named(signature.checks, "image hash").passed) << Describe(report);
        EXPECT_TRUE(Named(signature.checks, "signature").passed) << Describe(report);
        // Its roots are not Debian's, nor given here.
        EXPECT_FALSE(Named(signature.checks, "chain").passed) << Describe(report);
        // Each carries a token of Microsoft's time-stamping service, whose
        // certificate set holds an entry that is no certificate ([1]): it is
        // read, and fails only for its chain.
        ASSERT_EQ(signature.timestamps.size(), 1u) << Describe(report);
        // The token's time and authority are read even though its chain fails.
        const TimestampReport& stamp = signature.timestamps[0];
        EXPECT_TRUE(stamp.time.has_value()) << stamp.detail;
        EXPECT_NE(stamp.authority.find("Microsoft"), std::string::npos) << stamp.detail;
        EXPECT_EQ(stamp.note, "1 entry of the token's certificate set that is no certificate ([1]) left out: that set "
                              "is not signed");
        EXPECT_NE(stamp.detail.find("unable to get local issuer certificate"), std::string::npos) << stamp.detail;
    }
    EXPECT_FALSE(report.Passed());
}

// Debian's fwupd EFI files sign data of another type than a PE image: refused,
// with what was found and who signed it.
TEST_F(Authenticode, FwupdNamesWhatItSigns) {
    const Bytes fwupd = ReadFile(DebianSigned() / "fwupdx64.efi");
    ASSERT_FALSE(fwupd.empty()) << "run scripts/fetch-signed-efi.sh";
    // The signer is still named although the structure check refuses the content type.
    const AuthenticodeReport report = Check(fwupd, Debian());
    ASSERT_EQ(report.signatures.size(), 1u) << Describe(report);
    EXPECT_EQ(report.signatures[0].signer, "CN=Debian Secure Boot Signer 2022 - fwupd");
    EXPECT_EQ(Named(report.signatures[0].checks, "structure").detail,
              "the signed digest is of data of type 1.3.6.1.4.1.311.2.1.21 (msCodeInd), not of a PE image "
              "(SpcPeImageData, 1.3.6.1.4.1.311.2.1.15)");
    EXPECT_FALSE(report.Passed());
}

// A token whose certificate set holds another CertificateChoices form is read
// with that entry left out, and its time counts for the signer's chain.
TEST_F(Authenticode, TokenWithAnotherCertificateChoice) {
    // The time stamp is set to the midpoint of the expired certificate's validity, e.g. from 100
    // to 300 gives 200, so its chain holds only at the token's time.
    Sign(pki->expired, pki->expiredKey,
         "-h sha256 -TSA-certs " + Quote(pki->tsa) + " -TSA-key " + Quote(pki->tsaKey) + " -TSA-time " +
             std::to_string((pki->expiredValidFrom + pki->expiredValidTo) / 2),
         folder / "unsigned.exe", folder / "stamped.exe");
    Bytes file = ReadFile(folder / "stamped.exe");
    const AuthenticodeReport plain = Check(file, Root());
    ASSERT_TRUE(plain.Passed()) << Describe(plain);
    // Before the edit, the token carries no note.
    EXPECT_EQ(plain.signatures[0].timestamps.at(0).note, "");
    // Adds the certificate-set entry of another form to the token; the check below expects that
    // entry to be left out and its note to be reported.
    AddCertificateChoiceToToken(file);
    WriteFile(folder / "choice.exe", file);
    const AuthenticodeReport report = Check(file, Root());
    EXPECT_TRUE(report.Passed()) << Describe(report);
    ASSERT_EQ(report.signatures.at(0).timestamps.size(), 1u);
    const TimestampReport& stamp = report.signatures[0].timestamps[0];
    EXPECT_TRUE(stamp.passed) << stamp.detail;
    EXPECT_EQ(stamp.note, "1 entry of the token's certificate set that is no certificate ([1]) left out: that set is "
                          "not signed");
    // The note also appears in the detail, after "; ".
    EXPECT_NE(stamp.detail.find("; 1 entry of the token's certificate set"), std::string::npos) << stamp.detail;
    // The token's time is the time at which the signer's chain was checked.
    EXPECT_EQ(report.signatures[0].chainTime, stamp.time);
    // osslsigncode reads the token too.
    EXPECT_EQ(Shell("osslsigncode verify -CAfile " + Quote(pki->root) + " -TSA-CAfile " + Quote(pki->root) + " -in " +
                    Quote(folder / "choice.exe")),
              0);
}

TEST_F(Authenticode, MalformedFilesAreFailedChecksWithOneLine) {
    const Bytes signedFile = ReadFile(folder / "signed.exe");
    const SignatureEntry entry = ReadSignatureEntry(signedFile);
    auto withSignature = [&](const Bytes& der) {
        Bytes file = signedFile;
        ReplaceSignature(file, der);
        return file;
    };
    auto edited = [&](const std::function<void(Bytes&)>& edit) {
        Bytes file = signedFile;
        edit(file);
        return file;
    };
    // The signature with a second, identical SignerInfo.
    Bytes twoSigners;
    {
        // d2i_PKCS7 advances the cursor; when it returns null, ASSERT_NE ends the case before
        // anything is dereferenced.
        const unsigned char* cursor = entry.der.data();
        PKCS7* signature = d2i_PKCS7(nullptr, &cursor, static_cast<long>(entry.der.size()));
        ASSERT_NE(signature, nullptr);
        // ASN1_item_dup makes a deep copy of the first SignerInfo; once it is pushed, the stack
        // owns it, so PKCS7_free releases it with the rest.
        PKCS7_SIGNER_INFO* copy = static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(
            ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature), 0)));
        sk_PKCS7_SIGNER_INFO_push(PKCS7_get_signer_info(signature), copy);
        unsigned char* der = nullptr;
        // With der null, i2d_PKCS7 allocates the output, which OPENSSL_free releases after it is
        // copied.
        const int length = i2d_PKCS7(signature, &der);
        twoSigners.assign(der, der + length);
        OPENSSL_free(der);
        PKCS7_free(signature);
    }
    Bytes md5;
    // osslsigncode signs with MD5, which the engine refuses but osslsigncode itself verifies, as
    // the end of this case checks.
    Sign(pki->signer, pki->signerKey, "-h md5", folder / "unsigned.exe", folder / "md5.exe");
    md5 = ReadFile(folder / "md5.exe");
    // Three nonzero bytes after the DER, inside the entry.
    Bytes behind = entry.der;
    behind.insert(behind.end(), {1, 2, 3});
    // The signed content with a SHA-256 image hash, signed with SHA-384 or SHA-1.
    const Bytes content = SignedContent(entry.der);
    // The same content naming another kind of data than a PE image
    // (1.3.6.1.4.1.311.2.1.15 changed to .21), as Debian's fwupd files do.
    Bytes otherData = content;
    {
        // The whole encoded element, tag and length included, is searched, so the match is the
        // identifier itself and not a stray run of bytes; its last content byte is then replaced.
        const Bytes peImageData = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};
        const auto at = std::search(otherData.begin(), otherData.end(), peImageData.begin(), peImageData.end());
        ASSERT_NE(at, otherData.end());
        *(at + static_cast<std::ptrdiff_t>(peImageData.size()) - 1) = 0x15;
    }

    const struct {
        const char* name;
        Bytes file;
        // Also used when the report has no signature at all: the check is then looked up among the
        // file's checks.
        const char* check;  // "image" for the file's, else signature 0's
        const char* detail;
    } cases[] = {
        {"SignedDataWithoutContent",
         withSignature({0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02}), "structure",
         "the signed data has no content"},
        {"TwoSignerInfos", twoSigners.empty() ? Bytes() : withSignature(twoSigners), "structure",
         "2 SignerInfos; Authenticode allows exactly one"},
        {"Md5", md5, "structure", "md5, which is broken: refused"},
        {"SignerDigestSha384", withSignature(SignContent(content, pki->signer, pki->signerKey, "sha384")), "structure",
         "the signer uses sha384 but the image hash is sha256"},
        {"SignerDigestSha1", withSignature(SignContent(content, pki->signer, pki->signerKey, "sha1")), "structure",
         "the signer uses sha1 but the image hash is sha256"},
        {"DataOfAnotherType", withSignature(SignContent(otherData, pki->signer, pki->signerKey)), "structure",
         "the signed digest is of data of type 1.3.6.1.4.1.311.2.1.21 (msCodeInd), not of a PE image"},
        {"NotPkcs7", withSignature(Bytes(200, 0x5A)), "structure", "holds no PKCS #7 structure"},
        {"BytesBehindTheSignature", withSignature(behind), "structure", "bytes other than zeros behind its signature"},
        {"EntryOfAnotherType", edited([&](Bytes& b) { PutU16(b, entry.tableOffset + 6, 1); }), "image",
         "not a PKCS #7 signature"},
        {"EntryLongerThanTheTable", edited([&](Bytes& b) { PutU32(b, entry.tableOffset, 0xFFFFFFF0u); }), "image",
         "does not fit the table"},
        {"BytesBehindTheTable", edited([](Bytes& b) { b.push_back(0); }), "image", "not at the end of the file"},
        {"Unsigned", ReadFile(folder / "unsigned.exe"), "image", "the file is not signed"},
        {"CutInTheHeaders", Bytes(signedFile.begin(), signedFile.begin() + 0x90), "image", "cut short"},
        {"NotAPeFile", Bytes(4096, 0x4D), "image", "not a PE file"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.name;
        const AuthenticodeReport report = Check(c.file, Root());
        EXPECT_FALSE(report.Passed()) << c.name << "\n" << Describe(report);
        // When no signature was read, even a signature-level check such as "structure" is looked
        // for among the file's checks.
        const AuthenticodeCheck* check = std::string(c.check) == "image" || report.signatures.empty()
                                             ? Find(report.checks, c.check)
                                             : Find(report.signatures[0].checks, c.check);
        ASSERT_NE(check, nullptr) << c.name << "\n" << Describe(report);
        EXPECT_FALSE(check->passed) << c.name;
        EXPECT_NE(check->detail.find(c.detail), std::string::npos) << c.name << "\n" << Describe(report);
        // Each detail must fit on one line.
        EXPECT_EQ(check->detail.find('\n'), std::string::npos) << c.name;
        // Where the signature can be read at all, its signer is named.
        const std::vector<std::string> named = {"TwoSignerInfos", "Md5", "SignerDigestSha384", "SignerDigestSha1",
                                                "DataOfAnotherType"};
        if (std::find(named.begin(), named.end(), c.name) != named.end()) {
            EXPECT_EQ(report.signatures.at(0).signer, "CN=Lab Signer") << c.name;
        }
    }
    // The same content signed anew with the image hash's algorithm holds:
    // what refuses the cases above is the comparison of the two algorithms.
    {
        // The same content signed anew with sha256, the image hash's algorithm, passes: this shows
        // that the cases above are refused for the algorithm mismatch alone.
        const AuthenticodeReport relaxed =
            Check(withSignature(SignContent(content, pki->signer, pki->signerKey, "sha256")), Root());
        EXPECT_TRUE(relaxed.Passed()) << Describe(relaxed);
    }
    // osslsigncode takes the MD5 signature.
    EXPECT_EQ(Shell("osslsigncode verify -CAfile " + Quote(pki->root) + " -in " + Quote(folder / "md5.exe")), 0);
}

TEST_F(Authenticode, TrustComesOnlyFromWhatIsGiven) {
    // Signed by the lab certificate that the lab CRL revokes.
    Sign(pki->revoked, pki->revokedKey, "", folder / "unsigned.exe", folder / "revoked.exe");
    const Bytes good = ReadFile(folder / "signed.exe");
    const Bytes revoked = ReadFile(folder / "revoked.exe");
    fs::create_directories(folder / "anchors");
    // The anchors folder holds both the other root and the lab root, so the Folder case passes
    // through the lab root.
    fs::copy_file(pki->other, folder / "anchors" / "other.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(pki->root, folder / "anchors" / "root.pem", fs::copy_options::overwrite_existing);
    // A DER copy of the root, for the RootDer case.
    ASSERT_EQ(Shell("openssl x509 -in " + Quote(pki->root) + " -outform DER -out " + Quote(folder / "root.der")), 0);
    // The environment names the root: it must not count.
    const ScopedEnvironment file("SSL_CERT_FILE", pki->root.string());
    const ScopedEnvironment directory("SSL_CERT_DIR", (folder / "anchors").string());
    const struct {
        const char* name;
        const Bytes& file;
        TrustOptions trust;
        bool passes;
        const char* detail;
    } cases[] = {
        {"NoAnchors", good, {}, false, "no trust anchors were given"},
        {"RootPem", good, Root(), true, "through CN=Lab Root; revocation not checked (no CRL given)"},
        {"RootDer", good, {{(folder / "root.der").string()}, {}, {}}, true, "through CN=Lab Root"},
        {"Folder", good, {{}, {(folder / "anchors").string()}, {}}, true, "through CN=Lab Root"},
        {"OtherRoot", good, {{pki->other.string()}, {}, {}}, false, "unable to get local issuer certificate"},
        {"RevokedWithoutCrl", revoked, Root(), true, "revocation not checked"},
        {"RevokedCrlPem", revoked, {{pki->root.string()}, {}, {pki->crl.string()}}, false, "certificate revoked"},
        {"RevokedCrlDer", revoked, {{pki->root.string()}, {}, {pki->crlDer.string()}}, false, "certificate revoked"},
        {"RevokedCrlInCaFile", revoked, {{pki->rootAndCrl.string()}, {}, {}}, false, "certificate revoked"},
        {"GoodWithCrl", good, {{pki->rootAndCrl.string()}, {}, {}}, true, "none revoked (a CRL for every issuer)"},
    };
    // Each case must have exactly one signature, whose chain detail holds the expected phrase,
    // whether the case passes or fails.
    for (const auto& c : cases) {
        const AuthenticodeReport report = Check(c.file, c.trust);
        EXPECT_EQ(report.Passed(), c.passes) << c.name << "\n" << Describe(report);
        ASSERT_EQ(report.signatures.size(), 1u) << c.name;
        const AuthenticodeCheck& chain = Named(report.signatures[0].checks, "chain");
        EXPECT_NE(chain.detail.find(c.detail), std::string::npos) << c.name << "\n" << Describe(report);
    }
}

// Every trust file given or found that cannot be used is a fault of its own,
// one line naming it; none is skipped, and no OpenSSL internals show.
TEST_F(Authenticode, EveryUnusableTrustFileIsAFault) {
    const fs::path trust = folder / "trust";
    fs::create_directories(trust / "empty");
    fs::create_directories(trust / "mixed" / "sub");
    WriteFile(trust / "empty.pem", {});
    WriteFile(trust / "notes.txt", {'n', 'o', 't', 'e', 's', '\n'});
    fs::copy_file(pki->root, trust / "mixed" / "root.pem", fs::copy_options::overwrite_existing);
    WriteFile(trust / "mixed" / "README", {'h', 'i', '\n'});
    WriteFile(trust / "mixed" / "zero.pem", {});
    // A root in a subfolder: the expected faults and anchors show that subfolders are neither read
    // nor reported.
    fs::copy_file(pki->root, trust / "mixed" / "sub" / "ignored.pem", fs::copy_options::overwrite_existing);
    // A link to a file that does not exist.
    fs::create_symlink(trust / "gone.pem", trust / "mixed" / "dangling.pem");
    const std::string empty = (trust / "empty.pem").string();
    const std::string notes = (trust / "notes.txt").string();
    const std::string mixed = (trust / "mixed").string();
    const struct {
        const char* name;
        TrustOptions options;
        std::vector<std::string> faults;
        // Whether any anchor loaded: the mixed folder still yields its root.pem despite its three
        // faults.
        bool anchors;
    } cases[] = {
        {"Usable", {{pki->root.string()}, {}, {pki->crl.string()}}, {}, true},
        {"MissingCa", {{(folder / "missing.pem").string()}, {}, {}},
         {"--ca " + (folder / "missing.pem").string() + ": cannot be read: No such file or directory"}, false},
        {"EmptyCa", {{empty, pki->root.string()}, {}, {}}, {"--ca " + empty + ": the file is empty"}, true},
        {"TextCa", {{notes}, {}, {}}, {"--ca " + notes + ": holds no certificate (PEM or DER)"}, false},
        {"ExecutableCa", {{(folder / "unsigned.exe").string()}, {}, {}},
         {"--ca " + (folder / "unsigned.exe").string() + ": holds no certificate (PEM or DER)"}, false},
        {"CrlAsCa", {{pki->crl.string()}, {}, {}},
         {"--ca " + pki->crl.string() + ": holds CRLs but no certificate (give CRLs alone to --crl)"}, false},
        {"EmptyCrl", {{pki->root.string()}, {}, {empty}}, {"--crl " + empty + ": the file is empty"}, true},
        {"CertificateAsCrl", {{}, {}, {pki->root.string()}},
         {"--crl " + pki->root.string() + ": holds certificates, no CRL (give certificates to --ca)"}, false},
        {"CrlWithCertificates", {{}, {}, {pki->rootAndCrl.string()}},
         {"--crl " + pki->rootAndCrl.string() + ": holds certificates besides its CRLs (give certificates to --ca)"},
         false},
        {"EmptyFolder", {{}, {(trust / "empty").string()}, {}}, {"--ca-dir " + (trust / "empty").string() + ": holds no file"},
         false},
        {"FolderWithOtherFiles", {{}, {mixed}, {}},
         {"--ca-dir " + mixed + ": " + (trust / "mixed" / "dangling.pem").string() + ": not a regular file (or a link to none)",
          "--ca-dir " + mixed + ": " + (trust / "mixed" / "README").string() + ": holds no certificate (PEM or DER)",
          "--ca-dir " + mixed + ": " + (trust / "mixed" / "zero.pem").string() + ": the file is empty"},
         true},
    };
    // Trust is built directly, so its faults are compared whole; the expected order of a folder's
    // faults must match that of Faults().
    for (const auto& c : cases) {
        const Trust loaded(c.options);
        EXPECT_EQ(loaded.Faults(), c.faults) << c.name;
        EXPECT_EQ(loaded.HasAnchors(), c.anchors) << c.name;
    }
}

TEST_F(Authenticode, PageHashesAsOsslsigncodeWritesThem) {
    // A page-hashable image (SectionAlignment 4096): the headers, six pages of
    // its section, and the closing entry.
    WriteFile(folder / "pages.exe", BuildPackage(UnsignedPe(0x800), 0x5600));
    Sign(pki->signer, pki->signerKey, "-ph -h sha256", folder / "pages.exe", folder / "ph256.exe");
    Sign(pki->signer, pki->signerKey, "-ph -h sha1", folder / "pages.exe", folder / "ph1.exe");
    // The page hashes of the first, one page changed, signed anew: a
    // signature whose image hash holds and whose page hash does not.
    Bytes wrong = ReadFile(folder / "ph256.exe");
    {
        Bytes content = SignedContent(ReadSignatureEntry(wrong).der);
        // The second page's entry: offset 0x400 (the first section), then its digest.
        const Bytes offset = {0x00, 0x04, 0x00, 0x00};
        const auto at = std::search(content.begin(), content.end(), offset.begin(), offset.end());
        ASSERT_NE(at, content.end());
        *(at + 4) ^= 0x01;
        ReplaceSignature(wrong, SignContent(content, pki->signer, pki->signerKey));
        WriteFile(folder / "wrong-ph.exe", wrong);
    }
    const struct {
        const char* name;
        bool passes;
        const char* detail;
    } cases[] = {
        {"ph256.exe", true, "8 sha256 page hashes match"},
        {"ph1.exe", true, "8 sha1 page hashes match"},
        {"wrong-ph.exe", false, "sha256 page hashes: the page at 1024 differs from its signed hash"},
    };
    for (const auto& c : cases) {
        const AuthenticodeReport report = Check(ReadFile(folder / c.name), Root());
        ASSERT_EQ(report.signatures.size(), 1u) << c.name;
        const AuthenticodeCheck& pages = Named(report.signatures[0].checks, "page hashes");
        EXPECT_EQ(pages.passed, c.passes) << c.name << "\n" << Describe(report);
        EXPECT_EQ(pages.detail, c.detail) << c.name;
        // The image hash and the signature hold in every case, so only the page hashes tell them
        // apart.
        EXPECT_TRUE(Named(report.signatures[0].checks, "image hash").passed) << c.name;
        EXPECT_TRUE(Named(report.signatures[0].checks, "signature").passed) << c.name << "\n" << Describe(report);
        // osslsigncode agrees.
        EXPECT_EQ(Shell("osslsigncode verify -CAfile " + Quote(pki->root) + " -in " + Quote(folder / c.name)) == 0,
                  c.passes)
            << c.name;
    }
}

TEST_F(Authenticode, PolicyAsksForSha256) {
    Sign(pki->signer, pki->signerKey, "-h sha1", folder / "unsigned.exe", folder / "sha1.exe");
    // -nest adds a sha256 signature to the sha1 file, which then carries both.
    Sign(pki->signer, pki->signerKey, "-nest -h sha256", folder / "sha1.exe", folder / "dual.exe");
    const struct {
        const char* name;
        bool passes;
    } cases[] = {{"sha1.exe", false}, {"dual.exe", true}, {"signed.exe", true}};
    for (const auto& c : cases) {
        const AuthenticodeReport relaxed = Check(ReadFile(folder / c.name), Root());
        EXPECT_TRUE(relaxed.Passed()) << c.name << "\n" << Describe(relaxed);
        // Without a policy, the report has no "policy" check at all.
        EXPECT_EQ(Find(relaxed.checks, "policy"), nullptr);
        // {true} sets the policy that asks for sha256: sha1 alone fails, while dual passes through
        // its nested sha256 signature.
        const AuthenticodeReport strict = Check(ReadFile(folder / c.name), Root(), {true});
        EXPECT_EQ(strict.Passed(), c.passes) << c.name << "\n" << Describe(strict);
        EXPECT_EQ(Named(strict.checks, "policy").passed, c.passes) << c.name;
    }
}

}  // namespace
