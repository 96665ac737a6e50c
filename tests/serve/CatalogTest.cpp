// Packages as the server holds them: a sealed copy that no change to the file
// reaches, and a reload that sees every change of the file, even one that puts
// its old times back.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Catalog.h"
#include "TestPackage.h"

using namespace qpk;
using namespace qpk::serve;

namespace {

namespace fs = std::filesystem;

class CatalogTest : public testing::Test {
public:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("qpk-catalog-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        package_ = TestSignedPackage(TestSignatureEntry(0x100));
        Write(Path(), package_);
        std::ofstream(folder_ / "key") << "secret\n";
        sources_.keyFile = (folder_ / "key").string();
        sources_.packages = {{"setup", Path()}};
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Path() const { return (folder_ / "setup.exe").string(); }
    static void Write(const std::string& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // Rewrites bytes of the file where they lie, leaving its size.
    void Overwrite(std::uint64_t offset, const std::string& text) const {
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    static Bytes CopyBytes(const ServedPackage& served) {
        return served.sealedCopy->Read(0, static_cast<std::size_t>(served.sealedCopy->Size()));
    }

    fs::path folder_;
    Bytes package_;
    CatalogSources sources_;
};

TEST_F(CatalogTest, ResponsesComeFromASealedCopy) {
    const auto served = LoadPackage("setup", Path());
    ASSERT_EQ(CopyBytes(*served), package_);
    EXPECT_EQ(served->digest, DigestOf(package_));
    const int copy = served->sealedCopy->Get();
    const int seals = fcntl(copy, F_GET_SEALS);
    for (const int seal : {F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL}) EXPECT_TRUE(seals & seal) << seal;
    const std::uint8_t byte = 0;
    errno = 0;
    EXPECT_EQ(pwrite(copy, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(copy, 1), 0);
    EXPECT_TRUE(fcntl(copy, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(served->original.Get(), F_GETFD) & FD_CLOEXEC);

    // The file changed in place: the copy keeps the bytes loaded, and the
    // package says it no longer stands for the file.
    EXPECT_FALSE(served->Changed());
    Overwrite(0x700, "changed in place");
    const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path().c_str(), later, 0), 0);
    EXPECT_EQ(CopyBytes(*served), package_);
    EXPECT_TRUE(served->Changed());
}

// A file written just now is read a second time: a change in the step of its
// times, here made through a shared mapping whose page is dirty already
// (which moves no time at all), makes the load fail rather than hold bytes
// the file never held at once.
TEST_F(CatalogTest, AJustWrittenFileIsReadTwice) {
    const Descriptor fd(open(Path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    void* mapping = mmap(nullptr, package_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    ASSERT_NE(mapping, MAP_FAILED);
    volatile std::uint8_t* byte = static_cast<std::uint8_t*>(mapping) + 0x700;
    *byte = 'A';
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint8_t value = 'A'; !stop.load(std::memory_order_relaxed); value = value == 'A' ? 'B' : 'A')
            *byte = value;
    });
    // Until a change falls between the two readings, on a machine that may
    // run the writer only between the loader's turns.
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (refused == 0 && std::chrono::steady_clock::now() < end) {
        try {
            LoadPackage("setup", Path());
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()).find("changed while it was read") != std::string::npos) ++refused;
        }
    }
    stop = true;
    writer.join();
    munmap(mapping, package_.size());
    EXPECT_GT(refused, 0);
}

// Each way a file can be touched: whether a reload takes it again, and
// whether the package in service counts as changed under the server (only a
// write that shows in the size or mtime does; a chmod must not cut downloads).
TEST_F(CatalogTest, AReloadTakesEveryChangeOfTheFile) {
    struct Case {
        const char* name;
        std::function<void(CatalogTest&)> touch;
        bool reread;
        bool newBytes;
        bool changedUnderServer;
    };
    const auto keepTimes = [](const std::string& path, const std::function<void()>& change) {
        struct stat before = {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        change();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"untouched", [](CatalogTest&) {}, false, false, false},
        {"rewritten in place", [](CatalogTest& test) { test.Overwrite(0x700, "other bytes"); }, true, true, true},
        {"rewritten in place with its old size and mtime put back",
         [&](CatalogTest& test) { keepTimes(test.Path(), [&] { test.Overwrite(0x700, "other bytes"); }); }, true,
         true, false},
        {"its mode changed", [](CatalogTest& test) { fs::permissions(test.Path(), fs::perms::owner_read); }, true,
         false, false},
        {"replaced by a rename with the same bytes and times",
         [&](CatalogTest& test) {
             keepTimes(test.Path(), [&] {
                 const std::string other = test.Path() + ".new";
                 Write(other, test.package_);
                 fs::rename(other, test.Path());
             });
         },
         true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Path(), package_);
        std::vector<std::string> report;
        const auto first = LoadCatalog(sources_, nullptr, report);
        const auto loaded = first->packages.at("setup");
        // File times move in steps of up to 10 ms: a change must not fall in
        // the step of the write before it for the times to show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.touch(*this);
        report.clear();
        const auto second = LoadCatalog(sources_, first.get(), report);
        const auto reloaded = second->packages.at("setup");
        EXPECT_EQ(loaded->Changed(), c.changedUnderServer);
        EXPECT_EQ(reloaded != loaded, c.reread);
        EXPECT_EQ(reloaded->digest != loaded->digest, c.newBytes);
        const std::string told = report.empty() ? "" : report.front();
        EXPECT_EQ(told.rfind("package setup changed", 0) == 0, c.reread) << told;
        EXPECT_EQ(CopyBytes(*loaded), package_) << "the copy a download in flight still sends from";
        fs::permissions(Path(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// The layout a package is served in is part of what a reload compares: a
// changed layout loads it again, the same one takes it over. A signature the
// attribute layout cannot edit is refused at load, naming the layout.
TEST_F(CatalogTest, AReloadTakesAChangedLayout) {
    const auto tlv = [](std::uint8_t tag, Bytes content) {
        content.insert(content.begin(), {tag, static_cast<std::uint8_t>(content.size())});  // each under 128 bytes
        return content;
    };
    const auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Bytes signer = tlv(0x30, joined({tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x04, {9})}));
    const Bytes der = tlv(0x30, joined({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}),
                                        tlv(0xA0, tlv(0x30, joined({tlv(0x02, {1}), tlv(0x31, {}), tlv(0x31, signer)})))}));
    Bytes entry = TestSignatureEntry(static_cast<std::uint32_t>((8 + der.size() + 7) / 8 * 8));
    std::fill(entry.begin() + 8, entry.end(), 0);
    std::copy(der.begin(), der.end(), entry.begin() + 8);
    Write(Path(), TestSignedPackage(entry));

    std::vector<std::string> report;
    const auto appended = LoadCatalog(sources_, nullptr, report);
    EXPECT_EQ(appended->packages.at("setup")->layout, DataLayout::kAppended);
    sources_.layouts["setup"] = DataLayout::kAttribute;
    const auto attribute = LoadCatalog(sources_, appended.get(), report);
    const auto& served = attribute->packages.at("setup");
    EXPECT_NE(served, appended->packages.at("setup"));
    EXPECT_EQ(served->layout, DataLayout::kAttribute);
    EXPECT_TRUE(served->signature && served->headSum);
    EXPECT_EQ(LoadCatalog(sources_, attribute.get(), report)->packages.at("setup"), served);

    Write(Path(), package_);  // a signature entry that holds no DER
    try {
        LoadPackage("setup", Path(), DataLayout::kAttribute);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot be served in the attribute layout"), std::string::npos)
            << error.what();
    }
}

}  // namespace
