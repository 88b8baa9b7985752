// Program execution: replaces the calling process's program with a new image.
//
// Stand-in until files and descriptors exist: the image comes as a byte buffer instead of a path
// to look up, the arguments from kernel strings, and the ELF activator is the only activator.
// There are no set-id programs, credentials, descriptors, signal actions, process-argument
// records, big-TLB processes or security hooks to deal with.
#include "sys/mips/mips/vm_machdep.h"
#include "sys/kern/kern_exit.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pm_machdep.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/shm.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "sys/sys/systm.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit sysentvec elf32_nimbrel_sysvec = {
    SYS_MAXSYSCALL,
    sysent,
    elf32_nimbrel_fixup,
    sendsig,
    sigcode,
    &szsigcode,
    "Nimbrel ELF32",
    2048,
    4096,
    0,
    0x80000000,
    0x3ffff000,
    0x3fffeff0,
    VM_PROT_ALL,
    0x109,
    nullptr,
    nullptr,
};

namespace {

constexpr int SIGABRT_STATUS = 6;
constexpr int AUXV_DEFAULT_WORDS = 32;

uint32_t round4(uint32_t n)
{
    return (n + 3) & ~3u;
}

void *uaddr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// Appends the strings of a null-terminated kernel vector to the argument strings.
int add_strings(exec_args *args, const char *const *vec, int32_t *count)
{
    for (; *vec != nullptr; vec++) {
        size_t n = 0;
        while ((*vec)[n] != '\0') {
            n++;
        }
        if (n + 1 > static_cast<size_t>(args->stringspace)) {
            return E2BIG;
        }
        __builtin_memcpy(args->endp, *vec, n + 1);
        args->endp += n + 1;
        args->stringspace -= static_cast<int>(n + 1);
        (*count)++;
    }
    return 0;
}

} // namespace

int exec_kernel_args(exec_args *args, const char *path, const char *const *argv,
                     const char *const *envv)
{
    *args = exec_args{};
    if (argv == nullptr) {
        return EFAULT;
    }
    args->buf = static_cast<char *>(malloc(EXEC_ARGS_BYTES, M_TEMP, M_WAITOK));
    if (args->buf == nullptr) {
        return ENOMEM;
    }
    args->fname = args->buf + ARG_MAX;
    size_t n = 0;
    while (path[n] != '\0') {
        n++;
    }
    if (n + 1 > EXEC_PATH_MAX) {
        exec_free_args(args);
        return ENAMETOOLONG;
    }
    __builtin_memcpy(args->fname, path, n + 1);
    args->begin_argv = args->buf;
    args->endp = args->buf;
    args->stringspace = ARG_MAX;
    int error = add_strings(args, argv, &args->argc);
    args->begin_envv = args->endp;
    if (error == 0 && envv != nullptr) {
        error = add_strings(args, envv, &args->envc);
    }
    if (error != 0) {
        exec_free_args(args);
    }
    return error;
}

void exec_free_args(exec_args *args)
{
    if (args->buf != nullptr) {
        free(args->buf, M_TEMP);
        args->buf = nullptr;
    }
}

int exec_new_vmspace(exec_image *imgp, sysentvec *sv)
{
    imgp->vmspace_destroyed = 1;
    proc *p = imgp->proc;
    vmspace *vm = p->p_vmspace;
    if (vm != nullptr && vm->vm_refcnt == 1 && vm_map_min(&vm->vm_map) == sv->sv_minuser &&
        vm_map_max(&vm->vm_map) == sv->sv_maxuser) {
        // Not shared and of the right size: emptied in place.
        shmexit(vm);
        pmap_remove_pages(vmspace_pmap(vm), sv->sv_minuser, sv->sv_maxuser);
        vm_map_remove(&vm->vm_map, sv->sv_minuser, sv->sv_maxuser);
    } else {
        vmspace_exec(p, sv->sv_minuser, sv->sv_maxuser);
        vm = p->p_vmspace;
    }
    auto ssiz = static_cast<uint32_t>(maxssiz);
    int rv = vm_map_stack(&vm->vm_map, sv->sv_usrstack - ssiz, ssiz,
                          static_cast<uint8_t>(sv->sv_stackprot), VMP_ALL, INS_GROWS_DOWN);
    if (rv != VMR_OK) {
        return ENOMEM;
    }
    vm->vm_ssize = sgrowsiz / static_cast<int32_t>(PAGE_SIZE);
    vm->vm_maxsaddr = sv->sv_usrstack - ssiz;
    return 0;
}

