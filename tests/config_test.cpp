/*
 * Checks parse_config, which reads a salt and a hex digest (either may be a null pointer) into an
 * auth_config and returns a config_status. One accepted pair is checked field by field. A table of
 * rejected pairs runs through one parameterized test. For each, it checks the returned status and
 * that the config keeps every byte it had before the call. It also checks that
 * config_error_message names exactly one of the two variables and quotes neither value. The salt
 * is judged before the digest, so both_unset must report salt_missing.
 */
#include "config.h"

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Between them they hold both ends of every accepted range: A, Z, a and z in
// the salt; 0, 9, A, F, a and f in the digest.
constexpr const char* good_salt = "AmVtZWxsaWz";
// Sixty-four hex digits in mixed case, so the parse must accept upper and lower case alike.
constexpr const char* good_hash = "00ff10FE2A3B4c5D6e7F8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5";

TEST(ParseConfig, TakesElevenLettersAndSixtyFourHexDigits)
{
    auth_config config{};
    ASSERT_EQ(parse_config(good_salt, good_hash, config), config_status::ok);
    // STREQ on data() needs the salt array to hold a terminating NUL after the copied characters.
    EXPECT_STREQ(config.salt.data(), good_salt);
    // Each pair of digits becomes one byte, the first digit being the high nibble: "00ff10FE"
    // gives 0x00, 0xff, 0x10, 0xfe.
    constexpr std::array<unsigned char, 32> expected{
        0x00, 0xff, 0x10, 0xfe, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5,
        0xe6, 0xf7, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5};
    EXPECT_EQ(config.expected_hash, expected);
}

struct bad_config {
    const char* label;
    std::optional<std::string> salt;    // nullopt: the variable is not set
    std::optional<std::string> hash;
    // The status parse_config must return; its message is also the one searched below.
    config_status status;
};

// Lets gtest show the label, not a byte dump of the struct, when a case fails.
void PrintTo(const bad_config& c, std::ostream* os)
{
    *os << c.label;
}

class BadConfig : public ::testing::TestWithParam<bad_config> {};

TEST_P(BadConfig, IsRejectedAndLeavesConfigUntouched)
{
    const bad_config c = GetParam();
    auth_config config{};
    // Sentinel contents: any byte written before the rejection would differ from the copy taken
    // next.
    config.salt.fill('#');
    config.expected_hash.fill(0x77);
    const auth_config before = config;

    // nullopt becomes a null pointer, as an unset variable would be; an empty string stays "",
    // which must give the separate *_empty status.
    const char* salt = c.salt ? c.salt->c_str() : nullptr;
    const char* hash = c.hash ? c.hash->c_str() : nullptr;
    EXPECT_EQ(parse_config(salt, hash, config), c.status);
    EXPECT_EQ(config.salt, before.salt);
    EXPECT_EQ(config.expected_hash, before.expected_hash);
    const char* message = config_error_message(c.status);
    ASSERT_NE(message, nullptr);
    // The variable at fault is named; its value is never quoted.
    const bool names_salt = std::strstr(message, "AUTHCHECK_SALT") != nullptr;
    const bool names_hash = std::strstr(message, "AUTHCHECK_EXPECTED_HASH") != nullptr;
    // Unequal booleans mean exactly one name appears: neither both nor none.
    EXPECT_NE(names_salt, names_hash) << message;
    for (const char* value : {salt, hash}) {
        // Empty values are skipped because strstr finds an empty needle in any message.
        if (value != nullptr && value[0] != '\0') {
            EXPECT_EQ(std::strstr(message, value), nullptr) << message;
        }
    }
}

// Length 63: the last digit dropped.
const std::string hash_63(good_hash, 63);
const std::string hash_65 = std::string(good_hash) + "0";
// The first digit replaced, so only the character check can reject it.
const std::string hash_with_g = "g" + std::string(good_hash + 1);
// A space in place of the last digit keeps the length at 64.
const std::string hash_with_space = std::string(good_hash, 63) + " ";
// "0x" takes the place of the first two digits, keeping 64 characters.
const std::string hash_with_prefix = "0x" + std::string(good_hash + 2);

// A byte just outside an accepted range, put in the last place, which a loop
// that stops one short would never look at.
std::string salt_ending_in(char byte)
{
    // Index salt_length - 1 is the last position of the salt.
    return with_byte_at(good_salt, salt_length - 1, byte);
}

std::string hash_ending_in(char byte)
{
    // Two hex digits per digest byte; with 32-byte digests this is index 63.
    return with_byte_at(good_hash, 2 * digest_size - 1, byte);
}

// In ASCII, '@', '[', '`' and '{' sit just outside A-Z and a-z. '/' and ':' sit just outside 0-9.
// '@', 'G', '`' and 'g' sit just outside A-F and a-f. The salt_non_ascii value is eleven bytes
// long, so only a per-byte check rejects it. Each case is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        bad_config{"salt_unset", std::nullopt, good_hash, config_status::salt_missing},
        bad_config{"both_unset", std::nullopt, std::nullopt, config_status::salt_missing},
        bad_config{"salt_empty", "", good_hash, config_status::salt_empty},
        bad_config{"salt_short", "QmVtZWxsaW", good_hash, config_status::salt_malformed},
        bad_config{"salt_long", "QmVtZWxsaWsX", good_hash, config_status::salt_malformed},
        bad_config{"salt_digit", "QmVtZWxsaW5", good_hash, config_status::salt_malformed},
        bad_config{"salt_space", "QmVtZ xsaWs", good_hash, config_status::salt_malformed},
        bad_config{"salt_non_ascii", "QmVtZWxsa\xc3\xa9", good_hash, config_status::salt_malformed},
        bad_config{"salt_at_sign", salt_ending_in('@'), good_hash, config_status::salt_malformed},
        bad_config{"salt_open_bracket", salt_ending_in('['), good_hash, config_status::salt_malformed},
        bad_config{"salt_backquote", salt_ending_in('`'), good_hash, config_status::salt_malformed},
        bad_config{"salt_open_brace", salt_ending_in('{'), good_hash, config_status::salt_malformed},
        bad_config{"hash_unset", good_salt, std::nullopt, config_status::hash_missing},
        bad_config{"hash_empty", good_salt, "", config_status::hash_empty},
        bad_config{"hash_short", good_salt, hash_63, config_status::hash_malformed},
        bad_config{"hash_long", good_salt, hash_65, config_status::hash_malformed},
        bad_config{"hash_not_hex", good_salt, hash_with_g, config_status::hash_malformed},
        bad_config{"hash_slash", good_salt, hash_ending_in('/'), config_status::hash_malformed},
        bad_config{"hash_colon", good_salt, hash_ending_in(':'), config_status::hash_malformed},
        bad_config{"hash_at_sign", good_salt, hash_ending_in('@'), config_status::hash_malformed},
        bad_config{"hash_upper_G", good_salt, hash_ending_in('G'), config_status::hash_malformed},
        bad_config{"hash_backquote", good_salt, hash_ending_in('`'), config_status::hash_malformed},
        bad_config{"hash_lower_g", good_salt, hash_ending_in('g'), config_status::hash_malformed},
        bad_config{"hash_trailing_space", good_salt, hash_with_space, config_status::hash_malformed},
        bad_config{"hash_0x_prefix", good_salt, hash_with_prefix, config_status::hash_malformed}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

} // namespace
