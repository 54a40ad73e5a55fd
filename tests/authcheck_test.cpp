// The program as a separate process: exact bytes on standard output and
// standard error, and the exit status.

#include <array>
#include <cctype>
#include <csignal>
#include <ostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::string_literals;

// Every run that gets past the configuration writes these two lines first. The prompt has no line
// end, so the verdict lands on the same line.
const std::string banner_and_prompt = "--- Authentication System ---\nEnter password: ";
const std::string correct = banner_and_prompt + "Correct Password\n";
const std::string wrong = banner_and_prompt + "Wrong Password\n";
const std::string read_error = banner_and_prompt + "Error reading password.\n";

constexpr const char* password = "hunter2";

// A pipe whose reader has already gone: a write to it fails, and kills a
// writer that leaves SIGPIPE at its default action.
class pipe_without_reader {
public:
    pipe_without_reader()
    {
        std::array<int, 2> fds{};
        if (pipe2(fds.data(), O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        // The read end is closed before the write end is handed out, so the pipe never has a
        // reader.
        close(fds[0]);
        write_end_ = fds[1];
    }
    ~pipe_without_reader() { close(write_end_); }
    pipe_without_reader(const pipe_without_reader&) = delete;
    pipe_without_reader& operator=(const pipe_without_reader&) = delete;

    int write_end() const { return write_end_; }

private:
    int write_end_ = -1;
};

// Letters only, cycling from first: character i is first + i % 26, so run_of(28) gives
// "abcdefghijklmnopqrstuvwxyzab". A run has no white space, so %255s reads it unbroken up to its
// limit.
std::string run_of(std::size_t length, char first = 'a')
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>(first + static_cast<char>(i % 26));
    return text;
}

// Every byte value from first to last inclusive: bytes_from(0x80, 0xFF) is 128 bytes.
std::string bytes_from(int first, int last)
{
    std::string text;
    for (int byte = first; byte <= last; ++byte)
        text += static_cast<char>(byte);
    return text;
}

// One run: what is typed, the password the configuration accepts, and the
// whole of standard output that must result.
struct verdict_case {
    const char* label;
    std::string input;
    std::string accepted;
    std::string output;
};

// A failing case is named by its label, not by a dump of the struct's bytes.
void PrintTo(const verdict_case& c, std::ostream* os)
{
    *os << c.label;
}

class Verdict : public ::testing::TestWithParam<verdict_case> {};

// Every case here ends in a verdict or a read error. Both exit with 0 and write nothing to
// standard error.
TEST_P(Verdict, WritesExactlyTheExpectedBytes)
{
    const verdict_case& c = GetParam();
    const run_result run = run_authcheck({.input = c.input, .env = config_for(c.accepted)});
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(exit_code(run.status), 0);
}

const std::string run_255 = run_of(255);

// With empty input, or white space only, scanf meets end of file before converting anything, so
// main prints the read error and still exits 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, Verdict,
    ::testing::Values(
        verdict_case{"correct", "hunter2\n", password, correct},
        verdict_case{"wrong", "hunter3\n", password, wrong},
        verdict_case{"prefix_of_password", "hunter\n", password, wrong},
        verdict_case{"password_plus_a_byte", "hunter22\n", password, wrong},
        verdict_case{"empty_input", "", password, read_error},
        verdict_case{"white_space_only", " \t\r\n\v\f\n\n  \r\n", password, read_error}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// %s skips leading white space and stops at the first white-space byte, which it leaves unread, so
// nothing after the first word reaches the digest.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpace, Verdict,
    ::testing::Values(
        verdict_case{"skipped_before_password", "\n\n \t\v\f\r \nhunter2\n", password, correct},
        verdict_case{"space_ends_it", "hunter2 more words\n", password, correct},
        verdict_case{"tab_ends_it", "hunter2\tx", password, correct},
        verdict_case{"vertical_tab_ends_it", "hunter2\vx", password, correct},
        verdict_case{"form_feed_ends_it", "hunter2\fx", password, correct},
        verdict_case{"carriage_return_ends_it", "hunter2\rx", password, correct},
        verdict_case{"crlf_line_end", "hunter2\r\n", password, correct},
        verdict_case{"no_line_end", "hunter2", password, correct},
        verdict_case{"second_line_ignored", "hunter2\nhunter3\n", password, correct},
        verdict_case{"only_first_word_counts", "hunter3 hunter2\n", password, wrong}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// %255s stores at most 255 bytes: 254 letters followed by a two-byte character keep only 0xC3,
// half of that character. A NUL is stored like any other byte, but the digest takes the password
// only up to its first NUL. So "abc\0def" is judged as "abc", and "\0abc" as the empty password,
// whose digest covers the salt alone. Control bytes and 0x80 to 0xFF are not white space in the C
// locale, so they are kept.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Verdict,
    ::testing::Values(
        verdict_case{"exactly_255_bytes", run_255 + "\n", run_255, correct},
        verdict_case{"255_bytes_is_not_254", run_255 + "\n", run_255.substr(0, 254), wrong},
        verdict_case{"longer_run_judged_by_first_255", run_255 + "XYZ\n", run_255, correct},
        verdict_case{"longer_run_is_not_whole", run_255 + "XYZ\n", run_255 + "XYZ", wrong},
        verdict_case{"limit_inside_a_two_byte_character", run_of(254) + "\xc3\xa9\n",
                     run_of(254) + "\xc3", correct},
        verdict_case{"nul_ends_the_password", "abc\0def\n"s, "abc", correct},
        verdict_case{"nul_first", "\0abc\n"s, "", correct},
        verdict_case{"control_bytes", "\x01\x1b\x7f\x02\x1f\n", "\x01\x1b\x7f\x02\x1f", correct},
        verdict_case{"bytes_0x80_to_0xff", bytes_from(0x80, 0xFF) + "\n", bytes_from(0x80, 0xFF), correct},
        verdict_case{"utf8_password", "p\xc3\xa4ssw\xc3\xb6rd\n", "p\xc3\xa4ssw\xc3\xb6rd", correct}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ExpectedHash, AnyChangedByteMakesThePasswordWrong)
{
    for (const std::size_t byte : {0U, 15U, 31U}) {
        environment env = config_for(password);
        std::string& hash = env[1].second;
        // A '0' becomes '1' and any other digit becomes '0', so the first digit of the byte always
        // changes. Bytes 0, 15 and 31 are the first, a middle and the last of the 32, and the test
        // reads the second environment entry as the hash text.
        hash[2 * byte] = hash[2 * byte] == '0' ? '1' : '0';
        const run_result run = run_authcheck({.input = "hunter2\n", .env = env});
        EXPECT_EQ(run.out, wrong) << "byte " << byte;
        EXPECT_EQ(exit_code(run.status), 0);
    }
}

TEST(ExpectedHash, UpperCaseHexIsAccepted)
{
    environment env = config_for(password);
    // hex_value accepts A to F as well as a to f, so the upper-cased hash decodes to the same 32
    // bytes.
    for (char& c : env[1].second)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const run_result run = run_authcheck({.input = "hunter2\n", .env = env});
    EXPECT_EQ(run.out, correct);
    EXPECT_EQ(exit_code(run.status), 0);
}

TEST(Arguments, ChangeNothing)
{
    // main reads no arguments, so none of these lists, the printf-style one included, may change
    // any of the three outcomes or write to standard error.
    const std::vector<std::vector<std::string>> argument_lists{
        {"--help"}, {"-h", "--version"}, {"hunter3"}, {"", "a b", "\xff", "%s%n"}};
    for (const auto& [input, output] : {std::pair{"hunter2\n", correct}, std::pair{"nope\n", wrong},
                                        std::pair{"", read_error}}) {
        for (const auto& args : argument_lists) {
            const run_result run = run_authcheck({.input = input, .env = config_for(password), .args = args});
            EXPECT_EQ(run.out, output) << args[0];
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(exit_code(run.status), 0);
        }
    }
}

// A configuration the program refuses: nothing on standard output, one line
// on standard error, status 2, whatever the input.
struct config_case {
    const char* label;
    environment env;
    std::string message;
};

void PrintTo(const config_case& c, std::ostream* os)
{
    *os << c.label;
}

class BadConfiguration : public ::testing::TestWithParam<config_case> {};

TEST_P(BadConfiguration, IsReportedOnStandardErrorOnly)
{
    const config_case& c = GetParam();
    const run_result run = run_authcheck({.input = "hunter2\n", .env = c.env});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(exit_code(run.status), 2);
    // Empty values are skipped, since find on an empty string always succeeds at position 0. Every
    // other value, salt or hash, must be absent from the message.
    for (const auto& [name, value] : c.env) {
        if (!value.empty()) {
            EXPECT_EQ(run.err.find(value), std::string::npos) << "the value of " << name << " is shown";
        }
    }
}

// The hash cases start from this valid hash: substr(1) leaves 63 digits, and with_byte_at puts 'z'
// at index 0.
const std::string good_hash = expected_hash_for(test_salt, password);
const std::string salt_message = "authcheck: AUTHCHECK_SALT must be exactly 11 ASCII letters";
const std::string hash_message = "authcheck: AUTHCHECK_EXPECTED_HASH must be 64 hexadecimal digits";

// parse_config looks at the salt before the hash, so nothing_set reports the salt. salt_too_long
// has 12 letters, and salt_with_digit has a digit among its 11 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfiguration,
    ::testing::Values(
        config_case{"nothing_set", {}, "authcheck: AUTHCHECK_SALT is not set"},
        config_case{"salt_unset", {{"AUTHCHECK_EXPECTED_HASH", good_hash}}, "authcheck: AUTHCHECK_SALT is not set"},
        config_case{"salt_empty", {{"AUTHCHECK_SALT", ""}, {"AUTHCHECK_EXPECTED_HASH", good_hash}},
                    "authcheck: AUTHCHECK_SALT is empty"},
        config_case{"salt_too_long", {{"AUTHCHECK_SALT", "QmVtZWxsaWsQ"}, {"AUTHCHECK_EXPECTED_HASH", good_hash}},
                    salt_message},
        config_case{"salt_with_digit", {{"AUTHCHECK_SALT", "QmVtZWxsa1s"}, {"AUTHCHECK_EXPECTED_HASH", good_hash}},
                    salt_message},
        config_case{"hash_unset", {{"AUTHCHECK_SALT", test_salt}}, "authcheck: AUTHCHECK_EXPECTED_HASH is not set"},
        config_case{"hash_empty", {{"AUTHCHECK_SALT", test_salt}, {"AUTHCHECK_EXPECTED_HASH", ""}},
                    "authcheck: AUTHCHECK_EXPECTED_HASH is empty"},
        config_case{"hash_too_short", {{"AUTHCHECK_SALT", test_salt}, {"AUTHCHECK_EXPECTED_HASH", good_hash.substr(1)}},
                    hash_message},
        config_case{"hash_not_hex",
                    {{"AUTHCHECK_SALT", test_salt}, {"AUTHCHECK_EXPECTED_HASH", with_byte_at(good_hash, 0, 'z')}},
                    hash_message}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// With SHA-256 unavailable in libcrypto the password cannot be judged: the
// run must never say "Correct Password", and says why on standard error.
const std::string digest_failure_reason = "authcheck: could not compute the SHA-256 digest\n";

environment digest_failure_config()
{
    environment env = config_for(password);
    // OPENSSL_CONF points libcrypto at null_provider_conf, a configuration under which these tests
    // expect SHA256 to return null.
    env.emplace_back("OPENSSL_CONF", null_provider_conf);
    return env;
}

// The digest is taken only after a password has been read. Failure therefore shows as the banner
// and prompt with no verdict, the reason on standard error and status 1, whichever password is
// typed.
TEST(DigestFailure, GivesNoVerdictAndStatusOne)
{
    const environment env = digest_failure_config();
    for (const char* input : {"hunter2\n", "wrong\n"}) {
        const run_result run = run_authcheck({.input = input, .env = env});
        EXPECT_EQ(run.out, banner_and_prompt) << input;
        EXPECT_EQ(run.err, digest_failure_reason);
        EXPECT_EQ(exit_code(run.status), 1);
    }

    // No password, no digest: the read error is reported as usual.
    const run_result run = run_authcheck({.input = "", .env = env});
    // Empty input fails in scanf first, so hash_with_salt is never called and the run looks like
    // any other read error.
    EXPECT_EQ(run.out, read_error);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(exit_code(run.status), 0);
}

// Standard output a pipe whose reader has gone: the reason is still given,
// and only then does the output flushed at exit end the run with SIGPIPE.
TEST(DigestFailure, ReasonIsGivenWhenTheOutputReaderHasGone)
{
    // Standard output is not a terminal here, so main writes the reason before anything flushes
    // standard output. Only the flush at exit then hits the pipe with no reader.
    const pipe_without_reader output;
    const run_result run =
        run_authcheck({.input = "hunter2\n", .output_fd = output.write_end(), .env = digest_failure_config()});
    EXPECT_EQ(run.err, digest_failure_reason);
    EXPECT_TRUE(killed_by(run.status, SIGPIPE)) << "wait status " << run.status;
}

// A regular file on standard input, shared with the test: after the run its
// read position stands right after the password, where a following reader
// (as `authcheck; cat` in a script) carries on.
struct shared_file_case {
    const char* label;
    std::string content;
    std::string output;
    std::string left_for_next_reader;
};

void PrintTo(const shared_file_case& c, std::ostream* os)
{
    *os << c.label;
}

// Each test gets a fresh file holding the case's content, with the read position at 0. The run
// reads through the same open file, so the position it leaves is where rest() starts.
class SharedInputFile : public ::testing::TestWithParam<shared_file_case> {
protected:
    void SetUp() override
    {
        // mkstemp rewrites the six Xs in place, so the template needs a writable buffer. Its 27
        // characters and terminator fit in 32.
        std::array<char, 32> path{"/tmp/authcheck-input-XXXXXX"};
        fd = mkstemp(path.data());
        ASSERT_GE(fd, 0);
        // The file is unlinked at once: the open descriptor keeps it alive, and it goes away when
        // TearDown closes it.
        unlink(path.data());
        const std::string& content = GetParam().content;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // Writing the content left the position at the end, and the run must start from the first
        // byte.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    }

    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }

    // What the next reader of the file gets.
    std::string rest() const
    {
        std::string text;
        std::array<char, 4096> chunk{};
        ssize_t n = 0;
        while ((n = read(fd, chunk.data(), chunk.size())) > 0)
            text.append(chunk.data(), static_cast<std::size_t>(n));
        return text;
    }

    int fd = -1;
};

TEST_P(SharedInputFile, ReadPositionStandsAfterThePassword)
{
    const shared_file_case& c = GetParam();
    const run_result run = run_authcheck({.input_fd = fd, .env = config_for(password)});
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(exit_code(run.status), 0);
    EXPECT_EQ(rest(), c.left_for_next_reader);
}

// Standard output a pipe whose reader has gone, as in `{ authcheck | true;
// cat; } <file`: the output flushed at exit kills the program with SIGPIPE,
// and the next reader of the file must still carry on right after the password.
TEST_P(SharedInputFile, ReadPositionStandsAfterThePasswordWhenTheOutputReaderHasGone)
{
    const shared_file_case& c = GetParam();
    const pipe_without_reader output;
    const run_result run =
        run_authcheck({.input_fd = fd, .output_fd = output.write_end(), .env = config_for(password)});
    // The flush of standard output at exit is what kills the run, so the position checked below
    // must already be set by main's fflush(stdin).
    EXPECT_TRUE(killed_by(run.status, SIGPIPE)) << "wait status " << run.status;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(rest(), c.left_for_next_reader);
}

// Two spaces, 300 letters, then more lines. %255s stops after 255 letters, so the next reader
// starts at index 2 + 255 = 257, with 45 letters of the run still ahead.
const std::string long_file = "  " + run_of(300) + "\nmore\n" + std::string(10000, 'z');

// A white-space byte that ends the password is left unread, so line_end_left keeps its line end
// and rest_of_line_left keeps its leading space. When scanf reaches end of file, nothing is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedInputFile,
    ::testing::Values(
        shared_file_case{"line_end_left", "hunter2\nnext line\n", correct, "\nnext line\n"},
        shared_file_case{"rest_of_line_left", "\n  hunter2 and the rest\n", correct, " and the rest\n"},
        shared_file_case{"password_at_end", "hunter2", correct, ""},
        shared_file_case{"failed_read_at_end", " \n\t\n", read_error, ""},
        shared_file_case{"empty_file", "", read_error, ""},
        shared_file_case{"long_run_left_after_255", long_file, wrong, long_file.substr(2 + 255)}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Standard output a pipe: it is fully buffered, so its reader sees nothing
// while the program waits and then the whole output in one piece.
TEST(OutputPipe, NothingArrivesBeforeThePasswordThenAllAtOnce)
{
    // A write into in[1] after the program has ended then fails with an error instead of killing
    // the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    ASSERT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
    const pid_t pid = spawn_authcheck(config_for(password), {}, in[0], out[1], err[1]);
    // The test closes its copies of the program's ends, so end of file reaches out[0] and err[0]
    // once the program exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    pollfd waiting{out[0], POLLIN, 0};
    // Half a second passes with nothing readable: the banner and prompt sit in the program's
    // buffer, because a pipe makes standard output fully buffered.
    EXPECT_EQ(poll(&waiting, 1, 500), 0) << "output arrived before the password was read";
    int status = 0;
    // WNOHANG returns 0 while the program is still running, here blocked in scanf.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program did not wait for the password";

    // Eight bytes, the password and its line end. Closing the write end then gives end of file
    // after them.
    ASSERT_EQ(write(in[1], "hunter2\n", 8), 8);
    close(in[1]);
    ASSERT_EQ(poll(&waiting, 1, 30000), 1);
    std::array<char, 4096> buffer{};
    // The whole output must come from a single read, and the next reads must see end of file on
    // both pipes.
    const ssize_t first = read(out[0], buffer.data(), buffer.size());
    ASSERT_GT(first, 0);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(first)), correct);
    EXPECT_EQ(read(out[0], buffer.data(), buffer.size()), 0);
    EXPECT_EQ(read(err[0], buffer.data(), buffer.size()), 0);

    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exit_code(status), 0);
    close(out[0]);
    close(err[0]);
}

} // namespace
