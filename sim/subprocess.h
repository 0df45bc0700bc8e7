// Running another program to the end and collecting what it printed: how the tests drive
// voltmon-sim, sigrok-cli and serial clients.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

namespace sim {

struct ProcessResult {
  int status = -1;  // exit status; 128 + signal number if a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched on PATH) with the arguments, standard input empty, in the folder
// `cwd` (empty: this one).
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd = "");

// A program running alongside: started with its standard output and error going to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path);
  ~Process();  // waits for it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void signal(int number);
  // Waits for the end; the exit status, or 128 + the signal number.
  int wait();

 private:
  int pid_ = -1;
  int status_ = -1;
};

struct TerminalRun {
  int status = -1;       // exit status; 128 + signal number if a signal ended it
  std::string output;    // all the terminal received
  termios settings = {};  // the terminal's line settings while the program ran
};

// Runs argv[0] (searched on PATH) on a new pseudo-terminal of `columns` x `rows` as its
// controlling terminal and standard input, output and error. Once the terminal has shown
// `wait_for`, sends the program `signal_number`; without a core file. Returns once the program
// has ended and closed the terminal; one still running after 60 s (it hung) is killed. The
// terminal is an xterm-256color (TERM), without NO_COLOR or COLORTERM.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, unsigned short columns, unsigned short rows,
                            const std::string& wait_for, int signal_number);

}  // namespace sim
