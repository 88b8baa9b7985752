#pragma once

#include <cstdint>

namespace hw {
// The user register frame: 73 signed 64-bit words laid out as the kernel's trapframe
// (0..31 general registers, 32 Status, 33 lo, 34 hi, 35 BadVAddr, 36 Cause, 37 EPC, ...).
inline constexpr unsigned UF_SR = 32, UF_LO = 33, UF_HI = 34, UF_BADVADDR = 35,
    UF_CAUSE = 36, UF_EPC = 37, UF_WORDS = 73;
// The kernel's handler of an exception taken in user mode: called on the same fiber with
// the frame (already saved: EPC, Cause with BD and the exception code, BadVAddr, Status);
// when it returns, user execution resumes from the frame (eret).
using user_exception_fn = void (*)(int64_t *frame);
void set_user_exception_entry(user_exception_fn fn);
// Enters user mode with the frame's registers and runs until the thread leaves the user
// loop (never returns while the thread lives: exceptions go to the handler).
[[noreturn]] void enter_user(int64_t *frame);
}
