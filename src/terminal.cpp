#include "terminal.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

struct guarded_signal {
    int number;
    bool installed;
    struct sigaction previous;
};

// Set before the handlers are installed; from then on only the SIGTSTP
// handler changes them, with every guarded signal blocked.
struct termios saved_modes;
struct termios hidden_modes;

std::array<guarded_signal, 5> guarded_signals{{
    {SIGINT, false, {}},
    {SIGQUIT, false, {}},
    {SIGTERM, false, {}},
    {SIGHUP, false, {}},
    {SIGTSTP, false, {}},
}};

// Whatever was typed while echo was off is dropped rather than handed,
// unseen, to whoever reads the terminal next.
void restore_modes()
{
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_modes);
}

// Echo off, but the line end still shown, so that what the program writes
// next starts on a line of its own.
void derive_hidden_modes()
{
    hidden_modes = saved_modes;
    hidden_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden_modes.c_lflag |= ECHONL;
}

void set_disposition(int number, void (*handler)(int));

extern "C" void on_guarded_signal(int number)
{
    const int saved_errno = errno;
    restore_modes();
    set_disposition(number, SIG_DFL);
    (void)raise(number);    // stays pending: a signal is blocked in its own handler

    if (number == SIGTSTP) {
        // Stop now, with the terminal as we found it; carry on hiding input
        // once continued.
        sigset_t stop;
        (void)sigemptyset(&stop);
        (void)sigaddset(&stop, SIGTSTP);
        (void)sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        (void)sigprocmask(SIG_BLOCK, &stop, nullptr);
        set_disposition(SIGTSTP, on_guarded_signal);
        // Whatever was set (with stty, say) while we were stopped is what
        // the terminal goes back to in the end.
        if (tcgetattr(STDIN_FILENO, &saved_modes) == 0)
            derive_hidden_modes();
        (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden_modes);
    }
    // Any other signal is delivered again, now with its default action, as
    // soon as this handler returns.
    errno = saved_errno;
}

sigset_t guarded_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const guarded_signal& guarded : guarded_signals)
        (void)sigaddset(&set, guarded.number);
    return set;
}

void set_disposition(int number, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;    // the password read carries on after a stop
    action.sa_mask = guarded_set();
    (void)sigaction(number, &action, nullptr);
}

} // namespace

bool begin_hidden_input()
{
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_modes) != 0)
        return false;
    derive_hidden_modes();

    for (guarded_signal& guarded : guarded_signals) {
        // A signal the process was started to ignore stays ignored.
        guarded.installed = sigaction(guarded.number, nullptr, &guarded.previous) == 0 &&
                            guarded.previous.sa_handler != SIG_IGN;
        if (guarded.installed)
            set_disposition(guarded.number, on_guarded_signal);
    }

    // Keys typed before the prompt were shown on the screen: they are
    // dropped, not taken as part of the password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden_modes) != 0) {
        end_hidden_input();
        return false;
    }
    return true;
}

void end_hidden_input()
{
    // A stop after the modes are back but before its handler is gone would
    // hide input again when continued, and leave it hidden after the program
    // has ended: the signals wait until the old dispositions are back.
    const sigset_t blocked = guarded_set();
    sigset_t previous_mask;
    (void)sigprocmask(SIG_BLOCK, &blocked, &previous_mask);

    restore_modes();
    for (guarded_signal& guarded : guarded_signals) {
        if (guarded.installed)
            (void)sigaction(guarded.number, &guarded.previous, nullptr);
        guarded.installed = false;
    }
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}
