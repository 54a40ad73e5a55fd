// The program as a person meets it at a terminal: each run gets a pseudo-
// terminal of its own, the program is its session's leader with the terminal
// as controlling terminal, and what the program shows is read back from the
// master side, byte for byte. The test keeps the slave side open as well, to
// look at the terminal's modes at any moment and so that no output is lost
// when the program ends.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Long enough for the sanitizer build to start under a fully loaded ctest -j8;
// only a broken program ever waits this long.
constexpr auto patience = 20s;
// How long something is watched for not happening.
constexpr auto quiet_spell = 300ms;

const std::string banner = "--- Authentication System ---\r\n";
const std::string prompt = "Enter password: ";
const std::string password = "Tr0ub4dor&3";
const std::string wrong_password = "Hunter2xyz";

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Terminal modes, compared as a whole: a program that puts back only the bits
// it changed, or anything else than what it found, shows up as a difference.

struct terminal_modes {
    tcflag_t input = 0;
    tcflag_t output = 0;
    tcflag_t control = 0;
    tcflag_t local = 0;
    std::array<cc_t, NCCS> chars{};
    bool operator==(const terminal_modes&) const = default;
};

terminal_modes modes_of(const termios& t)
{
    terminal_modes m;
    m.input = t.c_iflag;
    m.output = t.c_oflag;
    m.control = t.c_cflag;
    m.local = t.c_lflag;
    std::copy(std::begin(t.c_cc), std::end(t.c_cc), m.chars.begin());
    return m;
}

void PrintTo(const terminal_modes& m, std::ostream* os)
{
    const auto flags = os->flags();
    *os << std::hex << "iflag 0x" << m.input << ", oflag 0x" << m.output << ", cflag 0x"
        << m.control << ", lflag 0x" << m.local << " (ECHO " << ((m.local & ECHO) != 0 ? "on" : "off")
        << ", ECHONL " << ((m.local & ECHONL) != 0 ? "on" : "off") << "), cc";
    for (const cc_t c : m.chars)
        *os << ' ' << static_cast<unsigned>(c);
    os->flags(flags);
}

// What the program is to set while it waits for the password.
terminal_modes hidden(terminal_modes m)
{
    m.local &= ~static_cast<tcflag_t>(ECHO);
    m.local |= static_cast<tcflag_t>(ECHONL);
    return m;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return std::string("stopped by ") + strsignal(WSTOPSIG(status));
    return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------

class pseudo_terminal {
public:
    pseudo_terminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0)
            throw std::runtime_error(failure("posix_openpt"));
        std::array<char, 128> name{};
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name.data(), name.size()) != 0)
            throw std::runtime_error(failure("setting up the pseudo-terminal"));
        slave_name_ = name.data();
        // O_NOCTTY: this must never become the test runner's controlling terminal.
        slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0)
            throw std::runtime_error(failure("opening the pseudo-terminal"));
    }
    ~pseudo_terminal()
    {
        close(slave_);
        close(master_);
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    const std::string& slave_name() const { return slave_name_; }
    int slave() const { return slave_; }
    const std::string& screen() const { return screen_; }

    termios attributes() const
    {
        termios t{};
        if (tcgetattr(slave_, &t) != 0)
            throw std::runtime_error(failure("tcgetattr"));
        return t;
    }
    terminal_modes modes() const { return modes_of(attributes()); }
    void set_attributes(const termios& t)
    {
        if (tcsetattr(slave_, TCSANOW, &t) != 0)
            throw std::runtime_error(failure("tcsetattr"));
    }

    // Keys pressed at the keyboard.
    void type(std::string_view keys)
    {
        const auto deadline = steady::now() + patience;
        while (!keys.empty()) {
            pollfd writable{master_, POLLOUT, 0};
            if (poll(&writable, 1, timeout_until(deadline, 1000)) < 0 && errno != EINTR)
                throw std::runtime_error(failure("poll"));
            const ssize_t n = write(master_, keys.data(), keys.size());
            if (n > 0)
                keys.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw std::runtime_error(failure("writing to the terminal"));
            else if (steady::now() > deadline)
                throw std::runtime_error("the terminal took no input for too long");
        }
    }

    // Everything the terminal has to show right now.
    void read_available()
    {
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t n = read(master_, chunk.data(), chunk.size());
            if (n <= 0)
                return;    // EAGAIN: all shown; a read first pushes through what the slave side wrote
            screen_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

    // Keeps reading the screen until `done()` holds; false when patience runs
    // out first. A poll ends early when `other_fd` becomes readable and at the
    // latest after `step_ms`, so that `done` may look at more than the screen.
    template <typename Done>
    bool read_until(Done done, int other_fd = -1, int step_ms = 1000,
                    steady::duration limit = patience)
    {
        const auto deadline = steady::now() + limit;
        for (;;) {
            read_available();
            if (done())
                return true;
            if (steady::now() >= deadline)
                return false;
            std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {other_fd, POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), timeout_until(deadline, step_ms)) < 0 && errno != EINTR)
                throw std::runtime_error(failure("poll"));
        }
    }

    // Waits for `text` to be shown at or after screen position `from`.
    bool wait_for(std::string_view text, std::size_t from = 0)
    {
        return read_until([&] { return screen_.find(text, from) != std::string::npos; });
    }

    // True when nothing at all is shown during `spell`.
    bool stays_blank_for(steady::duration spell)
    {
        const std::size_t shown = screen_.size();
        return !read_until([&] { return screen_.size() != shown; }, -1, 1000, spell);
    }

    bool wait_for_modes(const terminal_modes& wanted)
    {
        return read_until([&] { return modes() == wanted; }, -1, 5);
    }

    static int timeout_until(steady::time_point deadline, int cap_ms)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, cap_ms));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    std::string screen_;
};

