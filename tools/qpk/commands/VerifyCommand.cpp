/*
 * Verifies a package end to end: its layout and stamped data by the launcher's rules, every
 * Authenticode signature of the package as it was signed, the payload's own signature, the padding
 * check and the stored CheckSum. The trust set is built first, and an unusable trust file stops
 * the command. When the package report yields a signed package, SignedView presents the strip
 * plan's output so the engine sees the package as signed. Meanwhile WindowSource presents the
 * payload range, which is verified on a second thread. The separate lines are combined into one
 * verdict, printed as text or as one JSON object, with exit status 0 only when it holds.
 */
#include "CommandSupport.h"

#include <algorithm>
#include <ctime>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "Authenticode.h"
#include "HexText.h"
#include "LittleEndian.h"
#include "PackageReport.h"
#include "PeFormatException.h"
#include "PeImage.h"
#include "SignatureAttribute.h"
#include "SignedPackage.h"

namespace qpk {

namespace {

using Json = nlohmann::ordered_json;

const char* const kVerifyHelp =
    "usage: qpk verify PACKAGE [--ca FILE]... [--ca-dir DIR]... [--crl FILE]... [--require-sha256]\n"
    "                  [--skip-payload] [--require-padding-check] [--json]\n"
    "Checks the package natively, stamped or not: its layout and stamped data by the launcher's rules, then\n"
    "every Authenticode signature of the package as signed (primary and nested): the image hash, page hashes,\n"
    "the PKCS #7 signature, RFC 3161 and legacy timestamps, and the signer's chain for code signing, evaluated\n"
    "at a valid timestamp's time, else now; then the CheckSum; then the payload's own signature, the same way.\n"
    "Trust comes only from --ca FILE (certificates and CRLs, PEM or DER) and the files in --ca-dir DIR;\n"
    "--crl FILE adds CRLs (PEM or DER). All three may be repeated. Give the roots of the publisher and\n"
    "of every time-stamping authority. A trust file that holds no certificate (for --crl: no CRL), an\n"
    "empty one included, is one line on standard error and exit status 1. --require-sha256 asks for a valid\n"
    "signature of SHA-256 or stronger; --skip-payload leaves the payload's signature unchecked.\n"
    "The padding check line says whether Windows with the certificate padding check on\n"
    "(EnableCertPaddingCheck) accepts the table: no bytes behind the signature's DER but the zeros that\n"
    "align it (the attribute layout passes, the appended layout does not); --require-padding-check makes\n"
    "it part of the verdict. The stamped checksum line compares the stored CheckSum with the stamped\n"
    "file's (attribute layout) or the signed package's (appended layout, which keeps the signed value).\n"
    "--json prints the result as one JSON object. Exit status 0 only when every signature, timestamp and\n"
    "check holds.\n";

// The bytes of a package as it was signed: the strip plan's output, read
// through without a copy of the kept bytes.
class SignedView : public ByteSource {
public:
    // Offsets below head_.size() are served from head_, which comes from PlannedHead, and offsets
    // below keep_ from the file itself. The rest is served from tail_, the plan's tail pieces
    // joined in order, so only the head and the tail are held in memory.
    SignedView(ByteSource& file, const EditPlan& plan)
        : file_(file), head_(PlannedHead(file, plan)), keep_(plan.keep), size_(plan.OutputSize()) {
        for (const Bytes& piece : plan.tail) tail_.insert(tail_.end(), piece.begin(), piece.end());
    }

    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        // Reads at or past the end return 0, and longer reads are clipped to the output size.
        if (offset >= size_) return 0;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        std::size_t done = 0;
        if (offset < head_.size()) {
            done = static_cast<std::size_t>(std::min<std::uint64_t>(count, head_.size() - offset));
            std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(offset), done, out);
        }
        // Example with a 4096-byte head, keep_ 10000 and a 2000-byte tail: reading 20 bytes at
        // 9990 takes 10 from the file (9990 to 9999) and 10 from tail_ starting at 0.
        if (done < count && offset + done < keep_) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, keep_ - (offset + done)));
            const std::size_t got = file_.ReadAt(offset + done, out + done, want);
            done += got;
            // A short read of the file stops here and returns the shorter count, without filling
            // from the tail.
            if (got < want) return done;
        }
        // The table the plan writes (the attribute layout's signed table).
        if (done < count) {
            // Here offset + done is at least keep_, because the file part above either reached
            // keep_ or returned early, so at is a position within tail_.
            const std::uint64_t at = offset + done - keep_;
            const std::size_t n = count - done;
            std::copy_n(tail_.begin() + static_cast<std::ptrdiff_t>(at), n, out + done);
            done += n;
        }
        return done;
    }
    std::uint64_t Size() const { return size_; }

