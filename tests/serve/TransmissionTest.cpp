// The send path over a socket pair: memory and file pieces in order, each
// step's bytes told, the file looked at after every write.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "Transmission.h"

using namespace qpk;
using namespace qpk::serve;

namespace {

namespace fs = std::filesystem;

// A connected stream pair that stands in for a client connection: Next writes to writer, and the
// test reads what arrived from reader.
struct Pair {
    Descriptor writer, reader;
    Pair() {
        int fds[2];
        // Without a pair the case cannot run at all, so the constructor throws instead of handing
        // out closed descriptors.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        writer = Descriptor(fds[0]);
        reader = Descriptor(fds[1]);
        // A small send buffer, with both ends non-blocking, makes a large write fill the socket at
        // once, so Next reports kFull or kBlocked instead of waiting. The result of setsockopt is
        // not checked, and the kernel may round the size up.
        const int small = 4096;
        setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(writer.Get(), F_SETFL, fcntl(writer.Get(), F_GETFL) | O_NONBLOCK);
        fcntl(reader.Get(), F_SETFL, fcntl(reader.Get(), F_GETFL) | O_NONBLOCK);
    }
    // What the reader has now.
    std::string Drain() {
        // Reads until read returns 0 or -1 (EAGAIN once empty, since the reader is non-blocking),
        // so Drain never waits and returns only what is buffered at that moment.
        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = read(reader.Get(), chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
        return got;
    }
};

class TransmissionTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test programs that run at the same time from sharing
        // one file.
        path_ = fs::temp_directory_path() / ("qpk-transmission-" + std::to_string(getpid()));
        std::string content(300000, '\0');
        // Each byte depends on its offset mod 23 (byte 4 is 'e'), so a piece sent from a wrong
        // offset shows up as a mismatch unless the slip is a multiple of 23.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
        std::ofstream(path_, std::ios::binary) << content;
        file_ = content;
        // Segments whose bytes are null are pieces of this package's file at their offset and
        // length, as the expected strings below show.
        package_ = std::make_shared<ServedPackage>();
        package_->sealedCopy = std::make_unique<InputFile>(path_.string());
        package_->original = qpk::Descriptor(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status = {};
        fstat(package_->sealedCopy->Get(), &status);
        // The identity comes from the sealed copy's fstat; Changed is later expected to turn true
        // once the file on disk no longer matches it.
        package_->identity = FileIdentity::Of(status);
    }
    void TearDown() override { fs::remove(path_); }

    // A memory segment that covers all of text: offset 0, length text.size().
    static Segment Memory(const std::string& text) {
        auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
        return {bytes, 0, bytes->size()};
    }

