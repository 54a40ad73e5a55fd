/*
 * Checks hash_with_salt, which writes the SHA-256 digest of the salt followed by the password into
 * a 32-byte span. Results are compared with published known answers and with sha256_hex of the
 * expected message. The cases cover every way a known message splits into salt and password, and
 * the cut of the joined message at 511 bytes. They also cover a password ending at its first NUL,
 * every other byte value passing through, and no write past the 32 bytes.
 */
#include "digest.h"

#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Digest of the salt followed by the password as the code under test computes it.
std::string digest_hex(const std::string& password, const std::string& salt)
{
    std::array<unsigned char, digest_size> digest{};
    // A failed hash is recorded but the hex of the zeroed buffer is still returned, so the
    // comparison fails too.
    EXPECT_TRUE(hash_with_salt(password.c_str(), salt.c_str(), digest));
    return to_hex(digest);
}

// FIPS 180-4 examples (sha256 of "", "abc", and the 448-bit two-block message).
struct known_answer {
    const char* message;
    const char* digest;
};
constexpr std::array<known_answer, 3> known_answers{{
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
}};

TEST(HashWithSalt, DigestsSaltThenPasswordAtEverySplit)
{
    for (const known_answer& answer : known_answers) {
        const std::string message = answer.message;
        // The split runs to size inclusive, so an empty salt and an empty password are both tried.
        // For "abc" that is ""+"abc", "a"+"bc", "ab"+"c" and "abc"+"".
        for (std::size_t split = 0; split <= message.size(); ++split) {
            const std::string salt = message.substr(0, split);
            const std::string password = message.substr(split);
            EXPECT_EQ(digest_hex(password, salt), answer.digest)
                << "salt \"" << salt << "\", password \"" << password << "\"";
        }
    }
}

// Salt and password lengths around the 511-byte limit of the joined message.
struct cut_case {
    std::size_t salt_length;
    std::size_t password_length;
    // The expected count is the smaller of salt plus password and 511.
    std::size_t digested_length;
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << "salt " << c.salt_length << " + password " << c.password_length;
}

class MessageLimit : public ::testing::TestWithParam<cut_case> {};

TEST_P(MessageLimit, DigestsOnlyTheFirst511BytesOfTheJoin)
{
    const cut_case c = GetParam();
    // Every position holds a byte that depends on it, so that a cut one byte
    // off, or a swapped join, changes the digest.
    std::string salt;
    // Periods of 26 and 23 differ, so the salt's bytes and the password's bytes do not line up in
    // a shifted join.
    for (std::size_t i = 0; i < c.salt_length; ++i)
        salt += static_cast<char>('A' + i % 26);
    std::string password;
    for (std::size_t i = 0; i < c.password_length; ++i)
        password += static_cast<char>('a' + i % 23);

    const std::string join = salt + password;
    // substr with a length past the end takes the whole join, as in the 266-byte case.
    EXPECT_EQ(digest_hex(password, salt), sha256_hex(std::string_view(join).substr(0, c.digested_length)));
}

// For example, 257 + 255 = 512 loses the last password byte, and 11 + 600 keeps only 500 password
// bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, MessageLimit,
                         ::testing::Values(cut_case{11, 255, 266},    // the configured salt length, longest password
                                           cut_case{256, 255, 511},   // exactly at the limit: whole
                                           cut_case{257, 255, 511},   // one over: the last byte is left out
                                           cut_case{11, 600, 511},
                                           cut_case{511, 0, 511},
                                           cut_case{0, 511, 511},
                                           cut_case{0, 512, 511}),
                         [](const auto& param_info) {
                             // For example, "salt257_password255"; gtest needs a distinct name for
                             // each case.
                             return "salt" + std::to_string(param_info.param.salt_length) + "_password" +
                                    std::to_string(param_info.param.password_length);
                         });

TEST(HashWithSalt, SaltFillingTheMessageMakesEveryPasswordAlike)
{
    // A salt of 511 bytes or more fills the message: 700 'S' are cut to 511, and no password byte
    // is digested.
    for (const std::size_t salt_length : {511U, 512U, 700U}) {
        const std::string salt(salt_length, 'S');
        const std::string expected = sha256_hex(std::string(511, 'S'));
        for (const char* password : {"", "x", "a whole other password"})
            EXPECT_EQ(digest_hex(password, salt), expected) << salt_length << " / " << password;
    }
}

TEST(HashWithSalt, PasswordEndsAtItsFirstNul)
{
    constexpr std::string_view salt = "QmVtZWxsaWs";
    // The password is read only up to its first NUL, so nul_inside gives "abc" and nul_first gives
    // "".
    const std::array<char, 8> nul_inside{'a', 'b', 'c', '\0', 'd', 'e', 'f', '\0'};
    const std::array<char, 4> nul_first{'\0', 'x', 'y', '\0'};

    std::array<unsigned char, digest_size> digest{};
    ASSERT_TRUE(hash_with_salt(nul_inside.data(), salt.data(), digest));
    EXPECT_EQ(to_hex(digest), sha256_hex(std::string(salt) + "abc"));
    ASSERT_TRUE(hash_with_salt(nul_first.data(), salt.data(), digest));
    EXPECT_EQ(to_hex(digest), sha256_hex(salt));
    // An empty salt with an empty password must give the digest of the empty message.
    ASSERT_TRUE(hash_with_salt(nul_first.data(), "", digest));
    EXPECT_EQ(to_hex(digest), known_answers[0].digest);
}

TEST(HashWithSalt, EveryByteButNulPassesUnchanged)
{
    std::string password;
    // Bytes 1 through 255, one each. With the longest salt here (11 bytes) the join is 266 bytes,
    // well under the cut.
    for (int byte = 1; byte <= 0xFF; ++byte)
        password += static_cast<char>(byte);
    for (const std::string salt : {"", "QmVtZWxsaWs", "\x80\xff\x1b"})
        EXPECT_EQ(digest_hex(password, salt), sha256_hex(salt + password));
}

TEST(HashWithSalt, WritesOnlyTheFirst32BytesOfALargerBuffer)
{
    std::array<unsigned char, digest_size + 16> buffer{};
    buffer.fill(0x5A);
    // The span covers only the first 32 bytes. "a" then "bc" joins to "abc", so the second known
    // answer applies, and the 16 trailing bytes must keep 0x5A.
    ASSERT_TRUE(hash_with_salt("bc", "a", std::span<unsigned char, digest_size>(buffer.data(), digest_size)));
    EXPECT_EQ(to_hex(std::span(buffer).first(digest_size)), known_answers[1].digest);
    for (std::size_t i = digest_size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0x5A) << "byte " << i;
}

} // namespace