private:
    // The view reads through this reference, so the file must outlive the view.
    ByteSource& file_;
    Bytes head_;
    std::uint64_t keep_;
    std::uint64_t size_;
    Bytes tail_;
};

// A range of a file as a file of its own.
class WindowSource : public ByteSource {
public:
    WindowSource(ByteSource& file, std::uint64_t offset, std::uint64_t size) : file_(file), offset_(offset), size_(size) {}

    // A read lands at offset_ + offset in the file and is clipped to the window: with offset_ 1000
    // and size_ 500, 20 bytes at 490 read file bytes 1490 to 1499 and return 10.
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        if (offset >= size_) return 0;
        return file_.ReadAt(offset_ + offset, out, static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset)));
    }

private:
    ByteSource& file_;
    std::uint64_t offset_;
    std::uint64_t size_;
};

// The layout check: the package report's verdict on the signed package and
// its stamped data, by the launcher's rules.
AuthenticodeCheck LayoutCheck(const PackageReport& report) {
    // SignedFault is read first because it serves two uses: the message when there is no signed
    // package, and the launcher's refusal of the stamped data.
    const std::string fault = report.SignedFault();
    if (!report.signedPackage) return {"layout", false, fault};
    if (!fault.empty()) return {"layout", false, "the launcher refuses the per-download data: " + fault};
    if (!report.dataMessage.empty()) return {"layout", false, report.dataMessage};
    const std::optional<PackageTrailer>& trailer = report.launcher.trailer;
    // An unstamped package, or one whose trailer was not read, passes as signed without
    // per-download data.
    if (!report.signedPackage->Stamped() || !trailer) return {"layout", true, "signed, without per-download data"};
    std::string detail = std::string("signed and stamped in the ") + LayoutName(report.signedPackage->dataLayout) +
                         " layout, version " + std::to_string(trailer->version) + ": " +
                         std::to_string(trailer->paramsSize) + " bytes of parameters text";
    // For version 2 the picture and icon sizes join the detail, e.g. version 2: 40 bytes of
    // parameters text, a 1200-byte picture, a 300-byte icon.
    if (trailer->version == 2)
        detail += ", a " + std::to_string(trailer->pictureSize) + "-byte picture, a " +
                  std::to_string(trailer->iconSize) + "-byte icon";
    return {"layout", true, detail};
}

// The padding-check line: whether Windows' certificate padding check
// (EnableCertPaddingCheck) accepts the package's table as it is; part of the
// verdict when required.
AuthenticodeCheck PaddingCheck(ByteSource& file, const PackageReport& report, bool required) {
    // Without a signed package there is nothing to check, so the line fails with that reason.
    if (!report.signedPackage) return {"padding check", false, "not checked: the layout is not sound"};
    std::string fault;
    try {
        fault = PaddingCheckFault(file, *report.signedPackage);
    } catch (const PeFormatException& error) {
        // A malformed image becomes the failure text instead of ending the command.
        fault = error.what();
    }
    if (fault.empty())
        return {"padding check", true, "nothing behind the signature's DER but the zero bytes that align it"};
    // A failed line is returned either way; RunVerify decides whether it counts, and the suffix
    // says so when it is not required.
    return {"padding check", false,
            fault + ": Windows with the certificate padding check on (EnableCertPaddingCheck) reports the "
                    "signature invalid" +
                (required ? std::string() : " (not part of the verdict without --require-padding-check)")};
}

