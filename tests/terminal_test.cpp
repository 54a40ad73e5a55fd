// A password typed at a terminal: hidden while typed, the terminal's modes
// put back on every way out, and the prompt and verdict as a person sees them.

#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pseudo_terminal.h"

namespace {

// ---------------------------------------------------------------------------
// Waiting for the password

using TerminalWaiting = TerminalFixture;

TEST_F(TerminalWaiting, PromptShownWithEchoOffAndBlankLinesKeepItWaiting)
{
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt());
    // The prompt is on the screen before a single key is pressed.
    EXPECT_EQ(tty.screen(), banner + prompt);
    EXPECT_EQ(tty.modes(), hidden(before));

    // An empty line and a line of blanks: only their line ends show, and the
    // program goes on waiting.
    tty.type("\r");
    ASSERT_TRUE(tty.wait_for(prompt + "\r\n"));
    tty.type(" \t \r");
    ASSERT_TRUE(tty.wait_for(prompt + "\r\n\r\n"));
    EXPECT_TRUE(tty.stays_blank_for(quiet_spell)) << testing::PrintToString(tty.screen());
    EXPECT_TRUE(program.running()) << program.how_it_ended();
    EXPECT_EQ(tty.modes(), hidden(before));

    tty.type(password + "\r");
    ASSERT_TRUE(tty.wait_for("Correct Password\r\n"));
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\n\r\n\r\nCorrect Password\r\n");
}

// The keys typed before the program starts were shown on the screen: they are
// dropped, not taken as the password.
TEST_F(TerminalWaiting, KeysTypedBeforeTheProgramStartsAreDropped)
{
    tty.type(wrong_password + "\r");
    ASSERT_TRUE(tty.wait_for(wrong_password + "\r\n"));    // in the terminal's input queue

    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt());
    tty.type(password + "\r");
    ASSERT_TRUE(tty.wait_for("Password\r\n"));
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), wrong_password + "\r\n" + banner + prompt + "\r\nCorrect Password\r\n");
}

// Keys typed while echo was off were never seen: they are dropped when the
// program ends instead of being handed, unseen, to the shell that reads next.
TEST_F(TerminalWaiting, KeysTypedAfterThePasswordAreDropped)
{
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt());
    // Both lines must be in the input queue before the program reads the
    // first: hold it still while they are typed.
    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    tty.type(password + "\rls -l\r");
    ASSERT_TRUE(tty.wait_for(prompt + "\r\n\r\n"));
    ASSERT_EQ(kill(program.pid(), SIGCONT), 0);

    ASSERT_TRUE(tty.wait_for("Password\r\n"));
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\n\r\nCorrect Password\r\n");
    int queued = -1;
    ASSERT_EQ(ioctl(tty.slave(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
}

// ---------------------------------------------------------------------------
// Ends of a run: what is shown, and the terminal left as it was found

struct ending {
    const char* name;
    std::string keys;
    std::string shown_after_prompt;
};

struct starting_modes {
    const char* name;
    tcflag_t extra_local;    // set on top of the terminal's defaults
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }
void PrintTo(const starting_modes& m, std::ostream* os) { *os << m.name; }

class TerminalRun : public TerminalFixture,
                    public testing::WithParamInterface<std::tuple<ending, starting_modes>> {};

TEST_P(TerminalRun, ShowsTheVerdictWithoutTheKeysAndRestoresTheModes)
{
    const auto& [end, start] = GetParam();
    termios initial = tty.attributes();
    initial.c_lflag |= start.extra_local;
    tty.set_attributes(initial);
    before = tty.modes();

    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt());
    tty.type(end.keys);
    ASSERT_TRUE(tty.wait_for(end.shown_after_prompt, banner.size() + prompt.size()))
        << testing::PrintToString(tty.screen());
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + end.shown_after_prompt);
}

const auto endings = std::to_array<ending>({
    {"Correct", password + "\r", "\r\nCorrect Password\r\n"},
    {"Wrong", wrong_password + "\r", "\r\nWrong Password\r\n"},
    // Ctrl-D on an empty line: end of input. Nothing is echoed for it, so the
    // message follows the prompt on its line.
    {"EndOfInput", "\x04", "Error reading password.\r\n"},
});

const auto starting = std::to_array<starting_modes>({
    {"DefaultModes", 0},
    // A restore that just turns ECHONL back off, rather than putting back what
    // was there, shows up here.
    {"EchoNewlineAlreadyOn", ECHONL},
});

