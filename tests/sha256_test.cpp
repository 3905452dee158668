// SHA-256 against the test vectors of FIPS 180-4 and NIST, fed in one piece
// and in pieces that cross the 64-byte blocks; files and what is not one.

#include "LoopFakes.h"
#include "hash/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

std::string digestOf(const std::string& text, std::size_t piece)
{
    Sha256 sum;
    for (std::size_t at = 0; at < text.size(); at += piece)
        sum.add(text.data() + at, std::min(piece, text.size() - at));
    return sum.finishHex();
}

} // namespace

TEST(Sha256, KnownDigests)
{
    struct Case {
        const char* name;
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Lengths at the padding's edges (digests from coreutils' sha256sum):
        // 55 bytes leave room for the length in the last block, 56 do not.
        {"55 bytes", std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {"56 bytes", std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {"64 bytes", std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(1000)}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(digestOf(c.text, piece), c.digest);
        }
    }
}

TEST(Sha256, FilesAndWhatIsNoFile)
{
    const std::string dir = scratchDirectory("sha256");
    std::ofstream(dir + "/abc") << "abc";
    std::string hex, error;
    ASSERT_TRUE(sha256OfFile(dir + "/abc", hex, error)) << error;
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(sha256OfFile(dir + "/none", hex, error));
    EXPECT_EQ(error, dir + "/none does not exist");
    EXPECT_FALSE(sha256OfFile(dir, hex, error)) << "a directory";
    EXPECT_EQ(error, dir + " is not a regular file");
    EXPECT_FALSE(sha256OfFile("/dev/zero", hex, error)) << "an endless device is not read";
}
