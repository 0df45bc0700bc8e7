// Semihosting: the debugger's (here QEMU's) services to the program on the emulated board,
// reached through `bkpt 0xab`. Only what a run needs: its command line, host files, messages
// on the host's standard error, and the exit status.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The command line the program was started with (QEMU: the kernel file name, then -append).
// Returns 0 on success, -1 if it does not fit into `buffer`.
int semihost_command_line(char* buffer, size_t size);

// Host files. `mode` is an fopen mode: "rb" or "wb". Returns a handle, or -1.
int semihost_open(const char* path, const char* mode);
// Returns the number of bytes NOT written (0 when everything went out).
size_t semihost_write(int handle, const void* data, size_t length);
// Returns the number of bytes read (0 at the end of the file).
size_t semihost_read(int handle, void* data, size_t length);
int semihost_close(int handle);

// A zero-terminated message on the host's standard error.
void semihost_message(const char* text);

// Ends the emulation with this exit status. Never returns.
__attribute__((noreturn)) void semihost_exit(int status);

#ifdef __cplusplus
}
#endif