INSTANTIATE_TEST_SUITE_P(Endings, TerminalRun,
                         testing::Combine(testing::ValuesIn(endings), testing::ValuesIn(starting)),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

// ---------------------------------------------------------------------------
// Signals while waiting: the terminal is put back, then the program dies of
// the very signal, so that its parent sees what happened.

struct signal_case {
    const char* name;
    std::string keys;     // typed at the terminal, or
    int sent;             // sent with kill()
    int expected;
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class TerminalSignal : public TerminalFixture, public testing::WithParamInterface<signal_case> {};

TEST_P(TerminalSignal, RestoresTheModesAndDiesOfTheSignal)
{
    const signal_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt());
    // Half a password, never to be shown. Given time to reach the terminal
    // before a signal from outside overtakes it.
    tty.type("abc");
    if (c.sent != 0) {
        EXPECT_TRUE(tty.stays_blank_for(quiet_spell)) << testing::PrintToString(tty.screen());
        ASSERT_EQ(kill(program.pid(), c.sent), 0);
    } else {
        tty.type(c.keys);
    }

    ASSERT_TRUE(program.wait_for_end(tty)) << "screen: " << testing::PrintToString(tty.screen());
    EXPECT_TRUE(killed_by(program.status(), c.expected))
        << program.how_it_ended();
    EXPECT_EQ(tty.modes(), before);
    EXPECT_EQ(tty.screen(), banner + prompt);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         testing::Values(signal_case{"CtrlC", "\x03", 0, SIGINT},
                                         signal_case{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                         signal_case{"Sigterm", "", SIGTERM, SIGTERM},
                                         signal_case{"Sighup", "", SIGHUP, SIGHUP},
                                         signal_case{"Sigalrm", "", SIGALRM, SIGALRM},
                                         signal_case{"Sigpipe", "", SIGPIPE, SIGPIPE},
                                         signal_case{"Sigusr1", "", SIGUSR1, SIGUSR1},
                                         signal_case{"Sigusr2", "", SIGUSR2, SIGUSR2},
                                         signal_case{"Sigxcpu", "", SIGXCPU, SIGXCPU},
                                         signal_case{"Sigxfsz", "", SIGXFSZ, SIGXFSZ},
                                         signal_case{"Sigvtalrm", "", SIGVTALRM, SIGVTALRM},
                                         signal_case{"Sigprof", "", SIGPROF, SIGPROF}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

using TerminalIgnoredSignal = TerminalFixture;

// Started with these signals ignored (nohup, a background job of a shell
// without job control), the program must not take them up again.
TEST_F(TerminalIgnoredSignal, SignalsIgnoredAtStartStayIgnored)
{
    const std::vector<int> sent = {SIGALRM, SIGHUP, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2,
                                   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
    launch how;
    how.ignored = sent;
    how.ignored.insert(how.ignored.end(), {SIGINT, SIGQUIT, SIGTSTP});
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt(how));
    ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
    tty.type("\x03\x1c\x1a");
    for (const int number : sent)
        ASSERT_EQ(kill(program.pid(), number), 0) << strsignal(number);
    // The program could not read the password without handling those signals first.
    tty.type(password + "\r");
    ASSERT_TRUE(tty.wait_for("Password\r\n")) << program.how_it_ended();
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\n");
}

// ---------------------------------------------------------------------------
// Standard input a pipe, standard output the terminal: nothing is typed, so the
// terminal is left alone, and the prompt, never flushed on its own, reaches the
// screen only together with the verdict, on one line.

struct piped_case {
    const char* name;
    std::string input;
    std::string verdict;
};

void PrintTo(const piped_case& c, std::ostream* os) { *os << c.name; }

// Standard input a pipe that the test writes, the rest the terminal.
class PipedInputFixture : public TerminalFixture {
protected:
    void start_on_pipe(launch how = {})
    {
        std::array<int, 2> fds{};
        ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
        owned_fd read_end(fds[0]);
        writer = std::make_unique<owned_fd>(fds[1]);
        how.stdin_fd = read_end.get();
        program.start(tty, how);
    }

    // Writes the whole input and closes the pipe.
    void feed(const std::string& input)
    {
        ASSERT_EQ(write(writer->get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
        writer.reset();
    }

    std::unique_ptr<owned_fd> writer;
};

class TerminalPipedInput : public PipedInputFixture, public testing::WithParamInterface<piped_case> {};

TEST_P(TerminalPipedInput, PromptAndVerdictShareALine)
{
    const piped_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_on_pipe());

    // Waiting for the pipe, the program has shown the banner and no more.
    ASSERT_TRUE(tty.wait_for(banner)) << testing::PrintToString(tty.screen());
    EXPECT_TRUE(tty.stays_blank_for(quiet_spell));
    EXPECT_EQ(tty.screen(), banner);
    EXPECT_EQ(tty.modes(), before);

    ASSERT_NO_FATAL_FAILURE(feed(c.input));
    ASSERT_TRUE(tty.wait_for(c.verdict)) << testing::PrintToString(tty.screen());
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + c.verdict + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, TerminalPipedInput,
                         testing::Values(piped_case{"Correct", password + "\n", "Correct Password"},
                                         piped_case{"Wrong", wrong_password + "\n", "Wrong Password"},
                                         piped_case{"Empty", "", "Error reading password."}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// SHA-256 unavailable: on the screen that standard output and standard error
// share, the reason follows the prompt, in the order written.
TEST_F(PipedInputFixture, DigestFailureReasonFollowsThePrompt)
{
    launch how;
    how.env.emplace_back("OPENSSL_CONF", null_provider_conf);
    ASSERT_NO_FATAL_FAILURE(start_on_pipe(how));
    ASSERT_NO_FATAL_FAILURE(feed(password + "\n"));

    ASSERT_TRUE(program.wait_for_end(tty)) << testing::PrintToString(tty.screen());
    EXPECT_EQ(exit_code(program.status()), 1) << program.how_it_ended();
    EXPECT_EQ(tty.screen(), banner + prompt + "authcheck: could not compute the SHA-256 digest\r\n");
    EXPECT_EQ(tty.modes(), before);
}

} // namespace

