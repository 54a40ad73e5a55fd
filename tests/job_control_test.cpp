// Job control at a terminal: stops and continues in the foreground and in the
// background, a start in the background, and the ends that shells and
// supervisors bring about (kill %N, timeout). The program must touch the
// terminal only while it holds it, give it back as it found it, and end by
// the signal it was sent.
//
// Two kinds of parent run it. A minimal job-control parent of the test's own
// never touches the terminal's modes, so what it reports is exactly what the
// program left. Real bash, interactive with job control and as `bash -c`
// without, shows the program the way people meet it.

#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pseudo_terminal.h"

namespace {

// What the job-control parent tells the test.
struct job_event {
    enum kind_type : int { started = 1, stopped, ended, done, lost } kind;
    int wait_status;    // for stopped and ended
    pid_t job;
    termios modes;      // of the terminal at that moment
};

// What the test has the job-control parent do, each answered by a done event.
enum class job_order : char {
    resume = 'c',         // SIGCONT; whoever has the terminal keeps it
    foreground = 'f',     // the terminal to the job, then SIGCONT, as `fg` does
    background = 'b',     // the terminal to the parent, then SIGCONT, as `bg` does
    take_terminal = 't',  // the terminal to the parent, as a shell takes it back from a stopped job
};

// A minimal job-control shell in a forked helper: it leads the terminal's
// session, runs the program in a process group of its own, in the foreground
// or the background, and reports every stop and the end, with the terminal's
// modes at that moment. Unlike a real shell it never touches the modes, so
// what it reports is what the program left. Being the program's parent in the
// same session, it keeps the program's process group from being orphaned,
// where the kernel would discard the stop.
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
        for (const int fd : {events_, orders_})
            if (fd >= 0)
                close(fd);
    }
    job_control_parent(const job_control_parent&) = delete;
    job_control_parent& operator=(const job_control_parent&) = delete;

    void start(const pseudo_terminal& tty, const launch& how)
    {
        std::array<int, 2> events{};
        std::array<int, 2> orders{};
        if (pipe2(events.data(), O_CLOEXEC) != 0 || pipe2(orders.data(), O_CLOEXEC) != 0)
            throw std::runtime_error(failure("pipe2"));
        const exec_strings program(how.args, how.env);
        helper_ = fork();
        if (helper_ < 0)
            throw std::runtime_error(failure("fork"));
        if (helper_ == 0) {
            close(events[0]);
            close(orders[1]);
            act(tty.slave_name().c_str(), how, program, events[1], orders[0]);
        }
        close(events[1]);
        close(orders[0]);
        events_ = events[0];
        orders_ = orders[1];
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
        if (event.kind == job_event::ended)
            reaped_ = waitpid(helper_, nullptr, 0) == helper_;
        return event;
    }

    bool order(job_order what) const
    {
        const char code = static_cast<char>(what);
        return write(orders_, &code, 1) == 1;
    }

