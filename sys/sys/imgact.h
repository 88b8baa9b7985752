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
struct vm_object;
struct vattr;
struct sf_buf;
struct module;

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
    // Tried before the activators (null: none); -1 lets them try.
    int (*sv_imgact_try)(exec_image *imgp);
    int sv_minsigstksz;
    int sv_pagesize;
    uint32_t sv_minuser;
    uint32_t sv_maxuser;   // exclusive
    uint32_t sv_usrstack;  // the user stack's top
    uint32_t sv_psstrings; // the process-strings record
    int sv_stackprot;
    // The string copy-out (null: exec_copyout_strings) and the register set-up (null:
    // exec_setregs).
    uint32_t (*sv_copyout_strings)(exec_image *imgp);
    void (*sv_setregs)(thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);
    // Adjusts a limit pair of a process running this vector's programs (null: none).
    void (*sv_fixlimit)(struct rlimit *rl, int which);
    const int32_t *sv_maxssiz; // the maximum stack size (null: maxssiz)
    int sv_flags;
    // Writes the core image of the dying thread's process into the open, empty file vp, within
    // limit bytes (flags bit 0: compressed); 0 or an error. Null: the vector writes no cores.
    int (*sv_coredump)(thread *td, struct vnode *vp, int64_t limit, int flags);
};

extern sysentvec elf32_nimbrel_sysvec;
extern sysentvec null_sysvec;

struct exec_image {
    struct proc *proc;
    struct vnode *vp;
    struct vm_object *object; // the file's object (a reference)
    struct vattr *attr;
    const uint8_t *image_header; // the first page of the file, mapped
    uint32_t entry_addr;
    uint8_t vmspace_destroyed;
    uint8_t interpreted;
    char *interpreter_name; // in the argument buffer
    void *auxargs;
    struct sf_buf *firstpage;
    uint32_t ps_strings;
    int auxarg_size; // words reserved for the auxiliary vector (0: 32)
    exec_args *args;
};

// The process-strings record at the vector's address, as user space sees it.
struct ps_strings {
    be32 ps_argvstr;
    be32 ps_nargvstr;
    be32 ps_envstr;
    be32 ps_nenvstr;
};
EDGE_RECORD(ps_strings, 16);

// An image activator: its function (0 when it took the image, -1 when the image is not of its
// kind, or an error) and its name.
struct execsw {
    int (*ex_imgact)(exec_image *imgp);
    const char *ex_name;
};
extern const execsw elf32_execsw;
extern const execsw shell_execsw;
// The activators, null-terminated (null before the first registration).
extern const execsw **execsw_list;
int exec_register(const execsw *entry);
int exec_unregister(const execsw *entry);
int elf32_modevent(struct module *mod, int type, void *data);
int shell_modevent(struct module *mod, int type, void *data);

// "kern.ps_arg_cache_limit".
extern int ps_arg_cache_limit;

// The execve and __mac_execve system calls.
struct execve_args {
    uint32_t fname;
    uint32_t argv;
    uint32_t envv;
};
struct __mac_execve_args {
    uint32_t fname;
    uint32_t argv;
    uint32_t envv;
    uint32_t mac_p;
};
int execve(thread *td, const execve_args *uap);
int __mac_execve(thread *td, const __mac_execve_args *uap);

// Program execution: 0 (the thread returns to user mode in the new image), -1 (single-threading
// was interrupted) or an error; a failure after the old address space was destroyed ends the
// process with status 6. mac: the security-label request (may be null).
int kern_execve(thread *td, exec_args *args, void *mac);
// Fills the argument record: the path from kernel (segment 1) or user (0) space, the vectors
// from user space (envv may be 0). EFAULT for a null argument vector, ENOMEM, E2BIG.
int exec_copyin_args(exec_args *args, const char *path, int segment, uint32_t argv,
                     uint32_t envv);
// The same from kernel strings (argv and envv end with a null pointer; envv may be null): for
// programs the kernel starts itself.
int exec_kernel_args(exec_args *args, const char *path, const char *const *argv,
                     const char *const *envv);
void exec_free_args(exec_args *args);
int exec_check_permissions(exec_image *imgp);
int exec_map_first_page(exec_image *imgp);
void exec_unmap_first_page(exec_image *imgp);
int exec_new_vmspace(exec_image *imgp, sysentvec *sv);
// Copies the strings and vectors to the new stack; returns the stack pointer.
uint32_t exec_copyout_strings(exec_image *imgp);
// The big-TLB environment strings of an execution: mode 0, 1 or 2 and megabytes (0 when not
// given). EINVAL for a size of 0, an unreadable number or one that does not fit, or a size
// without a mode (each with its log line).
int exec_btlb_env(const exec_args *args, int *mode, uint32_t *megabytes);

// The ELF activator: -1 for files that are not acceptable ELF executables, 0 when loaded, or
// an error.
int exec_elf32_imgact(exec_image *imgp);
// The interpreter-script activator.
int exec_shell_imgact(exec_image *imgp);
int elf32_check_header(const uint8_t *hdr, size_t len);
int elf32_nimbrel_fixup(uint32_t *stack, exec_image *imgp);
int elf32_load_file(proc *p, const char *path, uint32_t *addr, uint32_t *entry,
                    uint32_t pagesize);
// "kern.elf32.fallback_brand" and "debug.elf32_trace".
extern int elf32_fallback_brand;
extern int elf_trace;

} // namespace torva
