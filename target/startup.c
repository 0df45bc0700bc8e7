// Reset and fault entry of the program on the emulated Cortex-M33: the vector table, the FPU
// switched on before any floating-point instruction, .data copied, .bss cleared, the static
// constructors, main(), and its result as the exit status of the emulation.
//
// A reset of the simulated board (its power cycled) comes back in through the same vector
// table: stack pointer and reset handler from the table, the FPU switched on again, and then
// the start code's work done again for the firmware and the platform only (their .data
// copied, their .bss cleared, their constructors run), since the simulated board, the run's
// wiring and the runtime libraries around them are what outlives the reset.
#include <stdint.h>

#include "semihost.h"
#include "startup.h"

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[], __stack_top[];
extern uint32_t __firmware_data_start[], __platform_data_end[], __firmware_bss_start[], __platform_bss_end[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
extern void (*__device_init_array_start[])(void);
extern void (*__device_init_array_end[])(void);

int main(void);
void reset_handler(void);
void fault_handler(void);
void c_start(void);

// How the next pass through the reset handler came about: set just before a board reset,
// read and cleared by the start code. Anything else (power-on RAM) is a cold start.
#define WARM_RESET_MAGIC 0x5245534Eu
__attribute__((section(".noinit"))) static volatile uint32_t reset_cause;

// Full access to coprocessors 10 and 11 (the FPU) in CPACR, before anything else runs: the
// compiler may use FPU registers anywhere in C code.
__attribute__((naked)) void reset_handler(void) {
  __asm__ volatile(
      "ldr r0, =0xE000ED88\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #(0xF << 20)\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "b c_start\n");
}

static void copy(uint32_t* dst, uint32_t* end, const uint32_t* src) {
  while (dst < end) *dst++ = *src++;
}

static void zero(uint32_t* dst, uint32_t* end) {
  while (dst < end) *dst++ = 0;
}

static void construct(void (**f)(void), void (**end)(void)) {
  for (; f < end; ++f) (*f)();
}

void c_start(void) {
  if (reset_cause == WARM_RESET_MAGIC) {
    reset_cause = 0;
    // The firmware's and the platform's data lead .data, so their load image leads its too.
    copy(__firmware_data_start, __platform_data_end, __data_load + (__firmware_data_start - __data_start));
    zero(__firmware_bss_start, __platform_bss_end);
    construct(__device_init_array_start, __device_init_array_end);
    semihost_exit(resume_after_reset());
  }
  copy(__data_start, __data_end, __data_load);
  zero(__bss_start, __bss_end);
  construct(__preinit_array_start, __preinit_array_end);
  construct(__init_array_start, __init_array_end);
  semihost_exit(main());
}

void fault_handler(void) {
  semihost_message("voltmon-m33: processor fault\n");
  semihost_exit(70);
}

// Initial stack pointer, reset, then NMI, HardFault, MemManage, BusFault, UsageFault,
// SecureFault; everything else is unused and points at the fault handler too.
__attribute__((section(".vectors"), used)) void (*const vector_table[16])(void) = {
    (void (*)(void))__stack_top, reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
    fault_handler, fault_handler, 0, 0, 0, fault_handler, fault_handler, 0, fault_handler, fault_handler,
};

void reset_board(void) {
  reset_cause = WARM_RESET_MAGIC;
  // As the processor does at reset: the stack pointer from word 0, then the handler in word 1.
  __asm__ volatile(
      "ldr r0, =vector_table\n"
      "ldr r1, [r0]\n"
      "msr msp, r1\n"
      "ldr r1, [r0, #4]\n"
      "bx r1\n" ::: "r0", "r1", "memory");
  __builtin_unreachable();
}

// Static destructors are never run on bare metal (the program ends by semihosting, never
// through exit()), so their registration is dropped rather than kept in a list that every
// reset would lengthen.
int __aeabi_atexit(void* object, void (*destructor)(void*), void* dso_handle) {
  (void)object;
  (void)destructor;
  (void)dso_handle;
  return 0;
}
