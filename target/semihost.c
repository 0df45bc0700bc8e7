// Semihosting calls: operation number in r0, a pointer to the argument block in r1, the result
// back in r0.
#include "semihost.h"

#include <stdint.h>
#include <string.h>

enum {
  kOpen = 0x01,
  kClose = 0x02,
  kWrite0 = 0x04,
  kWrite = 0x05,
  kRead = 0x06,
  kGetCmdline = 0x15,
  kExitExtended = 0x20,
};

static uintptr_t call(uintptr_t op, const void* args) {
  register uintptr_t r0 __asm__("r0") = op;
  register const void* r1 __asm__("r1") = args;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

int semihost_command_line(char* buffer, size_t size) {
  uintptr_t block[2] = {(uintptr_t)buffer, size};
  if (size == 0) return -1;
  if (call(kGetCmdline, block) != 0) return -1;
  buffer[block[1] < size ? block[1] : size - 1] = '\0';
  return 0;
}

int semihost_open(const char* path, const char* mode) {
  // The mode numbers of the semihosting interface, in the order of the fopen modes.
  static const char* const kModes[] = {"r", "rb", "r+", "r+b", "w", "wb", "w+", "w+b", "a", "ab", "a+", "a+b"};
  uintptr_t number = 0;
  while (number < sizeof(kModes) / sizeof(kModes[0]) && strcmp(kModes[number], mode) != 0) ++number;
  if (number == sizeof(kModes) / sizeof(kModes[0])) return -1;
  uintptr_t block[3] = {(uintptr_t)path, number, strlen(path)};
  return (int)call(kOpen, block);
}

size_t semihost_write(int handle, const void* data, size_t length) {
  uintptr_t block[3] = {(uintptr_t)handle, (uintptr_t)data, length};
  return call(kWrite, block);
}

size_t semihost_read(int handle, void* data, size_t length) {
  uintptr_t block[3] = {(uintptr_t)handle, (uintptr_t)data, length};
  return length - call(kRead, block);
}

int semihost_close(int handle) {
  uintptr_t block[1] = {(uintptr_t)handle};
  return (int)call(kClose, block);
}

void semihost_message(const char* text) { call(kWrite0, text); }

void semihost_exit(int status) {
  // ADP_Stopped_ApplicationExit with the status as its subcode.
  uintptr_t block[2] = {0x20026, (uintptr_t)status};
  call(kExitExtended, block);
  for (;;) {
  }
}
