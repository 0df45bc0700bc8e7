// Child processes with their output caught in temporary files.
#include "sim/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

int temporary(std::string& path) {
  const char* dir = std::getenv("TMPDIR");
  path = std::string(dir && *dir ? dir : "/tmp") + "/voltmon-process.XXXXXX";
  return mkstemp(&path[0]);
}

std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return text;
}

int spawn(const std::vector<std::string>& argv, int out, int err, const std::string& cwd = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard input: an empty pipe, so a child that reads it sees the end at once.
    int empty[2];
    if (pipe(empty) == 0) {
      close(empty[1]);
      dup2(empty[0], 0);
    }
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(err);
  return pid;
}

int reap(int pid) {
  int status = 0;
  if (pid <= 0) return -1;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    // A signal caught meanwhile (Ctrl-C in the program waiting): the child is still ours to reap.
  }
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd) {
  ProcessResult result;
  std::string out_path, err_path;
  const int out = temporary(out_path);
  const int err = temporary(err_path);
  result.status = reap(spawn(argv, out, err, cwd));
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
  return result;
}

Process::Process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path) {
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_ = spawn(argv, out, err);
}

Process::~Process() { wait(); }

void Process::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

int Process::wait() {
  if (pid_ > 0) {
    status_ = reap(pid_);
    pid_ = -1;
  }
  return status_;
}

TerminalRun run_on_terminal(const std::vector<std::string>& argv, unsigned short columns, unsigned short rows,
                            const std::string& wait_for, int signal_number) {
  TerminalRun run;
  winsize size = {};
  size.ws_col = columns;
  size.ws_row = rows;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    const rlimit no_core = {0, 0};  // SIGQUIT and the like would leave a core file
    setrlimit(RLIMIT_CORE, &no_core);
    // The terminal is an xterm with 256 colours, whatever the caller's own terminal is; a run
    // that wants another says so with `env TERM=... NO_COLOR=...`.
    setenv("TERM", "xterm-256color", 1);
    unsetenv("NO_COLOR");
    unsetenv("COLORTERM");
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return run;
  // The end of the program's terminal ends the loop; the bound only ends a program that hangs
  // (one that never shows `wait_for`, or that outlives the signal), however busy the machine.
  const auto hung = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool signalled = false, closed = false;
  while (!closed && std::chrono::steady_clock::now() < hung) {
    if (!signalled && run.output.find(wait_for) != std::string::npos) {
      tcgetattr(master, &run.settings);
      kill(pid, signal_number);
      signalled = true;
    }
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) {
      closed = true;  // the program has ended and the terminal is closed
      continue;
    }
    run.output.append(buffer, static_cast<size_t>(n));
  }
  // The terminal still open at the bound: the program hung. Killed, so that the caller fails
  // instead of waiting for ever.
  if (!closed) kill(-pid, SIGKILL);  // its session and process group, as forkpty made them
  run.status = reap(pid);
  close(master);
  return run;
}

}  // namespace sim
