/*
 * Checks the two configuration texts and turns them into an auth_config. parse_config tests the
 * salt before the hash and returns the first fault it meets as a config_status, writing config
 * only once both texts pass. read_config feeds it the two environment variables, and
 * config_error_message gives main the line to print for each status.
 */
#include "config.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_salt(const char* text)
{
    // A non-letter stops the loop, and so does the terminator of a short text, so at most
    // salt_length + 1 bytes are ever read. A twelve-letter text gets through the loop and then
    // fails on its twelfth byte, which is not the terminator.
    for (std::size_t i = 0; i < salt_length; ++i)
        if (!is_ascii_letter(text[i]))
            return false;   // also stops at the terminator of a short text
    return text[salt_length] == '\0';
}

bool decode_hash(const char* text, std::array<unsigned char, digest_size>& hash)
{
    // The length check comes first, so the loop stays inside the text. Each pair of digits makes
    // one byte with the high digit first: "a5" gives 10 << 4 | 5 = 165.
    if (std::strlen(text) != 2 * digest_size)
        return false;
    for (std::size_t i = 0; i < digest_size; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        hash[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

} // namespace

config_status parse_config(const char* salt_text, const char* hash_text, auth_config& config)
{
    if (salt_text == nullptr)
        return config_status::salt_missing;
    if (salt_text[0] == '\0')
        return config_status::salt_empty;
    if (!is_salt(salt_text))
        return config_status::salt_malformed;
    if (hash_text == nullptr)
        return config_status::hash_missing;
    if (hash_text[0] == '\0')
        return config_status::hash_empty;

    // The hash is decoded into a local, so config stays untouched when any digit is bad.
    std::array<unsigned char, digest_size> hash{};
    if (!decode_hash(hash_text, hash))
        return config_status::hash_malformed;

    // The + 1 copies the terminator as well, which is_salt found at index salt_length.
    std::memcpy(config.salt.data(), salt_text, salt_length + 1);
    config.expected_hash = hash;
    return config_status::ok;
}

config_status read_config(auth_config& config)
{
    return parse_config(std::getenv(salt_variable), std::getenv(expected_hash_variable), config);
}

const char* config_error_message(config_status status)
{
    switch (status) {
    case config_status::ok:
        return nullptr;
    case config_status::salt_missing:
        return "authcheck: AUTHCHECK_SALT is not set";
    case config_status::salt_empty:
        return "authcheck: AUTHCHECK_SALT is empty";
    case config_status::salt_malformed:
        return "authcheck: AUTHCHECK_SALT must be exactly 11 ASCII letters";
    case config_status::hash_missing:
        return "authcheck: AUTHCHECK_EXPECTED_HASH is not set";
    case config_status::hash_empty:
        return "authcheck: AUTHCHECK_EXPECTED_HASH is empty";
    case config_status::hash_malformed:
        return "authcheck: AUTHCHECK_EXPECTED_HASH must be 64 hexadecimal digits";
    }
    return "authcheck: invalid configuration";
}
