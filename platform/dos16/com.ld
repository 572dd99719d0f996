/* SPDX-License-Identifier: MIT
 * com.ld - lays a DOS program out as a .COM: one segment of 64 KiB from offset 100h, the
 * start-up first, .bss after everything that is loaded, and the stack above it at the top of
 * the segment.  The link fails when the program, its data and its stack would not fit. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
STACK_SIZE = 0x2000;
SECTIONS
{
    . = 0x100;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }
    .data : { *(.data .data.*) }
    __load_end = .;
    .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) }
    _end = .;
    __stack_floor = _end + STACK_SIZE;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) *(.fini_array*) *(.dtors*) }
}
ASSERT(__stack_floor <= 0xFFFE, "the program, its data and its stack no longer fit the 64 KiB of a .COM")
