// Reset and fault entry of the program on the emulated Cortex-M33: the vector table, the FPU
// switched on before any floating-point instruction, .data copied, .bss cleared, the static
// constructors, main(), and its result as the exit status of the emulation.
#include <stdint.h>

#include "semihost.h"

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[], __stack_top[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);
void reset_handler(void);
void fault_handler(void);
void c_start(void);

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

void c_start(void) {
  for (uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
  for (uint32_t* dst = __bss_start; dst < __bss_end;) *dst++ = 0;
  for (void (**f)(void) = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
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
