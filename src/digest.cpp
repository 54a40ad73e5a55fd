/*
 * Joins the salt and the password with snprintf into a stack buffer, which cuts the join at
 * message_capacity - 1 bytes, and hashes that text with one SHA256 call. The buffer is then wiped
 * whatever the outcome, and the function returns whether libcrypto gave a digest.
 */
#include "digest.h"

#include <array>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

static_assert(digest_size == SHA256_DIGEST_LENGTH);

bool hash_with_salt(const char* password, const char* salt,
                    std::span<unsigned char, digest_size> digest)
{
    std::array<char, message_capacity> message;
    (void)std::snprintf(message.data(), message.size(), "%s%s", salt, password);
    const std::size_t length = std::strlen(message.data());

    const bool digested =
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), length, digest.data()) != nullptr;

    // The message holds the password in the clear.
    OPENSSL_cleanse(message.data(), message.size());
    return digested;
}
