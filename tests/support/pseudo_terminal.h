#pragma once

// The program as a person meets it at a terminal: each run gets a pseudo-
// terminal of its own, the program (or a shell that starts it) is its
// session's leader with the terminal as controlling terminal, and what is
// shown is read back from the master side, byte for byte. The test keeps the
// slave side open as well, to look at the terminal's modes at any moment and
// so that no output is lost when the program ends.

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

using steady = std::chrono::steady_clock;

// Long enough for the sanitizer build to start under a fully loaded ctest -j8;
// only a broken program ever waits this long.
inline constexpr std::chrono::seconds patience{20};
// How long something is watched for not happening.
inline constexpr std::chrono::milliseconds quiet_spell{300};

inline const std::string banner = "--- Authentication System ---\r\n";
inline const std::string prompt = "Enter password: ";
inline const std::string password = "Tr0ub4dor&3";
inline const std::string wrong_password = "Hunter2xyz";

inline std::string failure(const char* what)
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

inline terminal_modes modes_of(const termios& t)
{
    terminal_modes m;
    m.input = t.c_iflag;
    m.output = t.c_oflag;
    m.control = t.c_cflag;
    m.local = t.c_lflag;
    std::copy(std::begin(t.c_cc), std::end(t.c_cc), m.chars.begin());
    return m;
}

inline void PrintTo(const terminal_modes& m, std::ostream* os)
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
inline terminal_modes hidden(terminal_modes m)
{
    m.local &= ~static_cast<tcflag_t>(ECHO);
    m.local |= static_cast<tcflag_t>(ECHONL);
    return m;
}

inline std::string describe_status(int status)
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
    bool background = false;        // under a job-control parent: started as a background job
};

// In a forked child: the terminal on the standard streams, every signal at its
// default (the test runner's dispositions are no business of the program's),
// then exec. Core dumps are off: SIGQUIT is an expected end here.
[[noreturn]] inline void exec_on_terminal(int tty, const launch& how, const exec_strings& program)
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

// In a forked child: makes it the leader of a new session whose controlling
// terminal is `tty_name` (the first terminal a session leader opens becomes
// it). Returns the terminal's descriptor, or -1.
inline int lead_session_on(const char* tty_name)
{
    if (setsid() < 0)
        return -1;
    const int fd = open(tty_name, O_RDWR);
    if (fd >= 0 && ioctl(fd, TIOCSCTTY, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
            const int fd = lead_session_on(tty.slave_name().c_str());
            if (fd < 0)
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

    void TearDown() override
    {
        tty.read_available();
        EXPECT_EQ(tty.screen().find(password), std::string::npos)
            << "the password was shown: " << testing::PrintToString(tty.screen());
    }

    // Starts the program and waits until it asks for the password.
    void start_and_wait_for_prompt(const launch& how = {})
    {
        program.start(tty, how);
        ASSERT_TRUE(tty.wait_for(prompt)) << "screen so far: " << testing::PrintToString(tty.screen());
    }

    // Waits for the program to hide input over the terminal's modes `underlying`.
    void wait_until_hidden_over(const terminal_modes& underlying)
    {
        ASSERT_TRUE(tty.wait_for_modes(hidden(underlying))) << testing::PrintToString(tty.modes());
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