// The checksum line of the file as it is: the stored CheckSum compared with
// what the layout sets it to, the file's own (unstamped, or the attribute
// layout), or the signed package's, which the appended layout keeps.
AuthenticodeCheck StampedCheckSumCheck(ByteSource& file, const PackageReport& report) {
    const std::string name = "stamped checksum";
    if (!report.signedPackage) return {name, false, "not checked: the layout is not sound"};
    const SignedPackage& package = *report.signedPackage;
    // An unstamped package passes this line, since its stored CheckSum is the one the package's
    // own checksum line judges.
    if (!package.Stamped()) return {name, true, "no per-download data: the package's checksum line covers the file"};
    const Bytes stored = file.Read(package.CheckSumOffset(), 4);
    // A CheckSum that cannot be read counts as 0, and 0 passes as not set.
    const std::uint32_t value = LittleEndianView(stored).U32(0).value_or(0);
    if (value == 0) return {name, true, "not set"};  // as the package's checksum line counts it
    // This plan keeps the whole file and sets the size field to its current certificateSize, so
    // PlannedCheckSum gives the checksum of the file as it is.
    EditPlan whole;  // the file as it is
    whole.keep = report.fileSize;
    whole.sizeFieldOffset = package.SizeFieldOffset();
    whole.sizeFieldValue = package.layout.certificateSize;
    whole.checkSumOffset = package.CheckSumOffset();
    const std::uint32_t own = PlannedCheckSum(file, whole);
    // The attribute layout recomputes the CheckSum when stamping, so the stored value is compared
    // with the stamped file's own.
    if (package.dataLayout == DataLayout::kAttribute)
        return {name, value == own,
                "stored " + HexText(value, 8) + (value == own ? " equals " : " differs from ") + HexText(own, 8) +
                    ", that of the stamped file (the attribute layout recomputes it)"};
    // The appended layout keeps the signed value, so the reference is the checksum of the strip
    // plan's output, the package as signed.
    const std::uint32_t signedSum = PlannedCheckSum(file, PlanStripAny(file, package));
    return {name, value == signedSum,
            "stored " + HexText(value, 8) + (value == signedSum ? " equals " : " differs from ") +
                HexText(signedSum, 8) + ", that of the package as signed (the appended layout keeps it; the " +
                "stamped file's own is " + HexText(own, 8) + ")"};
}

// The payload's size without the 1 to 7 zero bytes that signing the package
// may have added to align its certificate table: the size at which the
// payload's own certificate table ends the file, else the whole region.
std::uint64_t PayloadSize(ByteSource& payload, std::uint64_t regionSize) {
    // At most the last 7 bytes are examined, matching the 1 to 7 alignment zeros.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(regionSize, 7));
    const Bytes last = payload.Read(regionSize - tail, tail);
    std::size_t zeros = 0;
    while (zeros < last.size() && last[last.size() - 1 - zeros] == 0) ++zeros;
    // Each trim from 1 up to the count of trailing zeros is tried, smallest first, and the first
    // at which the range parses as a signed image wins. With three trailing zeros in a 10000-byte
    // region, 9999, 9998 and 9997 are tried in turn.
    for (std::size_t trim = 1; trim <= zeros; ++trim) {
        try {
            if (ReadPeImage(payload, regionSize - trim).Signed()) return regionSize - trim;
        } catch (const PeFormatException&) {
        }
    }
    return regionSize;
}

// One verified part, the package or the payload; checked stays false until a report is stored.
struct Section {
    bool checked = false;
    std::string note;  // why it was not checked, or where it lies
    AuthenticodeReport report;
};

// The chain's time in words: the timestamp's time when one was used, else the time the command
// started.
std::string TimeUsed(const SignatureReport& signature, std::time_t now) {
    return signature.chainTime ? "the timestamp's time " + IsoTime(*signature.chainTime)
                               : "the current time " + IsoTime(now);
}

// Prints one line per check, as prefix name: passed or FAILED: detail.
void PrintChecks(std::ostream& out, const std::string& prefix, const std::vector<AuthenticodeCheck>& checks) {
    for (const AuthenticodeCheck& check : checks)
        out << prefix << check.name << ": " << (check.passed ? "passed" : "FAILED") << ": " << check.detail << "\n";
}

// The report's own checks come first, then one summary line per signature, followed by that
// signature's checks prefixed with signature N.
void PrintSection(std::ostream& out, const std::string& prefix, const AuthenticodeReport& report, std::time_t now) {
    PrintChecks(out, prefix, {report.checks.begin(), report.checks.end()});
    for (const SignatureReport& signature : report.signatures) {
        const std::string name = prefix + "signature " + std::to_string(signature.index);
        std::string stamps;
        for (const TimestampReport& stamp : signature.timestamps)
            stamps += ", " + stamp.kind + " timestamp " + (stamp.time ? IsoTime(*stamp.time) : std::string("(no time)"));
        // A missing digest or signer is shown as a placeholder rather than as empty text.
        out << name << ": " << signature.role << ", " << (signature.digest.empty() ? "unknown digest" : signature.digest)
            << ", signer " << (signature.signer.empty() ? "(not found)" : signature.signer)
            << (stamps.empty() ? ", no timestamp" : stamps) << ", chain checked at " << TimeUsed(signature, now)
            << ": " << (signature.Passed() ? "verifies" : "DOES NOT VERIFY") << "\n";
        PrintChecks(out, name + " ", signature.checks);
    }
}

