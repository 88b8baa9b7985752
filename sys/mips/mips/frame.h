// The register frame of an exception: what the exception entry saves and the return restores.
//
// Every register is kept as a signed 64-bit word, also those of 32-bit user code (sign-extended
// on the way in, truncated on the way out). Frames of entries from kernel mode hold words 0 to
// 39 only; frames of entries from user mode live in the thread's pcb and hold all 73 words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct trapframe {
    int64_t zero;
    int64_t ast; // the assembler temporary, "at"
    int64_t v0;
    int64_t v1;
    int64_t a0;
    int64_t a1;
    int64_t a2;
    int64_t a3;
    int64_t t0;
    int64_t t1;
    int64_t t2;
    int64_t t3;
    int64_t ta0;
    int64_t ta1;
    int64_t ta2;
    int64_t ta3;
    int64_t s0;
    int64_t s1;
    int64_t s2;
    int64_t s3;
    int64_t s4;
    int64_t s5;
    int64_t s6;
    int64_t s7;
    int64_t t8;
    int64_t t9;
    int64_t k0;
    int64_t k1;
    int64_t gp;
    int64_t sp;
    int64_t s8;
    int64_t ra;
    int64_t sr;       // Status
    int64_t mullo;    // lo
    int64_t mulhi;    // hi
    int64_t badvaddr; // BadVAddr
    int64_t cause;    // Cause
    int64_t pc;       // EPC
    int64_t ic;       // ErrorEPC (cache-error frames only)
    // Entries from user mode: the user scratch word. Entries from kernel mode: the 32-bit
    // exception program counter in the word's first half, the return-address slot that
    // backtraces read.
    int64_t dummy;
    int64_t f[32];
    int64_t fsr; // floating-point control and status
};

// Words of a full frame, and of a frame of an entry from kernel mode.
inline constexpr size_t TRAPFRAME_WORDS = 73;
inline constexpr size_t KERN_TRAPFRAME_WORDS = 40;
static_assert(sizeof(trapframe) == TRAPFRAME_WORDS * 8);
static_assert(offsetof(trapframe, ra) == 31 * 8);
static_assert(offsetof(trapframe, sr) == 32 * 8);
static_assert(offsetof(trapframe, pc) == 37 * 8);
static_assert(offsetof(trapframe, dummy) == 39 * 8);
static_assert(offsetof(trapframe, f) == 40 * 8);
static_assert(offsetof(trapframe, fsr) == 72 * 8);

// Bytes the kernel-entry stub takes from the stack: a 48-byte call area and words 0 to 39.
inline constexpr uint32_t KERN_EXC_FRAME_BYTES = 368;
inline constexpr uint32_t CALLFRAME_BYTES = 48;

} // namespace torva
