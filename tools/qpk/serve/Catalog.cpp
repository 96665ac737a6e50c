#include "Catalog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "LittleEndian.h"
#include "PackageReport.h"
#include "PackageTrailer.h"
#include "PeFormatException.h"

namespace qpk::serve {

namespace {

// A read of path that gave less than asked: the system's reason (error, the
// errno the read left), or the file ended before the size it had.
std::runtime_error ShortRead(const std::string& what, const std::string& path, int error) {
    if (error != 0) return SystemFailure(("cannot read " + what).c_str(), path, error);
    return std::runtime_error("cannot read " + what + " " + path + ": it became shorter while it was read");
}

constexpr std::size_t kMaxKeySize = 64 * 1024;
constexpr std::size_t kReadChunk = 1 << 20;
// memfd_create's MFD_NOEXEC_SEAL (Linux 6.3), which Debian 12's headers do not
// name yet: a copy that can never be made executable, as hosts that set
// vm.memfd_noexec to 2 demand.
constexpr unsigned int kNoExecSeal = 0x0008U;

bool EndsWithExe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
    return end == ".exe";
}

std::string Describe(const std::string& path, std::uint64_t size, const Digest& digest) {
    return path + ", " + std::to_string(size) + " bytes, sha256 " + Hex(digest);
}

// True when the file was written so lately that a write still under way could
// leave its times as they are: they move in coarse steps (milliseconds), so a
// write in the step of the last one does not show. Two seconds covers them.
bool RecentlyWritten(const FileIdentity& identity) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return nowNs - std::max(identity.modifiedNs, identity.statusChangedNs) < 2000000000;
}

// Reads the whole package file and returns its SHA-256; given a copy, writes
// every piece into it on the way. Raises std::runtime_error when the file
// cannot be read or the copy cannot be written.
Digest ReadPackage(InputFile& file, const Descriptor* copy) {
    Sha256 sha;
    Bytes buffer(kReadChunk);
    for (std::uint64_t offset = 0; offset < file.Size();) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.Size() - offset));
        errno = 0;
        if (file.ReadAt(offset, buffer.data(), want) != want) throw ShortRead("the package", file.Path(), errno);
        for (std::size_t written = 0; copy != nullptr && written < want;) {
            const ssize_t n = pwrite(copy->Get(), buffer.data() + written, want - written,
                                     static_cast<off_t>(offset + written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw SystemFailure("cannot hold a copy of the package", file.Path(), n < 0 ? errno : ENOSPC);
            written += static_cast<std::size_t>(n);
        }
        sha.Add(buffer.data(), want);
        offset += want;
    }
    return sha.Finish();
}

std::optional<FileIdentity> IdentityAt(const std::string& path) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity::Of(status);
}

// How the open file fd stands against loaded now; one that cannot be looked
// at counts as written.
FileChange ChangeOf(int fd, const FileIdentity& loaded) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) return FileChange::kWritten;
    return FileIdentity::Of(status).Since(loaded);
}

// Loads the entries of one kind (packages, pictures or icons), taking over
// those previous holds unchanged, and reports what differs from previous.
template <typename Served>
void LoadKind(const char* kind, const std::map<std::string, std::string>& sources,
              const std::map<std::string, std::shared_ptr<const Served>, std::less<>>* previous,
              std::map<std::string, std::shared_ptr<const Served>, std::less<>>& loaded,
              const std::function<std::shared_ptr<const Served>(const std::string&, const std::string&)>& load,
              std::vector<std::string>& report,
              const std::function<bool(const std::string&, const Served&)>& fits = nullptr) {
    std::size_t unchanged = 0;
    for (const auto& [name, path] : sources) {
        std::shared_ptr<const Served> before;
        if (previous != nullptr) {
            const auto found = previous->find(name);
            if (found != previous->end()) before = found->second;
        }
        if (before && before->path == path && (!fits || fits(name, *before))) {
            const auto identity = IdentityAt(path);
            bool changed = !identity || identity->Since(before->identity) != FileChange::kNone;
            if constexpr (std::is_same_v<Served, ServedPackage>) changed = changed || before->Changed();
            if (!changed) {
                loaded.emplace(name, before);
                ++unchanged;
                continue;
            }
        }
        std::shared_ptr<const Served> item = load(name, path);
        const std::string description = Describe(path, item->identity.size, item->digest);
        if (previous == nullptr)
            report.push_back(std::string(kind) + " " + name + ": " + description);
        else if (before)
            report.push_back(std::string(kind) + " " + name + " changed: " + description + " (was sha256 " +
                             Hex(before->digest) + ")");
        else
            report.push_back(std::string(kind) + " " + name + " added: " + description);
        loaded.emplace(name, std::move(item));
    }
    if (previous == nullptr) return;
    for (const auto& [name, item] : *previous)
        if (sources.count(name) == 0) report.push_back(std::string(kind) + " " + name + " removed");
    if (unchanged > 0) report.push_back(std::to_string(unchanged) + " " + kind + (unchanged == 1 ? "" : "s") + " unchanged");
}

