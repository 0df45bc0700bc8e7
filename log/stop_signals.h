// The signals that ask a log to end: Ctrl-C (SIGINT), SIGTERM and the terminal hanging up
// (SIGHUP). Each only marks the log as to end, so that every output is completed and the
// terminal put back; the program then exits as the shell reports a program that signal
// ended, 128 + its number (130, 143, 129).
#pragma once

namespace logger {

// From now on SIGINT, SIGTERM and SIGHUP only mark the log as to end. A blocking wait (poll,
// a pause between attempts to reopen a port) is cut short by them.
void catch_stop_signals();

// The first of them received since, 0 if none.
int stop_signal();

// The exit status for a log ended by `signal_number`: 128 + the number.
constexpr int exit_status_for_signal(int signal_number) { return 128 + signal_number; }

}  // namespace logger
