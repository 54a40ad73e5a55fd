#pragma once

// While a password is read from a terminal on standard input, the terminal
// does not echo what is typed; only the line end is shown, so that output
// after the password starts on a line of its own.
//
// begin_hidden_input() does nothing and returns false when standard input is
// not a terminal: then neither the terminal nor any signal disposition is
// touched. Otherwise it turns echo off and returns true, and the caller calls
// end_hidden_input() once the read is over.
//
// Until then the terminal's modes are put back before the process is ended
// by SIGINT, SIGQUIT, SIGTERM or SIGHUP (it then dies by that same signal) and
// before it stops on SIGTSTP; echo goes off again when it is continued.
[[nodiscard]] bool begin_hidden_input();
void end_hidden_input();