// What the attribute layout takes of a package once: its signature taken
// apart, and the CheckSum's sum over the bytes in front of the table with the
// size field counted as zero (each download adds its own).
void PrepareAttributeLayout(ServedPackage& served) {
    InputFile& file = *served.sealedCopy;
    const SignedPackage& package = served.package;
    const std::uint64_t offset = package.layout.certificateOffset;
    try {
        served.signature = ReadSignatureParts(
            file, ReadSignatureDer(file, offset + wincert::kHeaderSize, offset + package.signatureLength));
    } catch (const PeFormatException& error) {
        throw std::runtime_error("the package " + served.path + " cannot be served in the attribute layout: " +
                                 error.what());
    }
    PeChecksum sum(package.CheckSumOffset());
    Bytes head = served.prefix;
    PutU32(head, static_cast<std::size_t>(package.SizeFieldOffset()), 0);
    sum.Add(head.data(), head.size());
    Bytes buffer;
    for (std::uint64_t at = head.size(); at < offset;) {
        buffer = file.Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, offset - at)));
        if (buffer.empty()) throw std::runtime_error("cannot read the package " + served.path);
        sum.Add(buffer.data(), buffer.size());
        at += buffer.size();
    }
    served.headSum = sum;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& status) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modifiedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.statusChangedNs =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

FileChange FileIdentity::Since(const FileIdentity& loaded) const {
    if (device != loaded.device || inode != loaded.inode || size != loaded.size || modifiedNs != loaded.modifiedNs)
        return FileChange::kWritten;
    return statusChangedNs != loaded.statusChangedNs ? FileChange::kStatus : FileChange::kNone;
}

std::int64_t FileIdentity::ModifiedSeconds() const {
    return modifiedNs >= 0 ? modifiedNs / 1000000000 : -((-modifiedNs + 999999999) / 1000000000);
}

