#include <array>
#include <cstdio>

#include <openssl/crypto.h>
#include <unistd.h>

#include "config.h"
#include "digest.h"
#include "terminal.h"

namespace {

// A wrong password is told by its line, not by the exit status; these are
// for a run that could not judge the password at all.
constexpr int exit_digest_failed = 1;
constexpr int exit_bad_config = 2;

constexpr std::size_t password_capacity = 256;   // "%255s" and its terminator

} // namespace

int main()
{
    auth_config config;
    if (const config_status status = read_config(config); status != config_status::ok) {
        (void)std::fprintf(stderr, "%s\n", config_error_message(status));
        return exit_bad_config;
    }

    std::puts("--- Authentication System ---");
    std::printf("Enter password: ");

    std::array<char, password_capacity> password;
    begin_hidden_input();
    const int converted = std::scanf("%255s", password.data());
    // On a file shared with the next reader (`{ authcheck; cat; } <file`),
    // move the read position back to right after the password now: the C
    // library would do it only at exit, after flushing standard output, and a
    // reader of standard output that has gone ends the process in that flush.
    // A pipe or a terminal cannot seek, and the C library then leaves it be.
    (void)std::fflush(stdin);
    end_hidden_input();

    if (converted != 1) {
        std::puts("Error reading password.");
        return 0;
    }

    std::array<unsigned char, digest_size> digest;
    const bool digested = hash_with_salt(password.data(), config.salt.data(), digest);
    OPENSSL_cleanse(password.data(), password.size());
    if (!digested) {
        // On a screen that both streams share, the banner and prompt come
        // before the reason. Anywhere else the reason goes first: a flush into
        // a pipe whose reader has gone would end the process before it is given.
        if (isatty(STDOUT_FILENO) != 0)
            (void)std::fflush(stdout);
        (void)std::fputs("authcheck: could not compute the SHA-256 digest\n", stderr);
        return exit_digest_failed;
    }

    // CRYPTO_memcmp takes the same time however many leading bytes match.
    const bool correct =
        CRYPTO_memcmp(digest.data(), config.expected_hash.data(), digest.size()) == 0;
    std::puts(correct ? "Correct Password" : "Wrong Password");
    return 0;
}
