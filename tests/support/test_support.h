#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

// Path of the program under test and of the OpenSSL configuration that makes
// SHA-256 unavailable, both set by the build.
inline constexpr const char* authcheck_binary = AUTHCHECK_BINARY;
inline constexpr const char* null_provider_conf = AUTHCHECK_NULL_PROVIDER_CONF;

// A well-formed salt for runs of the program.
inline constexpr const char* test_salt = "QmVtZWxsaWs";

// Bytes as lower-case hex digits, two a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// `text` with the byte at `index` replaced by `byte`.
std::string with_byte_at(std::string text, std::size_t index, char byte);

// SHA-256 of bytes, as 64 lower-case hex digits, computed through the EVP
// interface: a path independent of the program's own digest code.
std::string sha256_hex(std::string_view bytes);

// The expected-hash setting under which `password` is the correct one for `salt`.
std::string expected_hash_for(std::string_view salt, std::string_view password);

// Environment for a run: exactly these variables and nothing inherited.
using environment = std::vector<std::pair<std::string, std::string>>;

// The configuration variables set for `password` under test_salt.
environment config_for(std::string_view password);

struct run_result {
    std::string out;
    std::string err;
    int status = -1;    // raw wait status
};

struct run_options {
    std::string input;                 // written to a pipe on standard input
    int input_fd = -1;                 // or, when >= 0, this descriptor is standard input
    int output_fd = -1;                // when >= 0, standard output, left unread
    environment env;
    std::vector<std::string> args;     // after argv[0]
};

// Runs the program with pipes on standard output and error (and standard
// input, unless input_fd is given; standard output, unless output_fd is),
// feeds it the input, waits for it to end and returns every byte it wrote
// into those pipes.
run_result run_authcheck(const run_options& options);

// Spawns the program with the given standard streams; returns its pid.
pid_t spawn_authcheck(const environment& env, const std::vector<std::string>& args,
                      int in_fd, int out_fd, int err_fd);

// The exit status for a normal exit; -1 for anything else.
int exit_code(int wait_status);

// Whether the process was ended by that signal.
bool killed_by(int wait_status, int signal_number);
