/*
 * The least a password check can do: the yardstick that bench/run_cost holds
 * authcheck's whole-run cost against. It takes the same configuration from
 * the same variables, writes the same bytes and hashes with one SHA256 call,
 * and leaves out everything that is not needed to get there.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/sha.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int decode_hex(const char *text, unsigned char *bytes, size_t size)
{
    if (strlen(text) != 2 * size)
        return 0;
    for (size_t i = 0; i < size; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return 0;
        bytes[i] = (unsigned char)(high << 4 | low);
    }
    return 1;
}

int main(void)
{
    const char *salt = getenv("AUTHCHECK_SALT");
    const char *expected_hex = getenv("AUTHCHECK_EXPECTED_HASH");
    unsigned char expected[SHA256_DIGEST_LENGTH];
    if (salt == NULL || strlen(salt) != 11 || expected_hex == NULL ||
        !decode_hex(expected_hex, expected, sizeof expected)) {
        fputs("minimal_check: set AUTHCHECK_SALT (11 letters) and AUTHCHECK_EXPECTED_HASH (64 hex digits)\n",
              stderr);
        return 2;
    }

    puts("--- Authentication System ---");
    printf("Enter password: ");

    char password[256];
    if (scanf("%255s", password) != 1) {
        puts("Error reading password.");
        return 0;
    }

    char message[512];
    snprintf(message, sizeof message, "%s%s", salt, password);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256((const unsigned char *)message, strlen(message), digest) == NULL)
        return 1;

    puts(memcmp(digest, expected, sizeof digest) == 0 ? "Correct Password" : "Wrong Password");
    return 0;
}
