// SHA-256 and HMAC-SHA256 against published values, with the keys changing
// from one call to the next and on several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Digests.h"

using namespace qpk::serve;

namespace {

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct HmacCase {
    Bytes key;
    std::string text;
    const char* hex;
};

// RFC 4231's first two cases, a key longer than a block (hashed first), and
// an empty key and text.
std::vector<HmacCase> HmacCases() {
    return {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {BytesOf("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(), "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
}

TEST(Digests, Sha256OfKnownTexts) {
    EXPECT_EQ(Hex(DigestOf(BytesOf(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex(DigestOf(BytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Fed in pieces, the same as whole.
    Sha256 pieces;
    pieces.Add(std::string_view("a"));
    pieces.Add(std::string_view("bc"));
    EXPECT_EQ(Hex(pieces.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, HmacTakesEachCallsOwnKey) {
    const std::vector<HmacCase> cases = HmacCases();
    // Every case after every other, the empty key among them: a key left
    // over from the call before shows as a wrong value.
    for (const HmacCase& before : cases)
        for (const HmacCase& after : cases) {
            Hmac(before.key, before.text);
            EXPECT_EQ(Hex(Hmac(after.key, after.text)), after.hex) << "after the key of " << before.hex;
        }
    // On other threads alike, at the same time.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&cases, &wrong, t] {
            for (int round = 0; round < 200; ++round) {
                const HmacCase& one = cases[(t + static_cast<std::size_t>(round)) % cases.size()];
                if (Hex(Hmac(one.key, one.text)) != one.hex) ++wrong[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