class owned_fd {
public:
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// argv and envp built before fork, so that the child only has to exec.
class exec_strings {
public:
    exec_strings(const std::vector<std::string>& args, const environment& env) : args_(args)
    {
        for (const auto& [name, value] : env)
            env_.push_back(name + "=" + value);
        for (std::string& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        for (std::string& entry : env_)
            envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    exec_strings(const exec_strings&) = delete;
    exec_strings& operator=(const exec_strings&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

struct launch {
    std::vector<std::string> args{authcheck_binary};
    environment env = config_for(password);
    int stdin_fd = -1;              // the terminal, unless this is given
    std::vector<int> ignored{};     // signals ignored from the start, as under nohup
};

// In a forked child: the terminal on the standard streams, every signal at its
// default (the test runner's dispositions are no business of the program's),
// then exec. Core dumps are off: SIGQUIT is an expected end here.
[[noreturn]] void exec_on_terminal(int tty, const launch& how, const exec_strings& program)
{
    if (dup2(how.stdin_fd >= 0 ? how.stdin_fd : tty, STDIN_FILENO) < 0 ||
        dup2(tty, STDOUT_FILENO) < 0 || dup2(tty, STDERR_FILENO) < 0)
        _exit(126);
    if (tty > STDERR_FILENO)
        close(tty);
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        (void)sigaction(number, &default_action, nullptr);
    for (const int number : how.ignored)
        (void)std::signal(number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    execve(program.argv()[0], program.argv(), program.envp());
    _exit(127);
}

// A process started on the terminal by the test, which is its parent.
class child_process {
public:
    child_process() = default;
    ~child_process()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The new process leads a session of its own whose controlling terminal is `tty`.
    void start(const pseudo_terminal& tty, const launch& how)
    {
        const exec_strings program(how.args, how.env);
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(failure("fork"));
        if (pid == 0) {
            // The first terminal a session leader opens becomes its controlling terminal.
            if (setsid() < 0)
                _exit(126);
            const int fd = open(tty.slave_name().c_str(), O_RDWR);
            if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
                _exit(126);
            exec_on_terminal(fd, how, program);
        }
        pid_ = pid;
        // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd_ < 0)
            throw std::runtime_error(failure("pidfd_open"));
    }

    pid_t pid() const { return pid_; }

    // Reaps the process if it has ended, without waiting.
    bool running()
    {
        if (status_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return !status_;
    }

    // Waits for the end, showing everything it wrote; false on a hang.
    bool wait_for_end(pseudo_terminal& tty)
    {
        return tty.read_until([&] { return !running(); }, pidfd_);
    }

    int status() const { return status_.value_or(-1); }
    std::string how_it_ended() const
    {
        return status_ ? describe_status(*status_) : std::string("still running");
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// A fresh terminal for each test, its modes as the program finds them, and the program.
class TerminalFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // Writes to a helper that has gone must fail, not end the test run.
        (void)std::signal(SIGPIPE, SIG_IGN);
        before = tty.modes();
    }

    // Starts the program and waits until it asks for the password.
    void start_and_wait_for_prompt(const launch& how = {})
    {
        program.start(tty, how);
        ASSERT_TRUE(tty.wait_for(prompt)) << "screen so far: " << testing::PrintToString(tty.screen());
    }

    void expect_exit_zero_with_modes_restored()
    {
        ASSERT_TRUE(program.wait_for_end(tty)) << "screen: " << testing::PrintToString(tty.screen());
        EXPECT_EQ(exit_code(program.status()), 0) << program.how_it_ended();
        EXPECT_EQ(tty.modes(), before);
    }

    pseudo_terminal tty;
    terminal_modes before;
    child_process program;
};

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
    tty.type("abc");    // half a password, never to be shown
    if (c.sent != 0) {
        ASSERT_EQ(kill(program.pid(), c.sent), 0);
    } else {
        tty.type(c.keys);
    }

    ASSERT_TRUE(program.wait_for_end(tty)) << "screen: " << testing::PrintToString(tty.screen());
    EXPECT_TRUE(WIFSIGNALED(program.status()) && WTERMSIG(program.status()) == c.expected)
        << program.how_it_ended();
    EXPECT_EQ(tty.modes(), before);
    EXPECT_EQ(tty.screen(), banner + prompt);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         testing::Values(signal_case{"CtrlC", "\x03", 0, SIGINT},
                                         signal_case{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                         signal_case{"Sigterm", "", SIGTERM, SIGTERM},
                                         signal_case{"Sighup", "", SIGHUP, SIGHUP}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

using TerminalIgnoredSignal = TerminalFixture;

// Started with these signals ignored (nohup, a background job of a shell
// without job control), the program must not take them up again.
TEST_F(TerminalIgnoredSignal, SignalsIgnoredAtStartStayIgnored)
{
    launch how;
    how.ignored = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_prompt(how));
    tty.type("\x03\x1c");
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(program.pid(), SIGHUP), 0);
    // The program could not read the password without handling those signals first.
    tty.type(password + "\r");
    ASSERT_TRUE(tty.wait_for("Password\r\n")) << program.how_it_ended();
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\n");
}

// ---------------------------------------------------------------------------
// Ctrl-Z: stopped with the terminal as it was found, hidden again when continued.

// What the job-control parent tells the test.
struct job_event {
    enum kind_type : int { stopped = 1, ended, lost } kind;
    int wait_status;
    termios modes;    // of the terminal at that moment
};

// A minimal job-control shell in a forked helper: it leads the terminal's
// session, runs the program in a process group of its own as the foreground
// job, and reports every stop and the end, with the terminal's modes at that
// moment. Unlike a real shell it never touches the modes itself, so what it
// reports at a stop is what the program left. Being the program's parent in
// the same session, it keeps the program's process group from being
// orphaned, where the kernel would discard the stop.
class job_control_parent {
public:
    job_control_parent() = default;
    ~job_control_parent()
    {
        if (helper_ > 0 && !reaped_) {
            // The session leader's end hangs up the program too.
            kill(helper_, SIGKILL);
            (void)waitpid(helper_, nullptr, 0);
        }
        for (const int fd : {events_, commands_})
            if (fd >= 0)
                close(fd);
    }
    job_control_parent(const job_control_parent&) = delete;
    job_control_parent& operator=(const job_control_parent&) = delete;

    void start(const pseudo_terminal& tty, const launch& how)
    {
        std::array<int, 2> events{};
        std::array<int, 2> commands{};
        if (pipe2(events.data(), O_CLOEXEC) != 0 || pipe2(commands.data(), O_CLOEXEC) != 0)
            throw std::runtime_error(failure("pipe2"));
        const exec_strings program(how.args, how.env);
        helper_ = fork();
        if (helper_ < 0)
            throw std::runtime_error(failure("fork"));
        if (helper_ == 0) {
            close(events[0]);
            close(commands[1]);
            act(tty.slave_name().c_str(), how, program, events[1], commands[0]);
        }
        close(events[1]);
        close(commands[0]);
        events_ = events[0];
        commands_ = commands[1];
    }

    // The next report, showing the screen meanwhile; nothing on a hang.
    std::optional<job_event> next_event(pseudo_terminal& tty)
    {
        job_event event{};
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&event);
        const bool complete = tty.read_until(
            [&] {
                pollfd readable{events_, POLLIN, 0};
                if (poll(&readable, 1, 0) == 1) {
                    const ssize_t n = read(events_, bytes + got, sizeof event - got);
                    if (n <= 0)
                        return true;    // the helper is gone
                    got += static_cast<std::size_t>(n);
                }
                return got == sizeof event;
            },
            events_);
        if (!complete || got != sizeof event)
            return std::nullopt;
        if (event.kind == job_event::ended) {
            reaped_ = waitpid(helper_, nullptr, 0) == helper_;
        }
        return event;
    }

    // Continues the stopped program.
    bool resume() const
    {
        const char go = 'c';
        return write(commands_, &go, 1) == 1;
    }

private:
    [[noreturn]] static void act(const char* tty_name, const launch& how, const exec_strings& program,
                                 int events, int commands)
    {
        const auto report = [&](job_event::kind_type kind, int status, int tty) {
            job_event event{};
            event.kind = kind;
            event.wait_status = status;
            if (tcgetattr(tty, &event.modes) != 0)
                event.kind = job_event::lost;
            return write(events, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
        };
        if (setsid() < 0)
            _exit(1);
        const int tty = open(tty_name, O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            _exit(1);
        const pid_t job = fork();
        if (job == 0) {
            // Into the foreground before exec, so that the program never runs in the background.
            (void)setpgid(0, 0);
            (void)std::signal(SIGTTOU, SIG_IGN);
            if (tcsetpgrp(tty, getpid()) != 0)
                _exit(126);
            exec_on_terminal(tty, how, program);
        }
        if (job < 0)
            _exit(1);
        (void)setpgid(job, job);
        for (;;) {
            int status = 0;
            if (waitpid(job, &status, WUNTRACED) != job) {
                report(job_event::lost, 0, tty);
                _exit(1);
            }
            if (!WIFSTOPPED(status)) {
                report(job_event::ended, status, tty);
                _exit(0);
            }
            char go = 0;
            if (!report(job_event::stopped, status, tty) || read(commands, &go, 1) != 1) {
                kill(job, SIGKILL);
                _exit(1);
            }
            kill(-job, SIGCONT);
        }
    }

    pid_t helper_ = -1;
    bool reaped_ = false;
    int events_ = -1;
    int commands_ = -1;
};

// The program under a job-control parent of the test's own.
class TerminalJobControl : public TerminalFixture {
protected:
    // Starts the program, waits for it to hide input and stops it with Ctrl-Z.
    void start_and_suspend()
    {
        shell.start(tty, launch{});
        ASSERT_TRUE(tty.wait_for(prompt)) << testing::PrintToString(tty.screen());
        ASSERT_EQ(tty.modes(), hidden(before));

        tty.type("\x1a");
        const std::optional<job_event> stop = shell.next_event(tty);
        ASSERT_TRUE(stop.has_value()) << "no stop reported";
        ASSERT_EQ(stop->kind, job_event::stopped) << describe_status(stop->wait_status);
        EXPECT_EQ(WSTOPSIG(stop->wait_status), SIGTSTP);
        modes_while_stopped = modes_of(stop->modes);
    }

    // Types the password and waits for the program to end with status 0 and
    // its verdict on the screen.
    void answer_and_wait_for_end()
    {
        tty.type(password + "\r");
        const std::optional<job_event> end = shell.next_event(tty);
        ASSERT_TRUE(end.has_value()) << "no end reported; screen " << testing::PrintToString(tty.screen());
        ASSERT_EQ(end->kind, job_event::ended) << describe_status(end->wait_status);
        EXPECT_EQ(exit_code(end->wait_status), 0) << describe_status(end->wait_status);
        ASSERT_TRUE(tty.wait_for("Password\r\n"));
        modes_at_end = modes_of(end->modes);
    }

    job_control_parent shell;
    terminal_modes modes_while_stopped;
    terminal_modes modes_at_end;
};

TEST_F(TerminalJobControl, StopsWithTheModesAsFoundAndHidesAgainWhenContinued)
{
    ASSERT_NO_FATAL_FAILURE(start_and_suspend());
    EXPECT_EQ(modes_while_stopped, before);

    // Keys typed meanwhile show on the screen; once the program is back they
    // are dropped with the rest of what was shown, never added to the password.
    const std::string meanwhile = "typed-while-stopped";
    tty.type(meanwhile);
    ASSERT_TRUE(tty.wait_for(prompt + meanwhile)) << testing::PrintToString(tty.screen());

    ASSERT_TRUE(shell.resume());
    ASSERT_TRUE(tty.wait_for_modes(hidden(before))) << testing::PrintToString(tty.modes());
    ASSERT_NO_FATAL_FAILURE(answer_and_wait_for_end());
    EXPECT_EQ(tty.screen(), banner + prompt + meanwhile + "\r\nCorrect Password\r\n");
    EXPECT_EQ(modes_at_end, before);
    EXPECT_EQ(tty.modes(), before);
}

// A change made to the terminal while the program is stopped (stty at the
// shell, say) is the user's: it holds while the program hides input again,
// and it is what the terminal is left with in the end.
TEST_F(TerminalJobControl, ModesChangedWhileStoppedAreKept)
{
    ASSERT_NO_FATAL_FAILURE(start_and_suspend());

    termios changed = tty.attributes();
    changed.c_cc[VERASE] = 0x08;
    changed.c_lflag ^= static_cast<tcflag_t>(ECHOCTL);
    tty.set_attributes(changed);
    const terminal_modes after_stty = modes_of(changed);
    ASSERT_NE(after_stty, before);

    ASSERT_TRUE(shell.resume());
    ASSERT_TRUE(tty.wait_for_modes(hidden(after_stty))) << testing::PrintToString(tty.modes());
    ASSERT_NO_FATAL_FAILURE(answer_and_wait_for_end());
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\n");
    EXPECT_EQ(modes_at_end, after_stty);
    EXPECT_EQ(tty.modes(), after_stty);
}

// The same under bash, the way a person does it: Ctrl-Z, a command at the
// shell, fg, then the password.
TEST_F(TerminalJobControl, CtrlZAndFgUnderBash)
{
    const char* const bash = "/bin/bash";
    if (access(bash, X_OK) != 0)
        GTEST_SKIP() << bash << " is not available";

    const std::string shell_prompt = "@authcheck-shell@ ";
    launch how;
    // No line editing: what shows of a typed command is the terminal's own echo.
    how.args = {bash, "--norc", "--noprofile", "--noediting", "-i"};
    how.env.emplace_back("PS1", shell_prompt);
    how.env.emplace_back("HISTFILE", "");
    how.env.emplace_back("TERM", "dumb");
    program.start(tty, how);
    ASSERT_TRUE(tty.wait_for(shell_prompt)) << testing::PrintToString(tty.screen());

    const std::string command = "'" + std::string(authcheck_binary) + "'";
    std::size_t from = tty.screen().size();
    tty.type(command + "\r");
    ASSERT_TRUE(tty.wait_for(command + "\r\n" + banner + prompt, from)) << testing::PrintToString(tty.screen());

    from = tty.screen().size();
    tty.type("\x1a");
    ASSERT_TRUE(tty.wait_for("Stopped", from)) << testing::PrintToString(tty.screen());
    ASSERT_TRUE(tty.wait_for(shell_prompt, from)) << testing::PrintToString(tty.screen());
    EXPECT_EQ(tty.screen().substr(from).find(password), std::string::npos);

    // The shell has its echo back while the program is stopped.
    from = tty.screen().size();
    tty.type("echo shown-$((6*7))\r");
    ASSERT_TRUE(tty.wait_for("echo shown-$((6*7))\r\nshown-42\r\n" + shell_prompt, from))
        << testing::PrintToString(tty.screen());

    from = tty.screen().size();
    tty.type("fg\r");
    ASSERT_TRUE(tty.wait_for("fg\r\n" + command + "\r\n", from)) << testing::PrintToString(tty.screen());
    // Back in the foreground, the program hides the input again before anything is typed.
    ASSERT_TRUE(tty.read_until([&] { return (tty.modes().local & ECHO) == 0; }, -1, 5))
        << testing::PrintToString(tty.modes());
    tty.type(password + "\r");
    ASSERT_TRUE(tty.wait_for("Password\r\n" + shell_prompt, from)) << testing::PrintToString(tty.screen());
    EXPECT_EQ(tty.screen().substr(from),
              "fg\r\n" + command + "\r\n\r\nCorrect Password\r\n" + shell_prompt);
    EXPECT_EQ(tty.screen().find(password), std::string::npos);

    from = tty.screen().size();
    tty.type("echo status=$?\r");
    ASSERT_TRUE(tty.wait_for("\r\nstatus=0\r\n" + shell_prompt, from)) << testing::PrintToString(tty.screen());
    tty.type("exit\r");
    ASSERT_TRUE(program.wait_for_end(tty)) << testing::PrintToString(tty.screen());
    EXPECT_EQ(exit_code(program.status()), 0) << program.how_it_ended();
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

class TerminalPipedInput : public TerminalFixture, public testing::WithParamInterface<piped_case> {};

TEST_P(TerminalPipedInput, PromptAndVerdictShareALine)
{
    const piped_case& c = GetParam();
    std::array<int, 2> fds{};
    ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
    owned_fd read_end(fds[0]);
    owned_fd write_end(fds[1]);
    launch how;
    how.stdin_fd = read_end.get();
    program.start(tty, how);
    read_end.reset();

    // Waiting for the pipe, the program has shown the banner and no more.
    ASSERT_TRUE(tty.wait_for(banner)) << testing::PrintToString(tty.screen());
    EXPECT_TRUE(tty.stays_blank_for(quiet_spell));
    EXPECT_EQ(tty.screen(), banner);
    EXPECT_EQ(tty.modes(), before);

    const ssize_t written = write(write_end.get(), c.input.data(), c.input.size());
    ASSERT_EQ(written, static_cast<ssize_t>(c.input.size()));
    write_end.reset();
    ASSERT_TRUE(tty.wait_for(c.verdict)) << testing::PrintToString(tty.screen());
    expect_exit_zero_with_modes_restored();
    EXPECT_EQ(tty.screen(), banner + prompt + c.verdict + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, TerminalPipedInput,
                         testing::Values(piped_case{"Correct", password + "\n", "Correct Password"},
                                         piped_case{"Wrong", wrong_password + "\n", "Wrong Password"},
                                         piped_case{"Empty", "", "Error reading password."}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
