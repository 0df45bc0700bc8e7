// The signals that end a log, caught as a mark.
#include "log/stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace logger {

namespace {

volatile std::sig_atomic_t received = 0;

void on_stop_signal(int number) {
  if (received == 0) received = number;
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

int stop_signal() { return received; }

}  // namespace logger
