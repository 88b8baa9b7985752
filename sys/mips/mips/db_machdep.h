// The machine layer of the kernel debugger and of the remote-debugger stub: registers of the
// examined thread, guarded memory access, single-stepping by planted breakpoints, instruction
// classes, the disassembler, traces and the per-CPU display.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct trapframe;
struct thread;
struct pcb;
struct pcpu;

// One row of the debugger's register table: the register's name and the frame word that holds
// it; the access routine reads or writes the word's low 32 bits.
struct db_variable {
    const char *name;
    size_t offset; // byte offset of the 64-bit word in the trap frame
    int (*fcn)(const db_variable *vp, int32_t *valuep, int op);
};
inline constexpr int DB_VAR_GET = 0;
inline constexpr int DB_VAR_SET = 1;

inline constexpr size_t DB_NREGS = 37;
extern const db_variable db_regs[DB_NREGS];
extern const db_variable *const db_eregs;

// Reads (op DB_VAR_GET) or writes the row's word in kdb_frame: 1, or 0 without a frame.
int db_frame(const db_variable *vp, int32_t *valuep, int op);

// The remote debugger's break instruction, and the planted single-step break.
inline constexpr uint32_t GDB_BREAK_INSN = 0x0005000d;
struct gdb_step_bp_t {
    uint32_t address;
    uint32_t saved; // the instruction word the break replaced
};
extern gdb_step_bp_t gdb_step_bp;
extern int gdb_step_taken;

// Remote-debugger registers (8 bytes each): the value's address (a static buffer), or null for a
// register that is not available.
void *gdb_cpu_getreg(int regnum, size_t *regsz);
void gdb_cpu_setreg(int regnum, const void *value);
// The signal the remote debugger reports for a trap type.
int gdb_cpu_signal(int type, int code);
// 2: the instruction at kdb_frame's pc is the remote debugger's break; 1: another break;
// 0: something else; 3: it cannot be read.
int gdb_not_gdb_break();
// One 32-bit word under the fault guard: 0, or nonzero when the address cannot be reached.
int gdb_get_value(uint32_t addr, int size, uint32_t *out);
int gdb_put_value(uint32_t addr, int size, uint32_t value);
// Plants a break where the instruction at kdb_frame's pc continues (a branch's computed target),
// and takes it out again.
int gdb_cpu_set_singlestep();
void gdb_cpu_clear_singlestep();

// Guarded copies between kernel (or current user) memory and a buffer: 0, or nonzero when an
// address of the range cannot be reached. Aligned 2, 4 and 8 bytes move as one access.
int db_read_bytes(uint32_t addr, size_t size, char *data);
int db_write_bytes(uint32_t addr, size_t size, const char *data);

// An instruction word at addr (aligned), read or written through the guarded copies in the
// target's big-endian byte order (MIPS code in kernel and user memory alike). 0, or nonzero when
// it cannot be reached.
int db_fetch_insn(uint32_t addr, uint32_t *insn);
int db_store_insn(uint32_t addr, uint32_t insn);

// Instruction classes.
enum : int {
    IT_OTHER = 0,
    IT_CALL = 1,
    IT_BRANCH = 2,
    IT_LOAD = 3,
    IT_STORE = 4,
};
int db_inst_type(uint32_t ins);
// Where execution goes after the instruction at pc (a branch's computed target), by the branch
// emulator over frame and the floating-point status fcsr; pc + 4 when the instruction cannot be
// read or is a reserved regimm form, which the emulator does not take.
uint32_t db_branch_next(trapframe *frame, uint32_t pc, uint32_t fcsr);
uint32_t next_instr_address(uint32_t pc, bool bd);
uint32_t branch_taken(uint32_t inst, uint32_t pc, const trapframe *regs);

// Prints the instruction at addr through db_printf and returns the address of the next one.
uint32_t db_disasm(uint32_t addr, bool altfmt);
// The text db_disasm prints for the instruction word insn found at pc (NUL-terminated, cut to
// size); returns the length of the whole text.
size_t db_disasm_insn(uint32_t insn, uint32_t pc, char *buf, size_t size);

// No hardware watchpoints for the debugger.
int db_md_set_watchpoint(uint32_t addr, uint32_t size);
int db_md_clr_watchpoint(uint32_t addr, uint32_t size);
void db_md_list_watchpoints();

void db_show_mdpcpu(const pcpu *pc);

// Stack traces of the current thread, of a thread, and from a frame.
void db_trace_self();
// The frame a trace of td starts from, with ctx its control block as the debugger sees it: for a
// thread off every CPU, one built in scratch from the switch context (sp, ra) with the pc of the
// switch routine; otherwise the control block's frame.
trapframe *db_trace_frame(thread *td, pcb *ctx, trapframe *scratch);
int db_trace_thread(thread *td, int count);
int db_backtrace(thread *td, trapframe *frame, int count);

} // namespace torva