private:
    [[noreturn]] static void act(const char* tty_name, const launch& how, const exec_strings& program,
                                 int events, int orders)
    {
        pid_t job = -1;
        const auto report = [&](job_event::kind_type kind, int status, int tty) {
            job_event event{};
            event.kind = kind;
            event.wait_status = status;
            event.job = job;
            if (tcgetattr(tty, &event.modes) != 0)
                event.kind = job_event::lost;
            return write(events, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
        };
        const int tty = lead_session_on(tty_name);
        if (tty < 0)
            _exit(1);
        // As a shell does: it hands the terminal around from the background.
        (void)std::signal(SIGTTOU, SIG_IGN);
        job = fork();
        if (job == 0) {
            // Into its place before exec, so that the program never runs
            // anywhere else: its own group, in the foreground unless asked.
            (void)setpgid(0, 0);
            if (!how.background && tcsetpgrp(tty, getpid()) != 0)
                _exit(126);
            exec_on_terminal(tty, how, program);
        }
        if (job < 0)
            _exit(1);
        (void)setpgid(job, job);
        if (!report(job_event::started, 0, tty)) {
            kill(job, SIGKILL);
            _exit(1);
        }
        for (;;) {
            int status = 0;
            const pid_t changed = waitpid(job, &status, WUNTRACED | WNOHANG);
            if (changed < 0) {
                report(job_event::lost, 0, tty);
                _exit(1);
            }
            if (changed == job && !WIFSTOPPED(status)) {
                report(job_event::ended, status, tty);
                _exit(0);
            }
            if (changed == job && !report(job_event::stopped, status, tty)) {
                kill(job, SIGKILL);
                _exit(1);
            }

            pollfd readable{orders, POLLIN, 0};
            if (poll(&readable, 1, 5) != 1)
                continue;
            char code = 0;
            if (read(orders, &code, 1) != 1) {
                kill(job, SIGKILL);
                _exit(1);
            }
            switch (static_cast<job_order>(code)) {
            case job_order::foreground:
                (void)tcsetpgrp(tty, job);
                (void)kill(-job, SIGCONT);
                break;
            case job_order::background:
                (void)tcsetpgrp(tty, getpgrp());
                (void)kill(-job, SIGCONT);
                break;
            case job_order::take_terminal:
                (void)tcsetpgrp(tty, getpgrp());
                break;
            case job_order::resume:
                (void)kill(-job, SIGCONT);
                break;
            }
            report(job_event::done, 0, tty);
        }
    }

    pid_t helper_ = -1;
    bool reaped_ = false;
    int events_ = -1;
    int orders_ = -1;
};

// What /proc tells of a process: its state letter ('T' stopped, 'Z' ended
// but not yet reaped; '-' once it is gone) and, once it has ended, its wait
// status.
struct process_report {
    char state = '-';
    int wait_status = -1;
};

process_report report_on(pid_t pid)
{
    std::array<char, 1024> stat{};
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = read(fd, stat.data(), stat.size() - 1);
    close(fd);
    const char* field = n > 0 ? std::strrchr(stat.data(), ')') : nullptr;
    if (field == nullptr || field[1] != ' ')
        return {};
    process_report report;
    report.state = field[2];
    // Fields are counted from 1; the state is the 3rd and the exit code the
    // 52nd. `field` moves from the blank before one to the blank before the next.
    ++field;
    for (int number = 3; number < 52 && field != nullptr; ++number)
        field = std::strchr(field + 1, ' ');
    if (field != nullptr)
        report.wait_status = static_cast<int>(std::strtol(field + 1, nullptr, 10));
    return report;
}

std::string describe(const job_event& event)
{
    switch (event.kind) {
    case job_event::started:
        return "started";
    case job_event::stopped:
    case job_event::ended:
        return describe_status(event.wait_status);
    case job_event::done:
        return "order carried out";
    case job_event::lost:
        return "the job-control parent lost track";
    }
    return "unknown event";
}

// The program under the test's own job-control parent.
class JobControlFixture : public TerminalFixture {
protected:
    void start_job(const launch& how = {})
    {
        shell.start(tty, how);
        job_event started{};
        ASSERT_NO_FATAL_FAILURE(expect_event(job_event::started, started));
        ASSERT_GT(job, 0);
        ASSERT_TRUE(tty.wait_for(prompt)) << testing::PrintToString(tty.screen());
    }

    // Started in the foreground, until it hides input.
    void start_hiding_job()
    {
        ASSERT_NO_FATAL_FAILURE(start_job());
        ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
    }

    // The next event, which must be of the given kind.
    void expect_event(job_event::kind_type kind, job_event& event)
    {
        const std::optional<job_event> next = shell.next_event(tty);
        ASSERT_TRUE(next.has_value()) << "no report; screen " << testing::PrintToString(tty.screen());
        ASSERT_EQ(next->kind, kind) << describe(*next);
        event = *next;
        job = event.job;
    }

    // A stop by `signal`, with the terminal's modes as `expected` meanwhile.
    void expect_stop(int signal, const terminal_modes& expected)
    {
        job_event stop{};
        ASSERT_NO_FATAL_FAILURE(expect_event(job_event::stopped, stop));
        EXPECT_EQ(WSTOPSIG(stop.wait_status), signal) << describe(stop);
        EXPECT_EQ(modes_of(stop.modes), expected);
    }