bool ServedPackage::Changed() const {
    if (changed_.load(std::memory_order_relaxed)) return true;
    if (ChangeOf(original.Get(), identity) == FileChange::kWritten) {
        changed_.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool ServedPackage::ReportChange(std::int64_t now) const {
    std::int64_t last = reported_.load(std::memory_order_relaxed);
    while (last == INT64_MIN || now - last >= 60)
        if (reported_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    return false;
}

Bytes ReadKeyFile(const std::string& path) {
    InputFile file(path);
    if (file.Size() > kMaxKeySize) throw std::runtime_error("the HMAC key file " + path + " is over 64 KiB");
    errno = 0;
    Bytes key = file.Read(0, static_cast<std::size_t>(file.Size()));
    if (key.size() != file.Size()) throw ShortRead("the HMAC key file", path, errno);
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (key.empty()) throw std::runtime_error("the HMAC key file " + path + " is empty");
    return key;
}

std::shared_ptr<const ServedPackage> LoadPackage(const std::string& name, const std::string& path,
                                                 DataLayout layout) {
    auto served = std::make_shared<ServedPackage>();
    served->name = name;
    served->fileName = EndsWithExe(name) ? name : name + ".exe";
    served->path = path;
    InputFile original(path);
    struct stat status = {};
    if (fstat(original.Get(), &status) != 0) throw SystemFailure("cannot read the package", path);
    served->identity = FileIdentity::Of(status);
    if (served->identity.size != original.Size())
        throw std::runtime_error("the package " + path + " changed while it was read");

    // The copy: written once, its digest taken on the way, then sealed.
    Descriptor copy(memfd_create("qpk-package", MFD_CLOEXEC | MFD_ALLOW_SEALING | kNoExecSeal));
    // Kernels before 6.3 refuse the flag; there the copy keeps the mode every
    // memfd had, and nothing here ever executes it.
    if (!copy.Valid() && errno == EINVAL) copy = Descriptor(memfd_create("qpk-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.Valid()) throw SystemFailure("cannot hold a copy of the package", path);
    served->digest = ReadPackage(original, &copy);
    if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        throw SystemFailure("cannot seal the copy of the package", path);
    served->original = Descriptor(fcntl(original.Get(), F_DUPFD_CLOEXEC, 0));
    if (!served->original.Valid()) throw SystemFailure("cannot keep open the package", path);
    // What was copied must be what the identity describes. A file written
    // just before it was opened is read again: a write in the same step of
    // its times would not show in them.
    if (ChangeOf(original.Get(), served->identity) != FileChange::kNone ||
        (RecentlyWritten(served->identity) && ReadPackage(original, nullptr) != served->digest))
        throw std::runtime_error("the package " + path + " changed while it was read");
    served->sealedCopy = std::make_unique<InputFile>(std::move(copy), path);
    InputFile& file = *served->sealedCopy;

    // The package tool's one report of the bytes served, as inspect and verify judge them.
    PackageReport report = ReportPackage(file, file.Size());
    if (!report.signedPackage)
        throw std::runtime_error("the package " + path + " is not a signed package: " + report.structureMessage);
    served->package = std::move(*report.signedPackage);
    if (served->package.Stamped())
        throw std::runtime_error("the package " + path +
                                 " already carries per-download data: serve it as it was signed (qpk strip)");
    const std::uint64_t prefixSize = served->package.SizeFieldOffset() + 4;
    errno = 0;
    served->prefix = file.Read(0, static_cast<std::size_t>(prefixSize));
    if (served->prefix.size() != prefixSize) throw ShortRead("the package", path, errno);
    served->layout = layout;
    if (layout == DataLayout::kAttribute) PrepareAttributeLayout(*served);
    return served;
}

std::shared_ptr<const ServedBlob> LoadBlob(const std::string& path, const char* what) {
    InputFile file(path);
    struct stat status = {};
    if (fstat(file.Get(), &status) != 0) {
        const int error = errno;
        throw SystemFailure((std::string("cannot read the ") + what).c_str(), path, error);
    }
    if (file.Size() > static_cast<std::uint64_t>(trailer::kMaxBlobSize))
        throw std::runtime_error(std::string("the ") + what + " " + path + " is over the launcher's limit of 20 MiB");
    const FileIdentity identity = FileIdentity::Of(status);
    auto bytes = std::make_shared<Bytes>(file.Read(0, static_cast<std::size_t>(file.Size())));
    if (bytes->size() != file.Size() || ChangeOf(file.Get(), identity) != FileChange::kNone ||
        (RecentlyWritten(identity) && file.Read(0, bytes->size()) != *bytes))
        throw std::runtime_error(std::string("cannot read the ") + what + " " + path + ": it changed while it was read");
    auto blob = std::make_shared<ServedBlob>();
    blob->path = path;
    blob->identity = identity;
    blob->digest = DigestOf(*bytes);
    blob->sum = PeChecksum::SumOf(bytes->data(), bytes->size());
    blob->bytes = std::move(bytes);
    return blob;
}

std::shared_ptr<const Catalog> LoadCatalog(const CatalogSources& sources, const Catalog* previous,
                                           std::vector<std::string>& report) {
    auto catalog = std::make_shared<Catalog>();
    catalog->maxAge = sources.maxAge;
    if (sources.keyFile) catalog->keys.emplace("", ReadKeyFile(*sources.keyFile));
    for (const auto& [id, path] : sources.keyFiles) catalog->keys.emplace(id, ReadKeyFile(path));
    if (catalog->keys.empty()) throw std::runtime_error("no HMAC key is given");

    auto keyName = [](const std::string& id) { return id.empty() ? std::string("key without an ID") : "key " + id; };
    for (const auto& [id, key] : catalog->keys) {
        if (previous == nullptr) {
            report.push_back(keyName(id));
            continue;
        }
        const auto before = previous->keys.find(id);
        if (before == previous->keys.end())
            report.push_back(keyName(id) + " added");
        else if (before->second != key)
            report.push_back(keyName(id) + " replaced");
    }
    if (previous != nullptr)
        for (const auto& [id, key] : previous->keys)
            if (catalog->keys.count(id) == 0) report.push_back(keyName(id) + " removed");

    const auto layoutOf = [&sources](const std::string& name) {
        const auto found = sources.layouts.find(name);
        return found == sources.layouts.end() ? DataLayout::kAppended : found->second;
    };
    LoadKind<ServedPackage>(
        "package", sources.packages, previous ? &previous->packages : nullptr, catalog->packages,
        [&](const std::string& name, const std::string& path) { return LoadPackage(name, path, layoutOf(name)); },
        report, [&](const std::string& name, const ServedPackage& before) { return before.layout == layoutOf(name); });
    for (const auto& [kind, from, into, before] :
         {std::tuple{"picture", &sources.pictures, &catalog->pictures, previous ? &previous->pictures : nullptr},
          std::tuple{"icon", &sources.icons, &catalog->icons, previous ? &previous->icons : nullptr}}) {
        const char* what = kind;
        LoadKind<ServedBlob>(
            kind, *from, before, *into,
            [what](const std::string&, const std::string& path) { return LoadBlob(path, what); }, report);
    }
    if (previous == nullptr || previous->maxAge != catalog->maxAge)
        report.push_back("links are good for " + std::to_string(catalog->maxAge) + " s from their time");
    return catalog;
}

}  // namespace qpk::serve
