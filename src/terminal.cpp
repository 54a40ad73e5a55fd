#include "terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace {

enum class on_signal { stop, end, resume };

struct guarded_signal {
    int number;
    on_signal role;
    bool installed;
    struct sigaction previous;
};

// The signals that stop a process or end it by default and that people,
// shells and supervisors send. Faults such as SIGSEGV are left alone: a
// process that hits one is in no state to tidy up.
auto guarded_signals = std::to_array<guarded_signal>({
    {SIGTSTP, on_signal::stop, false, {}},
    {SIGTTIN, on_signal::stop, false, {}},
    {SIGTTOU, on_signal::stop, false, {}},
    {SIGALRM, on_signal::end, false, {}},
    {SIGHUP, on_signal::end, false, {}},
    {SIGINT, on_signal::end, false, {}},
    {SIGPIPE, on_signal::end, false, {}},
    {SIGQUIT, on_signal::end, false, {}},
    {SIGTERM, on_signal::end, false, {}},
    {SIGUSR1, on_signal::end, false, {}},
    {SIGUSR2, on_signal::end, false, {}},
    {SIGXCPU, on_signal::end, false, {}},
    {SIGXFSZ, on_signal::end, false, {}},
    {SIGVTALRM, on_signal::end, false, {}},
    {SIGPROF, on_signal::end, false, {}},
    {SIGCONT, on_signal::resume, false, {}},
});

// Changed only with every guarded signal blocked: in the handlers, which
// block them all, and in begin_hidden_input() and end_hidden_input().
struct termios saved_modes;     // what the terminal goes back to
struct termios hidden_modes;    // what the program set
// The terminal has hidden_modes because the program set them, and saved_modes
// are still to be put back.
volatile sig_atomic_t holding_terminal = 0;
bool guarding = false;

// Whether the terminal is the program's to change. In the background a
// change would stop the process with SIGTTOU or, with SIGTTOU blocked or
// ignored, silently alter the terminal of whoever is in the foreground.
bool in_foreground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground == getpgrp();
}

bool same_modes(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Echo off over the terminal's modes as they are now, the line end still
// shown so that what the program writes next starts on a line of its own.
// Keys typed before are dropped: they were shown on the screen, so they are
// not to become part of the password unseen.
void hide_if_foreground()
{
    if (!in_foreground())
        return;
    struct termios current{};
    if (tcgetattr(STDIN_FILENO, &current) != 0)
        return;
    if (holding_terminal != 0 && same_modes(current, hidden_modes))
        return;    // still as the program left it

    // Whatever else is there now (set with stty while the program was
    // stopped, say) is what the terminal goes back to in the end.
    saved_modes = current;
    hidden_modes = current;
    hidden_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden_modes.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden_modes) == 0)
        holding_terminal = 1;
}

// Whatever was typed while echo was off is dropped rather than handed,
// unseen, to whoever reads the terminal next. In the background the terminal
// belongs to someone else, who has set it up as they want it.
void give_back_if_held()
{
    if (holding_terminal != 0 && in_foreground() &&
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_modes) == 0)
        holding_terminal = 0;
}

sigset_t guarded_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const guarded_signal& guarded : guarded_signals)
        (void)sigaddset(&set, guarded.number);
    return set;
}

// A shell's `kill %1` and timeout(1) send SIGTERM or SIGHUP to a stopped
// process and then SIGCONT: it is about to end, so input is not hidden again
// in between.
bool end_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    return std::any_of(guarded_signals.begin(), guarded_signals.end(), [&](const guarded_signal& guarded) {
        return guarded.role == on_signal::end && guarded.installed && sigismember(&pending, guarded.number) == 1;
    });
}

void set_disposition(int number, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;    // the password read carries on after a stop
    action.sa_mask = guarded_set();
    (void)sigaction(number, &action, nullptr);
}

extern "C" void on_stop_signal(int number)
{
    const int saved_errno = errno;
    give_back_if_held();

    // Stop by the signal's default action, here and now: it is blocked while
    // this handler runs, so it stays pending until unblocked.
    set_disposition(number, SIG_DFL);
    (void)raise(number);
    sigset_t stop;
    (void)sigemptyset(&stop);
    (void)sigaddset(&stop, number);
    (void)sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    (void)sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_disposition(number, on_stop_signal);

    // Continued. In the background the read stops the process again with
    // SIGTTIN until it is brought to the foreground.
    if (!end_pending())
        hide_if_foreground();
    errno = saved_errno;
}

extern "C" void on_end_signal(int number)
{
    const int saved_errno = errno;
    give_back_if_held();
    set_disposition(number, SIG_DFL);
    // Blocked while this handler runs; delivered again, now with its default
    // action, as soon as it returns.
    (void)raise(number);
    errno = saved_errno;
}

// The stops the program can catch are handled above; this one follows a
// SIGSTOP, during which a shell may have taken the terminal and set it up.
extern "C" void on_resume_signal(int /*number*/)
{
    const int saved_errno = errno;
    if (!end_pending())
        hide_if_foreground();
    errno = saved_errno;
}

void (*handler_for(on_signal role))(int)
{
    switch (role) {
    case on_signal::stop:
        return on_stop_signal;
    case on_signal::end:
        return on_end_signal;
    case on_signal::resume:
        return on_resume_signal;
    }
    return SIG_DFL;
}

} // namespace

void begin_hidden_input()
{
    if (isatty(STDIN_FILENO) == 0)
        return;

    // No handler may run before the handlers and the modes are all in place.
    const sigset_t blocked = guarded_set();
    sigset_t previous_mask;
    (void)sigprocmask(SIG_BLOCK, &blocked, &previous_mask);
    for (guarded_signal& guarded : guarded_signals) {
        // A signal the process was started to ignore stays ignored.
        guarded.installed = sigaction(guarded.number, nullptr, &guarded.previous) == 0 &&
                            guarded.previous.sa_handler != SIG_IGN;
        if (guarded.installed)
            set_disposition(guarded.number, handler_for(guarded.role));
    }
    guarding = true;
    hide_if_foreground();
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

void end_hidden_input()
{
    if (!guarding)
        return;
    // A stop after the modes are back but before its handler is gone would
    // hide input again when continued, and leave it hidden after the program
    // has ended: the signals wait until the old dispositions are back.
    const sigset_t blocked = guarded_set();
    sigset_t previous_mask;
    (void)sigprocmask(SIG_BLOCK, &blocked, &previous_mask);

    give_back_if_held();
    for (guarded_signal& guarded : guarded_signals) {
        if (guarded.installed)
            (void)sigaction(guarded.number, &guarded.previous, nullptr);
        guarded.installed = false;
    }
    guarding = false;
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}
