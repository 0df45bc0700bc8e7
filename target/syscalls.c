// The few system calls the C and C++ runtime libraries need on bare metal: heap growth, and
// an exit that ends the emulation (abort, an uncaught exception). The rest come from newlib's
// nosys stubs.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "semihost.h"

extern char __heap_start[], __heap_end[];

void* _sbrk(ptrdiff_t increment) {
  static char* brk = __heap_start;
  if (increment > __heap_end - brk || increment < __heap_start - brk) {
    errno = ENOMEM;
    return (void*)-1;
  }
  char* previous = brk;
  brk += increment;
  return previous;
}

__attribute__((noreturn)) void _exit(int status) { semihost_exit(status); }

int _kill(int pid, int sig) {
  (void)pid;
  semihost_message("voltmon-m33: abnormal termination\n");
  semihost_exit(128 + sig);
}

int _getpid(void) { return 1; }

// Normally from crtbegin.o: identifies this program to __cxa_atexit.
void* __dso_handle = &__dso_handle;