Json ChecksJson(const std::vector<AuthenticodeCheck>& checks) {
    Json list = Json::array();
    for (const AuthenticodeCheck& check : checks)
        list.push_back({{"check", check.name}, {"passed", check.passed}, {"detail", check.detail}});
    return list;
}

// Absent values (a time, authority, digest or signer) become JSON null rather than empty strings.
// timeUsed says whether the chain time came from a timestamp or is the current time.
Json SectionJson(const AuthenticodeReport& report, std::time_t now) {
    Json signatures = Json::array();
    for (const SignatureReport& signature : report.signatures) {
        Json stamps = Json::array();
        for (const TimestampReport& stamp : signature.timestamps)
            stamps.push_back({{"kind", stamp.kind},
                              {"time", stamp.time ? Json(IsoTime(*stamp.time)) : Json(nullptr)},
                              {"authority", stamp.authority.empty() ? Json(nullptr) : Json(stamp.authority)},
                              {"passed", stamp.passed},
                              {"detail", stamp.detail}});
        signatures.push_back(
            {{"index", signature.index},
             {"role", signature.role},
             {"digestAlgorithm", signature.digest.empty() ? Json(nullptr) : Json(signature.digest)},
             {"signer", signature.signer.empty() ? Json(nullptr) : Json(signature.signer)},
             {"timestamps", stamps},
             {"timeUsed",
              {{"source", signature.chainTime ? "timestamp" : "current"},
               {"time", IsoTime(signature.chainTime.value_or(now))}}},
             {"verified", signature.Passed()},
             {"checks", ChecksJson(signature.checks)}});
    }
    return {{"verified", report.Passed()}, {"checks", ChecksJson(report.checks)}, {"signatures", signatures}};
}

// The trust files that cannot be used, one line each on standard error, and
// with json the failed verdict as a JSON object naming them. Returns true when
// there is any: nothing is checked then.
bool ReportTrustFaults(const Trust& trust, bool json, Streams streams) {
    // With no faults nothing is printed and checking goes on.
    if (trust.Faults().empty()) return false;
    for (const std::string& fault : trust.Faults()) streams.err << "qpk verify: " << fault << "\n";
    // The JSON form still puts a verdict object on standard output, beside the lines on standard
    // error.
    if (json) streams.out << Json{{"verified", false}, {"trustFaults", trust.Faults()}}.dump() << "\n";
    return true;
}

// The data's layout, the padding check and the stamped checksum in the JSON
// report.
void AddLayoutJson(Json& json, const PackageReport& report, const AuthenticodeCheck& padding,
                   const AuthenticodeCheck& checkSum, bool paddingRequired) {
    const std::optional<SignedPackage>& package = report.signedPackage;
    // dataLayout is null for an unstamped package or when there is no signed package.
    json["dataLayout"] = package && package->Stamped() ? Json(LayoutName(package->dataLayout)) : Json(nullptr);
    json["paddingCheck"] = {{"passed", padding.passed}, {"required", paddingRequired}, {"detail", padding.detail}};
    json["stampedChecksum"] = {{"passed", checkSum.passed}, {"detail", checkSum.detail}};
}

