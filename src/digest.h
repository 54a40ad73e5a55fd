#pragma once

#include <cstddef>
#include <span>

inline constexpr std::size_t digest_size = 32;

// The salt and the password are joined in a fixed buffer; a join longer than
// message_capacity - 1 bytes is cut there and only the cut text is digested.
inline constexpr std::size_t message_capacity = 512;

// Writes the SHA-256 digest of the salt immediately followed by the password
// (each up to its first NUL) into digest. Returns false when libcrypto could
// not compute it; digest is then left exactly as it was.
[[nodiscard]] bool hash_with_salt(const char* password, const char* salt,
                                  std::span<unsigned char, digest_size> digest);
