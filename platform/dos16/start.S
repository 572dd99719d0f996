/* SPDX-License-Identifier: MIT
 * start.S - the first bytes of a .COM.  DOS loads it at offset 100h of a segment that CS, DS,
 * ES and SS all hold, with the stack at the top of that segment and nothing cleared.  The
 * C++ code is 32-bit code for real mode: ESP must have no high bits, .bss must be zero. */
    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    cld
    movw $__stack_floor, %ax   /* less memory than the program and its stack need */
    cmpw %ax, %sp
    jb 1f
    movzwl %sp, %esp
    movw $__bss_start, %di
    movw $_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    xorl %ebp, %ebp
    calll dos16_start
1:  movw $0x4c64, %ax          /* ends with status 100 */
    int $0x21