    void give(job_order what)
    {
        ASSERT_TRUE(shell.order(what));
        job_event done{};
        ASSERT_NO_FATAL_FAILURE(expect_event(job_event::done, done));
    }

    void send(int signal) const
    {
        ASSERT_GT(job, 0);
        ASSERT_EQ(kill(job, signal), 0) << strsignal(signal);
    }

    // What `stty -ixon erase ^H` at the shell does while the program is stopped.
    terminal_modes change_modes()
    {
        termios changed = tty.attributes();
        changed.c_iflag ^= static_cast<tcflag_t>(IXON);
        changed.c_cc[VERASE] = 0x08;
        tty.set_attributes(changed);
        EXPECT_NE(modes_of(changed), before);
        return modes_of(changed);
    }

    // Once input is hidden over `underlying`, the password is typed; the run
    // must end with status 0 and leave `underlying` behind.
    void answer_and_expect(const terminal_modes& underlying)
    {
        ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(underlying));
        tty.type(password + "\r");
        job_event end{};
        ASSERT_NO_FATAL_FAILURE(expect_event(job_event::ended, end));
        EXPECT_EQ(exit_code(end.wait_status), 0) << describe(end);
        EXPECT_EQ(modes_of(end.modes), underlying);
        EXPECT_EQ(tty.modes(), underlying);
        EXPECT_TRUE(tty.wait_for("\r\nCorrect Password\r\n")) << testing::PrintToString(tty.screen());
    }

    // What a shell's `kill` does to a stopped job: the signal, then SIGCONT.
    // The job must die by the signal and leave the terminal with `left`.
    void end_as_kill_does(int signal, const terminal_modes& left)
    {
        ASSERT_NO_FATAL_FAILURE(send(signal));
        ASSERT_NO_FATAL_FAILURE(give(job_order::resume));
        ASSERT_NO_FATAL_FAILURE(expect_death_by(signal, left));
    }

    void expect_death_by(int signal, const terminal_modes& left)
    {
        job_event end{};
        ASSERT_NO_FATAL_FAILURE(expect_event(job_event::ended, end));
        EXPECT_TRUE(killed_by(end.wait_status, signal)) << describe(end);
        EXPECT_EQ(modes_of(end.modes), left);
        EXPECT_EQ(tty.modes(), left);
    }

    job_control_parent shell;
    pid_t job = -1;
};

// ---------------------------------------------------------------------------
// Stopped while hiding input: the terminal goes back as it was, changes made
// meanwhile are kept, and input is hidden again only back in the foreground.

struct stop_case {
    const char* name;
    std::string keys;    // typed, or
    int sent;            // sent with kill()
    int stop_signal;
    bool continued_in_background;
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class StoppedWhileHiding : public JobControlFixture, public testing::WithParamInterface<stop_case> {};

TEST_P(StoppedWhileHiding, GivesTheTerminalBackAndHidesAgainOnlyInTheForeground)
{
    const stop_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_hiding_job());
    // Part of the password, not shown and dropped at the stop. Given time to
    // reach the terminal before a signal from outside overtakes it.
    tty.type("Tr0");
    if (c.sent != 0) {
        EXPECT_TRUE(tty.stays_blank_for(quiet_spell)) << testing::PrintToString(tty.screen());
        ASSERT_NO_FATAL_FAILURE(send(c.sent));
    } else {
        tty.type(c.keys);
    }
    ASSERT_NO_FATAL_FAILURE(expect_stop(c.stop_signal, before));

