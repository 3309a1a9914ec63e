/* Boost.Context's switch and its variant that runs a function on top of the
   context switched to, for x86-64 System V, without the save and restore of
   MXCSR and the x87 control word that Boost's own do at every switch. The
   emulator's fibers never change either, and every launch runs them under
   the standard settings, so all fibers of a thread share its settings
   already; the restore was a serialising load on every switch.

   The definitions are hidden: they replace Boost's within this library
   alone. The frame keeps the layout that Boost's make_fcontext builds
   (0x00 MXCSR, 0x04 x87 control word, 0x08 r12 ... 0x30 rbp, 0x38 the
   return address); the two control slots are left as they are. */

    .text

/* The callee-saved registers into the frame below RSP, and back. */
.macro save_registers
    leaq  -0x38(%rsp), %rsp
    movq  %r12, 0x8(%rsp)
    movq  %r13, 0x10(%rsp)
    movq  %r14, 0x18(%rsp)
    movq  %r15, 0x20(%rsp)
    movq  %rbx, 0x28(%rsp)
    movq  %rbp, 0x30(%rsp)
.endm
.macro restore_registers
    movq  0x8(%rsp), %r12
    movq  0x10(%rsp), %r13
    movq  0x18(%rsp), %r14
    movq  0x20(%rsp), %r15
    movq  0x28(%rsp), %rbx
    movq  0x30(%rsp), %rbp
.endm

    .globl jump_fcontext
    .hidden jump_fcontext
    .type jump_fcontext, @function
    .align 16
jump_fcontext:
    save_registers
    /* the context left, returned to the one switched to */
    movq  %rsp, %rax
    movq  %rdi, %rsp
    movq  0x38(%rsp), %r8
    restore_registers
    leaq  0x40(%rsp), %rsp
    /* transfer_t {fctx, data} in RAX:RDX, and as the first argument of a
       context function starting now in RDI:RSI */
    movq  %rsi, %rdx
    movq  %rax, %rdi
    jmp   *%r8
    .size jump_fcontext, .-jump_fcontext

    .globl ontop_fcontext
    .hidden ontop_fcontext
    .type ontop_fcontext, @function
    .align 16
ontop_fcontext:
    /* the function to run on top */
    movq  %rdx, %r8
    save_registers
    movq  %rsp, %rax
    movq  %rdi, %rsp
    restore_registers
    /* the return address stays on the stack, for the function's return */
    leaq  0x38(%rsp), %rsp
    movq  %rsi, %rdx
    movq  %rax, %rdi
    jmp   *%r8
    .size ontop_fcontext, .-ontop_fcontext

    .section .note.GNU-stack,"",%progbits