uint32_t exec_copyout_strings(exec_image *imgp)
{
    exec_args *args = imgp->args;
    sysentvec *sv = imgp->sysent;
    auto strings_len = static_cast<uint32_t>(ARG_MAX - args->stringspace);
    // The signal trampoline goes directly below the process-strings record.
    uint32_t szsig = sv->sv_szsigcode != nullptr ? static_cast<uint32_t>(*sv->sv_szsigcode) : 0;
    uint32_t destp = sv->sv_psstrings - szsig - PAGE_SIZE - round4(strings_len);
    if (szsig != 0) {
        copyout(sv->sv_sigcode, uaddr(sv->sv_psstrings - szsig), szsig);
    }
    uint32_t words = static_cast<uint32_t>(args->argc + args->envc + 2);
    if (imgp->auxargs != nullptr) {
        words += static_cast<uint32_t>(imgp->auxarg_size != 0 ? imgp->auxarg_size
                                                              : AUXV_DEFAULT_WORDS);
    }
    uint32_t vectp = destp - 4 * words;
    copyout(args->begin_argv, uaddr(destp), strings_len);

    // The argument and environment vectors point into the copied strings.
    uint32_t at = vectp;
    uint32_t str = destp;
    const char *s = args->begin_argv;
    auto push = [&](int32_t count) {
        for (int32_t i = 0; i < count; i++) {
            suword32(uaddr(at), static_cast<int32_t>(str));
            at += 4;
            size_t n = 0;
            while (s[n] != '\0') {
                n++;
            }
            s += n + 1;
            str += static_cast<uint32_t>(n + 1);
        }
        suword32(uaddr(at), 0);
        at += 4;
    };
    uint32_t argv = at;
    push(args->argc);
    uint32_t envv = at;
    push(args->envc);

    ps_strings arginfo{};
    arginfo.ps_argvstr = argv;
    arginfo.ps_nargvstr = static_cast<uint32_t>(args->argc);
    arginfo.ps_envstr = envv;
    arginfo.ps_nenvstr = static_cast<uint32_t>(args->envc);
    copyout(&arginfo, uaddr(sv->sv_psstrings), sizeof(arginfo));
    return vectp;
}

int kern_execve(thread *td, exec_args *args, const uint8_t *image, size_t image_size)
{
    proc *p = td->td_proc;
    exec_image image_params{};
    exec_image *imgp = &image_params;
    imgp->proc = p;
    imgp->image_header = image;
    imgp->image_size = image_size;
    imgp->args = args;
    imgp->interpreter_name = args->buf + ARG_MAX + EXEC_PATH_MAX;

    int error = image_size == 0 ? ENOEXEC : exec_elf32_imgact(imgp);
    if (error == -1) {
        error = ENOEXEC;
    }
    if (error == 0) {
        uint32_t stack_base = exec_copyout_strings(imgp);
        if (imgp->sysent->sv_fixup != nullptr) {
            imgp->sysent->sv_fixup(&stack_base, imgp);
        } else {
            stack_base -= 4;
            suword32(reinterpret_cast<void *>(static_cast<uintptr_t>(stack_base)), args->argc);
        }
        // The command name: the path's last component.
        const char *name = args->fname;
        for (const char *c = args->fname; *c != '\0'; c++) {
            if (*c == '/') {
                name = c + 1;
            }
        }
        PROC_LOCK(p);
        size_t n = 0;
        for (; n < MAXCOMLEN && name[n] != '\0'; n++) {
            p->p_comm[n] = name[n];
        }
        for (; n <= MAXCOMLEN; n++) {
            p->p_comm[n] = '\0';
        }
        p->p_flag |= P_EXEC;
        p->p_sysent = imgp->sysent;
        PROC_UNLOCK(p);
        if (p->p_sigacts != nullptr) {
            execsigs(p);
        }
        exec_setregs(td, imgp->entry_addr, stack_base, imgp->sysent->sv_psstrings);
        return 0;
    }
    if (imgp->auxargs != nullptr) {
        free(imgp->auxargs, M_TEMP);
    }
    if (imgp->vmspace_destroyed != 0) {
        exec_free_args(args);
        exit1(td, SIGABRT_STATUS);
    }
    return error;
}

} // namespace torva