    const terminal_modes changed = change_modes();
    if (c.continued_in_background) {
        // Its read stops it again, and it has left the terminal alone.
        ASSERT_NO_FATAL_FAILURE(give(job_order::background));
        ASSERT_NO_FATAL_FAILURE(expect_stop(SIGTTIN, changed));
    }
    ASSERT_NO_FATAL_FAILURE(give(job_order::foreground));
    ASSERT_NO_FATAL_FAILURE(answer_and_expect(changed));
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedWhileHiding,
    testing::Values(stop_case{"CtrlZ_Fg", "\x1a", 0, SIGTSTP, false},
                    stop_case{"CtrlZ_Bg_Fg", "\x1a", 0, SIGTSTP, true},
                    stop_case{"Sigttin_Fg", "", SIGTTIN, SIGTTIN, false},
                    stop_case{"Sigttin_Bg_Fg", "", SIGTTIN, SIGTTIN, true},
                    stop_case{"Sigttou_Fg", "", SIGTTOU, SIGTTOU, false},
                    stop_case{"Sigttou_Bg_Fg", "", SIGTTOU, SIGTTOU, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A stopped run sent SIGTERM or SIGHUP and then SIGCONT, as `kill %1` and
// timeout(1) do: it ends by that signal at once, whether the shell took the
// terminal back meanwhile or not, and leaves the terminal as it is.

struct end_while_stopped_case {
    const char* name;
    int signal;
    bool terminal_taken;
};

void PrintTo(const end_while_stopped_case& c, std::ostream* os) { *os << c.name; }

class EndWhileStopped : public JobControlFixture,
                        public testing::WithParamInterface<end_while_stopped_case> {};

TEST_P(EndWhileStopped, EndsByTheSignalLeavingTheModesAsTheyAre)
{
    const end_while_stopped_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_hiding_job());
    tty.type("\x1a");
    ASSERT_NO_FATAL_FAILURE(expect_stop(SIGTSTP, before));
    if (c.terminal_taken) {
        ASSERT_NO_FATAL_FAILURE(give(job_order::take_terminal));
    }
    const terminal_modes changed = change_modes();
    const std::string shown = tty.screen();

    ASSERT_NO_FATAL_FAILURE(end_as_kill_does(c.signal, changed));
    EXPECT_EQ(tty.screen(), shown);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWhileStopped,
                         testing::Values(end_while_stopped_case{"Sigterm", SIGTERM, false},
                                         end_while_stopped_case{"Sighup", SIGHUP, false},
                                         end_while_stopped_case{"Sigterm_TerminalTaken", SIGTERM, true},
                                         end_while_stopped_case{"Sighup_TerminalTaken", SIGHUP, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Started in the background, also with SIGTTOU ignored (where a change to the
// terminal's modes would go through silently): it hides nothing, its read
// stops it, and it hides input only once brought to the foreground.

struct background_case {
    const char* name;
    bool ttou_ignored;
    bool brought_to_foreground;    // else killed, as `kill %1` does
};

void PrintTo(const background_case& c, std::ostream* os) { *os << c.name; }

class StartedInBackground : public JobControlFixture, public testing::WithParamInterface<background_case> {};

TEST_P(StartedInBackground, LeavesTheTerminalAloneUntilInTheForeground)
{
    const background_case& c = GetParam();
    launch how;
    how.background = true;
    if (c.ttou_ignored)
        how.ignored = {SIGTTOU};
    ASSERT_NO_FATAL_FAILURE(start_job(how));
    ASSERT_NO_FATAL_FAILURE(expect_stop(SIGTTIN, before));
    EXPECT_EQ(tty.screen(), banner + prompt);

    if (c.brought_to_foreground) {
        ASSERT_NO_FATAL_FAILURE(give(job_order::foreground));
        ASSERT_NO_FATAL_FAILURE(answer_and_expect(before));
        EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\n");
    } else {
        ASSERT_NO_FATAL_FAILURE(end_as_kill_does(SIGTERM, before));
        EXPECT_EQ(tty.screen(), banner + prompt);
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, StartedInBackground,
                         testing::Values(background_case{"Killed", false, false},
                                         background_case{"BroughtToForeground", false, true},
                                         background_case{"TtouIgnored_Killed", true, false},
                                         background_case{"TtouIgnored_BroughtToForeground", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Stopped by SIGSTOP, which cannot be caught, while hiding input: the shell
// takes the terminal back and puts its own modes on it. Those are not the
// program's to change while it is not in the foreground; back in the
// foreground it hides input over them and, in the end, leaves them.

enum class after_taken { killed, foreground, background_then_foreground };

struct taken_case {
    const char* name;
    after_taken then;
};

void PrintTo(const taken_case& c, std::ostream* os) { *os << c.name; }

class TerminalTakenWhileHiding : public JobControlFixture, public testing::WithParamInterface<taken_case> {};

TEST_P(TerminalTakenWhileHiding, TouchesOnlyATerminalItHolds)
{
    const taken_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_hiding_job());
    ASSERT_NO_FATAL_FAILURE(send(SIGSTOP));
    ASSERT_NO_FATAL_FAILURE(expect_stop(SIGSTOP, hidden(before)));
    ASSERT_NO_FATAL_FAILURE(give(job_order::take_terminal));
    termios shells = tty.attributes();
    shells.c_lflag |= static_cast<tcflag_t>(ECHO);
    shells.c_lflag &= ~static_cast<tcflag_t>(ECHONL);
    shells.c_iflag ^= static_cast<tcflag_t>(IXON);
    tty.set_attributes(shells);
    const terminal_modes shell_modes = modes_of(shells);

    switch (c.then) {
    case after_taken::killed:
        ASSERT_NO_FATAL_FAILURE(end_as_kill_does(SIGTERM, shell_modes));
        break;
    case after_taken::background_then_foreground:
        ASSERT_NO_FATAL_FAILURE(give(job_order::background));
        ASSERT_NO_FATAL_FAILURE(expect_stop(SIGTTIN, shell_modes));
        [[fallthrough]];
    case after_taken::foreground:
        ASSERT_NO_FATAL_FAILURE(give(job_order::foreground));
        ASSERT_NO_FATAL_FAILURE(answer_and_expect(shell_modes));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Afterwards, TerminalTakenWhileHiding,
                         testing::Values(taken_case{"Killed", after_taken::killed},
                                         taken_case{"Foreground", after_taken::foreground},
                                         taken_case{"BackgroundThenForeground",
                                                    after_taken::background_then_foreground}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Under an interactive bash with job control, as a person uses it.

constexpr const char* bash = "/bin/bash";
const std::string shell_prompt = "@authcheck-shell@ ";
const std::string quoted_binary = "'" + std::string(authcheck_binary) + "'";

environment shell_environment()
{
    environment env = config_for(password);
    env.emplace_back("PS1", shell_prompt);
    env.emplace_back("HISTFILE", "");
    env.emplace_back("TERM", "dumb");
    env.emplace_back("PATH", "/usr/bin:/bin");
    return env;
}

// bash on the terminal, leading its session.
class BashFixture : public TerminalFixture {
protected:
    void SetUp() override
    {
        TerminalFixture::SetUp();
        if (access(bash, X_OK) != 0)
            GTEST_SKIP() << bash << " is not available";
    }

    void start_bash(const std::vector<std::string>& arguments)
    {
        launch how;
        how.args = {bash};
        how.args.insert(how.args.end(), arguments.begin(), arguments.end());
        how.env = shell_environment();
        program.start(tty, how);
    }
};

class UnderInteractiveBash : public BashFixture {
protected:
    void SetUp() override
    {
        BashFixture::SetUp();
        if (IsSkipped())
            return;
        // No line editing: what shows of a typed command is the terminal's own echo.
        start_bash({"--norc", "--noprofile", "--noediting", "-i"});
        ASSERT_TRUE(tty.wait_for(shell_prompt)) << testing::PrintToString(tty.screen());
        // Jobs that stop or end are told at once rather than at the next prompt.
        ASSERT_NO_FATAL_FAILURE(enter("set -b; echo ready", "ready\r\n"));
        before = tty.modes();
    }

    // Types a command line; waits for it to be echoed and `shown` to follow
    // (news of jobs may come in between).
    void enter(const std::string& line, const std::string& shown)
    {
        from = tty.screen().size();
        tty.type(line + "\r");
        ASSERT_TRUE(tty.wait_for(line + "\r\n", from)) << testing::PrintToString(tty.screen());
        const std::size_t echoed = tty.screen().find(line + "\r\n", from) + line.size() + 2;
        ASSERT_TRUE(tty.wait_for(shown, echoed)) << testing::PrintToString(tty.screen());
    }

    // Waits for `text` after what was shown when the last command was entered.
    void wait_for(const std::string& text)
    {
        ASSERT_TRUE(tty.wait_for(text, from)) << testing::PrintToString(tty.screen());
    }

    // Waits for bash to tell that its job stopped or ended (`news`), and
    // for the terminal to have `expected` then. A job in the background must
    // leave them alone all the while.
    void wait_for_job(const std::string& news, const terminal_modes& expected, bool in_background = false)
    {
        bool other_modes_seen = false;
        const bool told = tty.read_until(
            [&] {
                other_modes_seen = other_modes_seen || tty.modes() != expected;
                return tty.screen().find(news, from) != std::string::npos;
            },
            -1, 5);
        ASSERT_TRUE(told) << testing::PrintToString(tty.screen());
        if (in_background) {
            EXPECT_FALSE(other_modes_seen) << "the modes were changed while the job did not hold the terminal";
        }
        EXPECT_EQ(tty.modes(), expected);
        from = tty.screen().find(news, from) + news.size();
    }

    // Ctrl-Z once the program hides input; bash tells of the stop, with its
    // own modes back on the terminal.
    void suspend_with_ctrl_z()
    {
        ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
        tty.type("\x1a");
        ASSERT_NO_FATAL_FAILURE(wait_for_job("Stopped", before));
    }

    // The process id of job 1, as `jobs -p` gives it.
    void job_pid(pid_t& pid)
    {
        const std::string told = "job-pid=";
        ASSERT_NO_FATAL_FAILURE(enter("echo " + told + "$(jobs -p %1).", ""));
        // What the shell prints, not the command line that asked for it.
        std::size_t at = std::string::npos;
        const auto printed = [&] {
            for (at = tty.screen().find(told, from); at != std::string::npos;
                 at = tty.screen().find(told, at + 1))
                if (std::isdigit(static_cast<unsigned char>(tty.screen()[at + told.size()])) != 0 &&
                    tty.screen().find('.', at) != std::string::npos)
                    return true;
            return false;
        };
        ASSERT_TRUE(tty.read_until(printed)) << testing::PrintToString(tty.screen());
        pid = static_cast<pid_t>(std::strtol(tty.screen().c_str() + at + told.size(), nullptr, 10));
        ASSERT_GT(pid, 0) << testing::PrintToString(tty.screen().substr(from));
    }

    void hide_and_answer(const terminal_modes& underlying)
    {
        ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(underlying));
        tty.type(password + "\r");
        wait_for("\r\nCorrect Password\r\n" + shell_prompt);
        ASSERT_NO_FATAL_FAILURE(enter("echo status=$?", "status=0\r\n" + shell_prompt));
        EXPECT_EQ(tty.modes(), underlying);
    }

    void leave()
    {
        tty.type("exit\r");
        ASSERT_TRUE(program.wait_for_end(tty)) << testing::PrintToString(tty.screen());
        EXPECT_EQ(exit_code(program.status()), 0) << program.how_it_ended();
    }

    std::size_t from = 0;
};

// `kill %1` and `kill -HUP %1` on a job stopped at the terminal, after Ctrl-Z
// or by its own read in the background: the shell sends the signal and
// SIGCONT, and the job ends by that signal, which the shell names.
struct bash_kill_case {
    const char* name;
    std::string command;
    bool ctrl_z;    // else started in the background
    std::string kill;
    int signal;
    std::string told;    // how bash names the signal
};

void PrintTo(const bash_kill_case& c, std::ostream* os) { *os << c.name; }

class BashKillsTheJob : public UnderInteractiveBash, public testing::WithParamInterface<bash_kill_case> {};

TEST_P(BashKillsTheJob, EndsByTheSignalWithTheModesAsTheyWere)
{
    const bash_kill_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(c.command, ""));
    wait_for(banner + prompt);
    if (c.ctrl_z) {
        ASSERT_NO_FATAL_FAILURE(suspend_with_ctrl_z());
    } else {
        ASSERT_NO_FATAL_FAILURE(wait_for_job("Stopped", before, true));
    }

    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(job_pid(pid));
    ASSERT_NO_FATAL_FAILURE(enter(c.kill, ""));
    const std::size_t killed_at = from;
    process_report ended;
    ASSERT_TRUE(tty.read_until(
        [&] {
            ended = report_on(pid);
            return ended.state == 'Z' || ended.state == '-';
        },
        -1, 5))
        << "the job did not end: state " << ended.state << "; " << testing::PrintToString(tty.screen());
    EXPECT_EQ(tty.modes(), before);

    if (ended.state == 'Z') {
        // bash 5.2 at times leaves a job that was continued and then ended
        // unreaped, still "Stopped" in its table; the kernel tells how it ended.
        EXPECT_TRUE(killed_by(ended.wait_status, c.signal)) << describe_status(ended.wait_status);
    } else {
        // Reaped: bash tells of the end at once or, at the latest, when asked.
        ASSERT_NO_FATAL_FAILURE(enter("jobs; echo listed", "listed\r\n"));
        const std::string told = tty.screen().substr(killed_at);
        EXPECT_NE(told.find("[1]+  " + c.told), std::string::npos) << testing::PrintToString(told);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, BashKillsTheJob,
    testing::Values(bash_kill_case{"Background_Kill", quoted_binary + " &", false, "kill %1", SIGTERM,
                                   "Terminated"},
                    bash_kill_case{"BackgroundTtouIgnored_KillHup",
                                   "(trap '' TTOU; exec " + quoted_binary + ") &", false, "kill -HUP %1",
                                   SIGHUP, "Hangup"},
                    bash_kill_case{"CtrlZ_Kill", quoted_binary, true, "kill %1", SIGTERM, "Terminated"},
                    bash_kill_case{"CtrlZ_KillHup", quoted_binary, true, "kill -HUP %1", SIGHUP, "Hangup"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Started in the background, also with SIGTTOU ignored: the terminal is left
// alone until `fg`, then the password is hidden as usual.
struct bash_background_case {
    const char* name;
    std::string command;
};

void PrintTo(const bash_background_case& c, std::ostream* os) { *os << c.name; }

class BashBackgroundJob : public UnderInteractiveBash,
                          public testing::WithParamInterface<bash_background_case> {};

TEST_P(BashBackgroundJob, HidesInputOnlyOnceBroughtToTheForeground)
{
    const bash_background_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(c.command, ""));
    wait_for(banner + prompt);
    ASSERT_NO_FATAL_FAILURE(wait_for_job("Stopped", before, true));
    ASSERT_NO_FATAL_FAILURE(enter("fg", ""));
    ASSERT_NO_FATAL_FAILURE(hide_and_answer(before));
    ASSERT_NO_FATAL_FAILURE(leave());
}

INSTANTIATE_TEST_SUITE_P(Starts, BashBackgroundJob,
                         testing::Values(bash_background_case{"Plain", quoted_binary + " &"},
                                         bash_background_case{"TtouIgnored", "(trap '' TTOU; exec " +
                                                                                 quoted_binary + ") &"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The way a person does it: Ctrl-Z, a command at the shell, fg, the password.
TEST_F(UnderInteractiveBash, CtrlZThenFg)
{
    ASSERT_NO_FATAL_FAILURE(enter(quoted_binary, banner + prompt));
    ASSERT_NO_FATAL_FAILURE(suspend_with_ctrl_z());
    wait_for(shell_prompt);

    // The shell has its echo back while the program is stopped.
    ASSERT_NO_FATAL_FAILURE(enter("echo shown-$((6*7))", "shown-42\r\n" + shell_prompt));

    ASSERT_NO_FATAL_FAILURE(enter("fg", quoted_binary + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(hide_and_answer(before));
    ASSERT_NO_FATAL_FAILURE(leave());
}

// Ctrl-Z, bg (the job's read stops it again), a change with stty at the
// shell, fg: the change holds while input is hidden and after the run.
TEST_F(UnderInteractiveBash, CtrlZBgSttyFgKeepsTheChange)
{
    ASSERT_NO_FATAL_FAILURE(enter(quoted_binary, banner + prompt));
    ASSERT_NO_FATAL_FAILURE(suspend_with_ctrl_z());
    ASSERT_NO_FATAL_FAILURE(enter("bg", ""));
    ASSERT_NO_FATAL_FAILURE(wait_for_job("Stopped", before, true));

    ASSERT_NO_FATAL_FAILURE(enter("stty -ixon; echo changed", "changed\r\n"));
    terminal_modes changed = before;
    changed.input &= ~static_cast<tcflag_t>(IXON);
    ASSERT_EQ(tty.modes(), changed);

    ASSERT_NO_FATAL_FAILURE(enter("fg", ""));
    ASSERT_NO_FATAL_FAILURE(hide_and_answer(changed));
    ASSERT_NO_FATAL_FAILURE(leave());
}

// timeout(1) at an interactive prompt: the shell gives the terminal to
// timeout's process group, so the program holds it and hides input until
// SIGTERM ends it.
TEST_F(UnderInteractiveBash, TimeoutEndsAHidingRun)
{
    ASSERT_NO_FATAL_FAILURE(enter("timeout 2 " + quoted_binary + "; echo status=$?", banner + prompt));
    ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
    tty.type("Tr0");
    wait_for("status=124\r\n" + shell_prompt);
    EXPECT_EQ(tty.modes(), before);
    ASSERT_NO_FATAL_FAILURE(leave());
}

// ---------------------------------------------------------------------------
// Under `bash -c`, with no job control, as a script at a terminal runs it.
// timeout(1) runs the program in a process group of its own, in the
// background, unless told --foreground; either way the script goes on when
// the time is up.

struct script_case {
    const char* name;
    std::string timeout_options;
    bool holds_terminal;
    int status;
};

void PrintTo(const script_case& c, std::ostream* os) { *os << c.name; }

// `bash -c script` on the terminal, until the program in it asks for the password.
class BashScriptFixture : public BashFixture {
protected:
    void start_script(const std::string& script)
    {
        start_bash({"-c", script});
        ASSERT_TRUE(tty.wait_for(banner + prompt)) << testing::PrintToString(tty.screen());
    }
};

class UnderBashScript : public BashScriptFixture, public testing::WithParamInterface<script_case> {};

TEST_P(UnderBashScript, TimeoutEndsTheRunAndTheScriptGoesOn)
{
    const script_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start_script("timeout " + c.timeout_options + " 2 " + quoted_binary + "; echo status=$?"));

    if (c.holds_terminal) {
        ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
        tty.type("Tr0");
    }
    // In the background the program must leave the terminal alone.
    bool other_modes_seen = false;
    const bool ended = tty.read_until(
        [&] {
            other_modes_seen = other_modes_seen || tty.modes() != before;
            return !program.running();
        },
        -1, 5);
    ASSERT_TRUE(ended) << testing::PrintToString(tty.screen());
    if (!c.holds_terminal) {
        EXPECT_FALSE(other_modes_seen) << "the modes changed while the program was in the background";
    }
    EXPECT_EQ(exit_code(program.status()), 0) << program.how_it_ended();
    EXPECT_EQ(tty.screen(), banner + prompt + "status=" + std::to_string(c.status) + "\r\n");
    EXPECT_EQ(tty.modes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, UnderBashScript,
    testing::Values(script_case{"Background", "", false, 124},
                    script_case{"Background_Sighup", "--preserve-status -s HUP", false, 128 + SIGHUP},
                    script_case{"Foreground", "--foreground", true, 124},
                    script_case{"Foreground_Sigusr1", "--foreground --preserve-status -s USR1", true,
                                128 + SIGUSR1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Without job control nobody could continue a stopped run: the kernel
// ignores Ctrl-Z in a process group that no shell of the session watches, and
// the program must come out of it still hiding input.
using UnderBashScriptAlone = BashScriptFixture;

TEST_F(UnderBashScriptAlone, CtrlZChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_script(quoted_binary + "; echo status=$?"));
    ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));

    tty.type("Tr0\x1a");
    EXPECT_TRUE(tty.stays_blank_for(quiet_spell)) << testing::PrintToString(tty.screen());
    ASSERT_NO_FATAL_FAILURE(wait_until_hidden_over(before));
    tty.type(password + "\r");
    ASSERT_TRUE(program.wait_for_end(tty)) << testing::PrintToString(tty.screen());
    EXPECT_EQ(exit_code(program.status()), 0) << program.how_it_ended();
    EXPECT_EQ(tty.screen(), banner + prompt + "\r\nCorrect Password\r\nstatus=0\r\n");
    EXPECT_EQ(tty.modes(), before);
}

} // namespace
