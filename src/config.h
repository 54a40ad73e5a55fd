#pragma once

#include <array>
#include <cstddef>

#include "digest.h"

inline constexpr std::size_t salt_length = 11;

struct auth_config {
    std::array<char, salt_length + 1> salt;          // NUL-terminated
    std::array<unsigned char, digest_size> expected_hash;
};

enum class config_status {
    ok,
    salt_missing,
    salt_empty,
    salt_malformed,
    hash_missing,
    hash_empty,
    hash_malformed,
};

inline constexpr const char* salt_variable = "AUTHCHECK_SALT";
inline constexpr const char* expected_hash_variable = "AUTHCHECK_EXPECTED_HASH";

// Checks the two configuration texts (either may be null, for an unset
// variable) and fills config only when both are well formed: the salt exactly
// salt_length ASCII letters, the expected hash 2 * digest_size hex digits.
[[nodiscard]] config_status parse_config(const char* salt_text, const char* hash_text,
                                         auth_config& config);

// The configuration as the environment gives it.
[[nodiscard]] config_status read_config(auth_config& config);

// One line for standard error that names the variable at fault and says what
// is wrong with it, without quoting its value. Null for config_status::ok.
[[nodiscard]] const char* config_error_message(config_status status);
