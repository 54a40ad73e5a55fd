#pragma once

// While a password is read from a terminal on standard input, the terminal
// does not echo what is typed; only the line end is shown, so that output
// after the password starts on a line of its own.
//
// The program touches the terminal only while its process group is the
// terminal's foreground process group, and puts back only modes that it set
// itself. Run in the background it hides nothing; its read stops it, as it
// stops any program, and once it is brought to the foreground input is hidden
// and the read goes on.
//
// begin_hidden_input() does nothing when standard input is not a terminal:
// then neither the terminal nor any signal disposition is touched. Otherwise
// it hides input if the program holds the terminal and, until
// end_hidden_input(), takes care of the terminal through the signals that
// stop or end a process:
//  - SIGTSTP, SIGTTIN, SIGTTOU: the terminal goes back as it was, the process
//    stops, and once continued in the foreground input is hidden again over
//    the terminal's modes of that moment (so stty changes made meanwhile are
//    kept). Continued in the background, it leaves the terminal alone.
//  - SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
//    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF: the terminal goes back as it was
//    and the process then ends by that same signal.
//  - SIGCONT: after a stop that could not be caught (SIGSTOP), input is
//    hidden again the same way.
// Signals that were ignored when the program started stay ignored.
void begin_hidden_input();

// Puts the terminal back as it was found, if the program still holds it, and
// the signal dispositions as they were. Does nothing after a
// begin_hidden_input() that did nothing.
void end_hidden_input();
