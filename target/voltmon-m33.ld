/* Memory map of QEMU's mps2-an505 (a Cortex-M33 with FPU): code from 0x10000000, where the
 * processor takes its vector table at reset, data in the 2 MiB at 0x38000000.
 *
 * The code and constants of each part get an output section of its own, and its variables a
 * stretch of .data and .bss, all bounded by symbols (__PART_text_start, __PART_rodata_end,
 * __PART_bss_start, ...), so that the size figures and the instruction counts can tell the
 * parts apart:
 *   .text.firmware  app/, measurement/, waveform/   (libvm_firmware.a)
 *   .text.platform  platform/                        (libvm_platform.a)
 *   .text.board     board/, the simulated board      (libvm_board.a)
 *   .text.harness   target/: reset, semihosting, the run's wiring
 *   .text           the C and C++ runtime libraries
 *
 * The firmware's and the platform's .data and .bss come first in theirs, and their
 * constructors form a stretch of .init_array of their own: a reset of the simulated board
 * (a power cycle) initialises just those again, through the vector table, while the board,
 * the harness and the runtime libraries keep their state.
 */
ENTRY(reset_handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x10000000, LENGTH = 4M
  RAM   (rwx) : ORIGIN = 0x38000000, LENGTH = 2M
}

__stack_size = 64K;

SECTIONS
{
  .vectors : ALIGN(128)
  {
    KEEP(*(.vectors))
  } > FLASH

  .text.firmware : ALIGN(4)
  {
    __firmware_text_start = .;
    *libvm_firmware.a:*(.text .text.*)
    . = ALIGN(4);
    __firmware_text_end = .;
    __firmware_rodata_start = .;
    *libvm_firmware.a:*(.rodata .rodata.*)
    . = ALIGN(4);
    __firmware_rodata_end = .;
  } > FLASH

  .text.platform : ALIGN(4)
  {
    __platform_text_start = .;
    *libvm_platform.a:*(.text .text.*)
    . = ALIGN(4);
    __platform_text_end = .;
    __platform_rodata_start = .;
    *libvm_platform.a:*(.rodata .rodata.*)
    . = ALIGN(4);
    __platform_rodata_end = .;
  } > FLASH

  .text.board : ALIGN(4)
  {
    __board_text_start = .;
    *libvm_board.a:*(.text .text.*)
    . = ALIGN(4);
    __board_text_end = .;
    __board_rodata_start = .;
    *libvm_board.a:*(.rodata .rodata.*)
    . = ALIGN(4);
    __board_rodata_end = .;
  } > FLASH

  .text.harness : ALIGN(4)
  {
    __harness_text_start = .;
    *libvm_harness.a:*(.text .text.*)
    *run_main.cpp.o*(.text .text.*)
    . = ALIGN(4);
    __harness_text_end = .;
  } > FLASH

  .text : ALIGN(4)
  {
    __library_text_start = .;
    *(.text .text.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    . = ALIGN(4);
    __library_text_end = .;
    KEEP(*(.init))
    KEEP(*(.fini))
  } > FLASH

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables: board::Stop is a C++ exception thrown through the firmware's frames. */
  .ARM.extab : ALIGN(4)
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH

  .ARM.exidx : ALIGN(4)
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array : ALIGN(4)
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH

  /* The firmware's and the platform's constructors in a stretch of their own: a reset runs
   * just these again (the display, then Wire, then Serial, in link order). */
  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    __device_init_array_start = .;
    KEEP(*libvm_firmware.a:*(.init_array))
    KEEP(*libvm_platform.a:*(.init_array))
    __device_init_array_end = .;
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH

  .fini_array : ALIGN(4)
  {
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
  } > FLASH

  .data : ALIGN(8)
  {
    __data_start = .;
    __firmware_data_start = .;
    *libvm_firmware.a:*(.data .data.*)
    __firmware_data_end = .;
    __platform_data_start = .;
    *libvm_platform.a:*(.data .data.*)
    __platform_data_end = .;
    __board_data_start = .;
    *libvm_board.a:*(.data .data.*)
    __board_data_end = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(8)
  {
    __bss_start = .;
    __firmware_bss_start = .;
    *libvm_firmware.a:*(.bss .bss.*)
    __firmware_bss_end = .;
    __platform_bss_start = .;
    *libvm_platform.a:*(.bss .bss.*)
    __platform_bss_end = .;
    __board_bss_start = .;
    *libvm_board.a:*(.bss .bss.*)
    __board_bss_end = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM

  /* Left alone by the start code: how the last reset came about. */
  .noinit (NOLOAD) : ALIGN(4)
  {
    *(.noinit .noinit.*)
  } > RAM

  /* The heap runs from here up to the stack. */
  .heap (NOLOAD) : ALIGN(8)
  {
    __heap_start = .;
    end = .;
  } > RAM

  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  __stack_limit = __stack_top - __stack_size;
  __heap_end = __stack_limit;
  ASSERT(__heap_start < __heap_end, "no room left for the heap")

}