    fs::path path_;
    std::string file_;
    std::shared_ptr<ServedPackage> package_;
};

TEST_F(TransmissionTest, SendsEveryPieceInOrderAndTellsEachStep) {
    const std::string big(200000, 'M');
    const struct {
        const char* name;
        std::vector<Segment> body;
        std::string expected;
        // The most bytes one call to Next may send; every result is checked against it.
        std::size_t most;
    } cases[] = {
        {"Mixed", {Memory("head"), {nullptr, 4, 100000}, Memory(big), Memory("x"), Memory("trailer")},
         "head" + file_.substr(4, 100000) + big + "x" + "trailer", 1 << 20},
        {"FileOnly", {{nullptr, 0, 300000}}, file_, 1 << 20},
        {"SmallSteps", {Memory("ab"), {nullptr, 299990, 10}, Memory("cd")}, "ab" + file_.substr(299990) + "cd", 3},
        {"SliceOfMemory", {{Memory("0123456789").bytes, 3, 4}}, "3456", 1 << 20},
        {"Empty", {}, "", 1 << 20},
    };
    // Each case gets a fresh pair and Transmission. The header counts in told and received but not
    // in BodySent.
    for (const auto& c : cases) {
        Pair pair;
        Transmission transmission("HEADER\r\n\r\n", c.body, package_);
        std::string received;
        std::uint64_t told = 0;
        // The step cap ends the loop even if Next never reaches kDone; the checks after the loop
        // then fail.
        for (int steps = 0; steps < 1000000; ++steps) {
            const Transmission::Result result = transmission.Next(pair.writer.Get(), c.most);
            told += result.bytes;
            EXPECT_LE(result.bytes, c.most) << c.name;
            if (result.step == Transmission::Step::kSent || result.step == Transmission::Step::kFull) {
                EXPECT_GT(result.bytes, 0u) << c.name;
            }
            if (result.step == Transmission::Step::kDone) break;
            ASSERT_TRUE(result.step == Transmission::Step::kSent || result.step == Transmission::Step::kFull ||
                        result.step == Transmission::Step::kBlocked)
                << c.name;
            // Draining after each step frees room, so a kFull or kBlocked step is followed by
            // progress. In SmallSteps, 10 header bytes plus 2 + 10 + 2 body bytes at 3 a step take
            // at least 8 sent steps.
            received += pair.Drain();
        }
        // Bytes that the final kDone step left in the reader.
        received += pair.Drain();
        EXPECT_TRUE(transmission.Done()) << c.name;
        EXPECT_EQ(received, "HEADER\r\n\r\n" + c.expected) << c.name;
        EXPECT_EQ(told, received.size()) << c.name;
        EXPECT_EQ(transmission.BodySent(), c.expected.size()) << c.name;
        // Only the Empty case has no body.
        EXPECT_EQ(transmission.HasBody(), !c.expected.empty()) << c.name;
    }
}

TEST_F(TransmissionTest, AFileChangedUnderItEndsTheResponse) {
    // The file keeps its length but changes in the middle (false), or it is cut short (true).
    for (const bool truncate : {false, true}) {
        // Rewrites the file and builds a new package, so the change from the first round is not
        // seen in the second.
        TearDown();
        SetUp();
        Pair pair;
        Transmission transmission("", {{nullptr, 0, 300000}}, package_);
        // The first 1000 bytes leave before the file is touched.
        ASSERT_EQ(transmission.Next(pair.writer.Get(), 1000).step, Transmission::Step::kSent);
        pair.Drain();
        if (truncate) {
            // Cut to 500 bytes, shorter than the 1000 already sent.
            ASSERT_EQ(::truncate(path_.c_str(), 500), 0);
        } else {
            // Overwrites 7 bytes at 200000 in place, inside the part not yet sent, without
            // changing the size.
            std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(200000);
            file << "changed";
        }
        Transmission::Result result;
        // Keeps stepping and draining until Next answers with something other than waiting for
        // room.
        do {
            result = transmission.Next(pair.writer.Get(), 1000);
            pair.Drain();
        } while (result.step == Transmission::Step::kBlocked || result.step == Transmission::Step::kFull);
        EXPECT_EQ(result.step, Transmission::Step::kFileChanged) << truncate;
        EXPECT_TRUE(package_->Changed());
    }
}

// A write the socket took only part of says so, so that the next waits for
// room instead of being refused; one it took whole (all the write offered:
// up to most, the next file piece, or as many pieces as one write gathers)
// lets the next go at once.
TEST_F(TransmissionTest, TellsWhenTheSocketTookLessThanOffered) {
    // Twenty 2-byte pieces, 40 bytes in all. The expected 32 means one gathered write carries 16
    // of them.
    std::vector<Segment> manyPieces;
    for (int i = 0; i < 20; ++i) manyPieces.push_back(Memory("ab"));
    const struct {
        const char* name;
        std::vector<Segment> body;
        std::size_t most;
        Transmission::Step expected;
        std::size_t offered;  // what a write that is taken whole sends
    } cases[] = {
        {"file, more than the buffer holds", {{nullptr, 0, 300000}}, 1 << 20, Transmission::Step::kFull, 300000},
        {"file, a little", {{nullptr, 0, 300000}}, 100, Transmission::Step::kSent, 100},
        {"memory, more than the buffer holds", {Memory(std::string(300000, 'm')), Memory("z")}, 1 << 20,
         Transmission::Step::kFull, 300001},
        {"memory, a little", {Memory(std::string(300000, 'm')), Memory("z")}, 100, Transmission::Step::kSent, 100},
        {"memory up to a file piece", {Memory("head"), {nullptr, 0, 300000}}, 1 << 20, Transmission::Step::kSent, 4},
        {"more memory pieces than one write gathers", manyPieces, 1 << 20, Transmission::Step::kSent, 32},
    };
    for (const auto& c : cases) {
        Pair pair;
        Transmission transmission("", c.body, package_);
        // Only the first Next is judged: its step says whether the socket took less than that
        // write offered.
        const Transmission::Result first = transmission.Next(pair.writer.Get(), c.most);
        EXPECT_EQ(first.step, c.expected) << c.name;
        EXPECT_GT(first.bytes, 0u) << c.name;
        if (c.expected == Transmission::Step::kFull) {
            // kFull means part of the write was taken, so the count lies strictly between 0 and
            // the offered size.
            EXPECT_LT(first.bytes, c.offered) << c.name;
            // Nothing drained: the socket takes nothing more now.
            EXPECT_EQ(transmission.Next(pair.writer.Get(), c.most).step, Transmission::Step::kBlocked) << c.name;
        } else {
            // kSent means the socket took everything that write offered. For "memory up to a file
            // piece", that is just the 4 bytes of "head", because the file piece starts a new
            // write.
            EXPECT_EQ(first.bytes, c.offered) << c.name;
        }
    }
}

TEST_F(TransmissionTest, APeerThatWentAwayIsTold) {
    // sendfile has no MSG_NOSIGNAL: the server ignores SIGPIPE, as this test does.
    std::signal(SIGPIPE, SIG_IGN);
    Pair pair;
    // This one starts with a memory piece; the second Transmission starts at a file piece, so both
    // write paths meet the same closed peer.
    Transmission transmission("H", {Memory(std::string(100000, 'm')), {nullptr, 0, 1000}}, package_);
    // Closing the reader before any write makes the first write fail.
    pair.reader.Close();
    EXPECT_EQ(transmission.Next(pair.writer.Get(), 1 << 20).step, Transmission::Step::kPeerGone);
    Transmission file("", {{nullptr, 0, 1000}}, package_);
    EXPECT_EQ(file.Next(pair.writer.Get(), 1 << 20).step, Transmission::Step::kPeerGone);
}

}  // namespace