int RunVerify(const Arguments& args, Streams streams) {
    InputFile file = PackageArgument(args, "verify");
    // --ca, --ca-dir and --crl may each be repeated, and all their values are collected.
    const Trust trust(TrustOptions{args.All("ca"), args.All("ca-dir"), args.All("crl")});
    // An unusable trust file ends the command with status 1 before any signature is checked.
    if (ReportTrustFaults(trust, args.Has("json"), streams)) return 1;
    const VerifyPolicy policy{args.Has("require-sha256")};
    // Taken once so that every line and JSON field showing the current time agrees.
    const std::time_t now = std::time(nullptr);

    // The layout is the package tool's (the package report); the signatures
    // are the engine's, on the package as it was signed.
    const PackageReport packageReport = ReportPackage(file, file.Size());
    const AuthenticodeCheck layout = LayoutCheck(packageReport);
    Section package;
    Section payload;
    // Only a sound layout yields a signed package; without one the raw file is verified and the
    // payload is left out.
    if (const std::optional<SignedPackage>& signedPackage = packageReport.signedPackage) {
        // The view shows the strip plan's output, so signatures are checked over the package as
        // signed, in either layout.
        SignedView signedView(file, PlanStripAny(file, *signedPackage));
        const std::uint64_t offset = signedPackage->layout.payloadOffset;
        const std::uint64_t region = static_cast<std::uint64_t>(signedPackage->layout.payloadSize);
        if (args.Has("skip-payload")) {
            payload.note = "skipped (--skip-payload): its signature was not checked";
            package = {true, "", VerifyAuthenticode(signedView, signedView.Size(), trust, policy)};
        } else {
            // The payload on a thread of its own while the package is hashed:
            // both read the same file, each with positioned reads.
            WindowSource window(file, offset, region);
            // The payload range may end with alignment zeros added at signing; they are cut off
            // before hashing.
            const std::uint64_t size = PayloadSize(window, region);
            // The lambda captures window, size, trust and policy by reference; get() below waits
            // for it before they go out of scope.
            std::future<AuthenticodeReport> payloadReport =
                std::async(std::launch::async, [&] { return VerifyAuthenticode(window, size, trust, policy); });
            package = {true, "", VerifyAuthenticode(signedView, signedView.Size(), trust, policy)};
            // The note gives the payload's place, e.g. at 1024, 500000 bytes.
            payload = {true, "at " + std::to_string(offset) + ", " + std::to_string(size) + " bytes",
                       payloadReport.get()};
        }
    } else {
        package = {true, "", VerifyAuthenticode(file, file.Size(), trust, policy)};
        payload.note = "not checked: the layout is not sound";
    }

    // An unchecked payload passes only when it was skipped on purpose; when the layout was not
    // sound it fails.
    const bool payloadPasses = payload.checked ? payload.report.Passed() : args.Has("skip-payload");
    const AuthenticodeCheck padding = PaddingCheck(file, packageReport, args.Has("require-padding-check"));
    const AuthenticodeCheck stampedCheckSum = StampedCheckSumCheck(file, packageReport);
    // The padding check counts only with --require-padding-check; every other line must pass.
    const bool verified = layout.passed && package.report.Passed() && payloadPasses && stampedCheckSum.passed &&
                          (padding.passed || !args.Has("require-padding-check"));
    // The signer shown is that of the first package signature, and is empty when there is none.
    const std::string signer =
        package.report.signatures.empty() ? std::string() : package.report.signatures.front().signer;
    if (args.Has("json")) {
        Json json;
        json["verified"] = verified;
        json["signer"] = signer.empty() ? Json(nullptr) : Json(signer);
        json["layout"] = {{"passed", layout.passed}, {"detail", layout.detail}};
        AddLayoutJson(json, packageReport, padding, stampedCheckSum, args.Has("require-padding-check"));
        json["package"] = SectionJson(package.report, now);
        // An unchecked payload still gets an object, holding only checked, skipped and note.
        Json payloadJson = payload.checked ? SectionJson(payload.report, now) : Json::object();
        payloadJson["checked"] = payload.checked;
        payloadJson["skipped"] = args.Has("skip-payload");
        payloadJson["note"] = payload.note;
        json["payload"] = payloadJson;
        // A subject that is not UTF-8 is shown with replacement characters.
        streams.out << json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
        streams.out << "signer: " << (signer.empty() ? "(none found)" : signer) << "\n";
        PrintChecks(streams.out, "", {layout, padding, stampedCheckSum});
        PrintSection(streams.out, "", package.report, now);
        // The payload line always carries its note; the payload's verdict and section follow only
        // when it was checked.
        if (!payload.checked) {
            streams.out << "payload: " << payload.note << "\n";
        } else {
            streams.out << "payload: " << payload.note << ": "
                        << (payload.report.Passed() ? "verifies" : "DOES NOT VERIFY") << "\n";
            PrintSection(streams.out, "payload ", payload.report, now);
        }
        streams.out << (verified ? "the package verifies" : "the package does not verify") << "\n";
    }
    return verified ? 0 : 1;
}

}  // namespace

const Command& VerifyCommand() {
    // Built once on first use and returned by reference.
    static const Command command{"verify",
                                 "every signature and timestamp, natively, stamped or not, and the payload's",
                                 kVerifyHelp,
                                 {HelpOption(),
                                  {"ca", 0, true, true, "Trusts the certificates and CRLs of FILE (PEM or DER)."},
                                  {"ca-dir", 0, true, true,
                                   "Trusts the certificates and CRLs of the files in DIR (PEM or DER)."},
                                  {"crl", 0, true, true, "Adds the CRLs of FILE (PEM or DER)."},
                                  {"require-sha256", 0, false, false,
                                   "Fails a signature of a digest weaker than SHA-256."},
                                  {"skip-payload", 0, false, false, "Leaves the payload's own signature unchecked."},
                                  {"require-padding-check", 0, false, false,
                                   "Fails a package that Windows with the certificate padding check on would refuse."},
                                  {"json", 0, false, false, "Prints the result as one JSON object."}},
                                 RunVerify};
    return command;
}

}  // namespace qpk
