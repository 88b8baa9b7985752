// Program execution: the argument record, the image parameters, the execution environment
// (system-call vector) of a process, and the ELF image activator's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/signal.h"

namespace torva {

struct thread;
struct proc;
struct vmspace;
struct sysent;
struct exec_image;
struct rlimit;
struct vnode;

// The argument buffer: strings, then the program path, then the interpreter name.
inline constexpr int ARG_MAX = 262144;
inline constexpr int EXEC_PATH_MAX = 1024;
inline constexpr int EXEC_INTERP_MAX = 4096;
inline constexpr size_t EXEC_ARGS_BYTES = ARG_MAX + EXEC_PATH_MAX + EXEC_INTERP_MAX;

struct exec_args {
    char *buf;         // EXEC_ARGS_BYTES
    char *begin_argv;  // the argument strings
    char *begin_envv;  // the environment strings
    char *endp;        // the next free byte of the strings
    char *fname;       // the program path
    int stringspace;   // string space left
    int32_t argc;
    int32_t envc;
};

// The execution environment a process runs under.
struct sysentvec {
    int sv_size;           // number of system calls
    struct sysent *sv_table;
    int (*sv_fixup)(uint32_t *stack, exec_image *imgp);
    // Signal delivery, and the signal trampoline with the address of its size.
    void (*sv_sendsig)(uint32_t catcher, int sig, const sigset_t *mask, uint32_t code);
    const uint8_t *sv_sigcode;
    const int *sv_szsigcode;
    const char *sv_name;
    int sv_minsigstksz;
    int sv_pagesize;
    uint32_t sv_minuser;
    uint32_t sv_maxuser;   // exclusive
    uint32_t sv_usrstack;  // the user stack's top
    uint32_t sv_psstrings; // the process-strings record
    int sv_stackprot;
    int sv_flags;
    // Adjusts a limit pair of a process running this vector's programs (null: none).
    void (*sv_fixlimit)(struct rlimit *rl, int which);
    // Writes the core image of the dying thread's process into the open, empty file vp, within
    // limit bytes (flags bit 0: compressed); 0 or an error. Null: the vector writes no cores.
    int (*sv_coredump)(thread *td, struct vnode *vp, int64_t limit, int flags);
};

extern sysentvec elf32_nimbrel_sysvec;

struct exec_image {
    struct proc *proc;
    // Stand-in for the vnode and its first page until files exist: the whole file's bytes.
    const uint8_t *image_header;
    size_t image_size;
    uint32_t entry_addr;
    uint8_t vmspace_destroyed;
    uint8_t interpreted;
    const char *interpreter_name;
    void *auxargs;
    uint32_t ps_strings;
    int auxarg_size; // words reserved for the auxiliary vector (0: 32)
    exec_args *args;
    sysentvec *sysent; // the environment the activator chose
};

// The process-strings record at the vector's address, as user space sees it.
struct ps_strings {
    be32 ps_argvstr;
    be32 ps_nargvstr;
    be32 ps_envstr;
    be32 ps_nenvstr;
};
EDGE_RECORD(ps_strings, 16);

// Program execution. Stand-in until files exist: the image comes as bytes (a static program
// built for this system) instead of a path to look up, and the arguments from kernel strings.
// 0 (the thread returns to user mode in the new image) or an error; a failure after the old
// address space was destroyed ends the process with status 6.
int kern_execve(thread *td, exec_args *args, const uint8_t *image, size_t image_size);
// Fills the argument record from kernel strings (argv and envv end with a null pointer; envv may
// be null). EFAULT for a null argument vector, ENOMEM, E2BIG.
int exec_kernel_args(exec_args *args, const char *path, const char *const *argv,
                     const char *const *envv);
void exec_free_args(exec_args *args);
int exec_new_vmspace(exec_image *imgp, sysentvec *sv);
// Copies the strings and vectors to the new stack; returns the stack pointer.
uint32_t exec_copyout_strings(exec_image *imgp);

// The ELF activator: -1 for files that are not acceptable ELF executables, 0 when loaded, or
// an error.
int exec_elf32_imgact(exec_image *imgp);
int elf32_check_header(const uint8_t *hdr, size_t len);
int elf32_nimbrel_fixup(uint32_t *stack, exec_image *imgp);

} // namespace torva
