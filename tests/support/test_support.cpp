/*
 * Test helpers for running the program under test. SHA-256 of salt plus password, computed through
 * OpenSSL's EVP interface and hex-encoded, builds the environment that makes a password correct.
 * spawn_authcheck starts the program on given descriptors with default signal handling.
 * run_authcheck wires pipes to it, feeds standard input without blocking while draining standard
 * output and error through poll, then reaps the child. exit_code and killed_by decode the raw wait
 * status it returns.
 */
#include "test_support.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

std::string to_hex(std::span<const unsigned char> bytes)
{
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        // High nibble first, so byte 0xA5 gives "a5".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string with_byte_at(std::string text, std::size_t index, char byte)
{
    // at() throws std::out_of_range when index is not below the size.
    text.at(index) = byte;
    return text;
}

std::string sha256_hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    // SHA-256 always yields 32 bytes; any other length is treated as failure.
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32)
        throw std::runtime_error("EVP_Digest failed");
    return to_hex(std::span(md).first(length));
}

std::string expected_hash_for(std::string_view salt, std::string_view password)
{
    // Salt and password are joined with no separator, e.g. salt "ab" and password "cd" hash
    // "abcd".
    std::string message(salt);
    message += password;
    return sha256_hex(message);
}

environment config_for(std::string_view password)
{
    return {{"AUTHCHECK_SALT", test_salt},
            {"AUTHCHECK_EXPECTED_HASH", expected_hash_for(test_salt, password)}};
}

int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

bool killed_by(int wait_status, int signal_number)
{
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
}

pid_t spawn_authcheck(const environment& env, const std::vector<std::string>& args,
                      int in_fd, int out_fd, int err_fd)
{
    // envp points into these strings' buffers, so env_strings must outlive the posix_spawn call;
    // the child gets exactly these variables.
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = authcheck_binary;
    std::vector<std::string> arg_strings = args;
    // argv[0] is the program path; copies are taken because argv needs non-const char pointers.
    std::vector<char*> argv{program.data()};
    for (std::string& arg : arg_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies survive exec, while the O_CLOEXEC originals from pipe_pair close in the
    // child.
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    // The child starts with default signal dispositions, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    // With POSIX_SPAWN_SETSIGDEF every signal is reset to default, so ignored signals in the
    // runner do not carry over.
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    // Both objects are destroyed before rc is checked, so the failure path frees them too.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return pid;
}

namespace {

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair()
    {
        std::array<int, 2> fds{};
        // O_CLOEXEC keeps the parent's pipe ends out of the child; a stray write end there would
        // stop the parent ever seeing end of file.
        if (pipe2(fds.data(), O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair()
    {
        close_read();
        close_write();
    }
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    // -1 marks a closed end, so repeated closes and the destructor do nothing further.
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

} // namespace

run_result run_authcheck(const run_options& options)
{
    // A program that stops reading early must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    pipe_pair in;
    pipe_pair out;
    pipe_pair err;
    // A caller's descriptor takes the place of the pipe end.
    const int child_in = options.input_fd >= 0 ? options.input_fd : in.read_end;
    const int child_out = options.output_fd >= 0 ? options.output_fd : out.write_end;
    const pid_t pid = spawn_authcheck(options.env, options.args, child_in, child_out, err.write_end);
    // The parent drops the child's ends; holding the write ends of out and err would keep reads
    // from ever returning end of file.
    in.close_read();
    out.close_write();
    err.close_write();
    if (options.input_fd >= 0)
        in.close_write();
    else
        fcntl(in.write_end, F_SETFL, O_NONBLOCK);
    if (options.output_fd >= 0)
        out.close_read();

    run_result result;
    std::size_t written = 0;
    // Empty input is closed at once, so the child reads end of file immediately.
    if (in.write_end >= 0 && options.input.empty())
        in.close_write();

    std::array<char, 4096> chunk{};
    // Runs until both output streams hit end of file; entries set to -1 are ignored by poll.
    while (out.read_end >= 0 || err.read_end >= 0) {
        std::array<pollfd, 3> fds{{{out.read_end, POLLIN, 0},
                                   {err.read_end, POLLIN, 0},
                                   {in.write_end, POLLOUT, 0}}};
        // 30000 ms with no event on any descriptor, or a poll error, aborts the run.
        if (poll(fds.data(), fds.size(), 30000) <= 0)
            throw std::runtime_error("the program produced no output for 30 s");
        // An error event on the input pipe also lands here; the write then fails with EPIPE, as
        // SIGPIPE is ignored.
        if (fds[2].revents != 0) {
            const ssize_t n = write(in.write_end, options.input.data() + written,
                                    options.input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN) || written == options.input.size())
                in.close_write();    // EPIPE: the program has stopped reading
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[static_cast<std::size_t>(i)].revents == 0)
                continue;
            pipe_pair& source = i == 0 ? out : err;
            // A read of 0 (end of file) or an error closes that stream and drops it from polling.
            const ssize_t n = read(source.read_end, chunk.data(), chunk.size());
            if (n > 0)
                (i == 0 ? result.out : result.err).append(chunk.data(), static_cast<std::size_t>(n));
            else
                source.close_read();
        }
    }
    // Closes input that was not fully written when both outputs ended, before reaping.
    in.close_write();
    if (waitpid(pid, &result.status, 0) != pid)
        throw std::runtime_error("waitpid failed");
    return result;
}
