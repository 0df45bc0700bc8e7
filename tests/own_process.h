// A program the test starts in a process group of its own, with every wait on it bounded and
// the whole group ended on every way out of the test (and with the test, if the test dies).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class OwnProcess {
 public:
  // Standard input empty, standard output and error to the files, in the folder `cwd`.
  OwnProcess(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
             const std::string& cwd = "") {
    // Opened (and emptied) before the program runs: what the test reads of them is its.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0 && err >= 0) pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    for (const int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }
  ~OwnProcess() {
    if (pid_ <= 0) return;
    if (!status_) {
      // A chance to clean up (a debugger takes its program down with it), then no more.
      kill(-pid_, SIGTERM);
      if (!wait_for(std::chrono::seconds(5))) kill(-pid_, SIGKILL);
      if (!status_) waitpid(pid_, nullptr, 0);
    }
    kill(-pid_, SIGKILL);  // whatever of the group outlived its leader (the id is not reused while it lives)
  }
  OwnProcess(const OwnProcess&) = delete;
  OwnProcess& operator=(const OwnProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { kill(pid_, number); }
  // The exit status (128 + the signal's number if a signal ended it) once it has ended, or
  // nothing if it is still running after `bound`.
  std::optional<int> wait_for(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return status_ = 127;  // it never started
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else if (std::chrono::steady_clock::now() >= until)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits for `done` to hold, looking every 5 ms, for `bound` at most; whether it held.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
