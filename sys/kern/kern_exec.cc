// Program execution: replaces the calling process's program with the one a path names. The
// arguments are copied into a buffer of the exec map, the file is found and checked, the
// registered image activators recognise it (the ELF activator, the "#!" script activator), and
// the new address space, stack, credentials, signal actions and descriptors are set up.
#include "hw/memory.h"
#include "sys/kern/kern_clock.h"
#include "sys/kern/kern_exit.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pm_machdep.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/imgact.h"
#include "sys/sys/ktrace.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/shm.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sysent.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit sysentvec elf32_nimbrel_sysvec = [] {
    sysentvec sv{};
    sv.sv_size = SYS_MAXSYSCALL;
    sv.sv_table = sysent;
    sv.sv_fixup = elf32_nimbrel_fixup;
    sv.sv_sendsig = sendsig;
    sv.sv_sigcode = sigcode;
    sv.sv_szsigcode = &szsigcode;
    sv.sv_name = "Nimbrel ELF32";
    sv.sv_imgact_try = nullptr;
    sv.sv_minsigstksz = 2048;
    sv.sv_pagesize = 4096;
    sv.sv_minuser = 0;
    sv.sv_maxuser = 0x80000000;
    sv.sv_usrstack = 0x3ffff000;
    sv.sv_psstrings = 0x3fffeff0;
    sv.sv_stackprot = VM_PROT_ALL;
    sv.sv_copyout_strings = exec_copyout_strings;
    sv.sv_setregs = exec_setregs;
    sv.sv_fixlimit = nullptr;
    sv.sv_maxssiz = nullptr;
    sv.sv_flags = 0x109;
    sv.sv_coredump = nullptr;
    return sv;
}();

constinit sysentvec null_sysvec = [] {
    sysentvec sv{};
    sv.sv_size = 0;
    sv.sv_table = nullptr;
    sv.sv_fixup = nullptr;
    sv.sv_sendsig = nullptr;
    sv.sv_sigcode = nullptr;
    sv.sv_szsigcode = nullptr;
    sv.sv_name = "null";
    sv.sv_imgact_try = nullptr;
    sv.sv_minsigstksz = 0;
    sv.sv_pagesize = 4096;
    sv.sv_minuser = 0;
    sv.sv_maxuser = 0x80000000;
    sv.sv_usrstack = 0x3ffff000;
    sv.sv_psstrings = 0x3fffeff0;
    sv.sv_stackprot = VM_PROT_ALL;
    sv.sv_copyout_strings = nullptr;
    sv.sv_setregs = nullptr;
    sv.sv_fixlimit = nullptr;
    sv.sv_maxssiz = nullptr;
    sv.sv_flags = 0;
    sv.sv_coredump = nullptr;
    return sv;
}();

constinit int ps_arg_cache_limit = 256;
SYSCTL_INT(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit, 0, "");

namespace {

constexpr int EXIT_STATUS_ABORT = 6; // as if killed by signal 6
constexpr int AUXV_DEFAULT_WORDS = 32;
constexpr uint32_t VNODE_WRITECOUNT_NONE = 0;
constexpr uint16_t MODE_ANY_EXEC = 0111;
constexpr uint16_t MODE_SETUID = 04000;
constexpr uint16_t MODE_SETGID = 02000;
constexpr long NOTE_EXEC_HINT = 0x20000000;
constexpr uint32_t KTRFAC_ROOT_BIT = 0x80000000;
// The lookup of the program (an open request) and of an interpreter.
constexpr uint32_t EXEC_LOOKUP_FLAGS =
    NAMEF_LOCK_LEAF | NAMEF_FOLLOW | NAMEF_SAVE_NAME | NAMEF_OPEN | NAMEF_MPSAFE;
constexpr uint32_t INTERP_LOOKUP_FLAGS = EXEC_LOOKUP_FLAGS & ~NAMEF_OPEN;

uint32_t round4(uint32_t n)
{
    return (n + 3) & ~3u;
}

void *uaddr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

size_t kstrlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

bool prefix(const char *s, const char *p)
{
    for (; *p != '\0'; s++, p++) {
        if (*s != *p) {
            return false;
        }
    }
    return true;
}

// The buffer of one execution, from the exec map (waiting for room).
int exec_alloc_buf(exec_args *args)
{
    uint32_t kva = kmem_alloc_wait(exec_map, static_cast<uint32_t>(EXEC_ARGS_BYTES));
    if (kva == 0) {
        return ENOMEM;
    }
    args->buf = static_cast<char *>(hw::kva_to_host(kva));
    args->fname = args->buf + ARG_MAX;
    args->begin_argv = args->buf;
    args->endp = args->buf;
    args->stringspace = ARG_MAX;
    return 0;
}

// Appends the strings of a null-terminated kernel vector to the argument strings.
int add_kernel_strings(exec_args *args, const char *const *vec, int32_t *count)
{
    for (; *vec != nullptr; vec++) {
        size_t n = kstrlen(*vec);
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

// Appends the strings of a user vector.
int add_user_strings(exec_args *args, uint32_t vec, int32_t *count)
{
    for (;; vec += 4) {
        uint32_t word = 0;
        if (copyin(uaddr(vec), &word, sizeof(word)) != 0) {
            return EFAULT;
        }
        word = __builtin_bswap32(word);
        if (word == 0) {
            return 0;
        }
        size_t len = 0;
        int error = copyinstr(uaddr(word), args->endp, static_cast<size_t>(args->stringspace), &len);
        if (error != 0) {
            return error == ENAMETOOLONG ? E2BIG : error;
        }
        args->endp += len;
        args->stringspace -= static_cast<int>(len);
        (*count)++;
    }
}

// Releases what a lookup and the checks left held on the image's file.
void exec_release_vnode(exec_image *imgp, nameidata *nd, bool clear_text)
{
    exec_unmap_first_page(imgp);
    if (imgp->vp != nullptr) {
        if (clear_text) {
            imgp->vp->v_vflag &= ~VV_TEXT;
        }
        bool giant = (nd->cn.flags & NAMEF_GIANT_HELD) != 0;
        nd->cn.flags &= ~NAMEF_GIANT_HELD;
        NDFREE(nd, NDFREE_ONLY_PATH_BUFFER);
        vput(imgp->vp);
        imgp->vp = nullptr;
        // Giant, when the lookup took it for a file system that needs it.
        if (giant) {
            mtx_unlock(&Giant);
        }
    }
    if (imgp->object != nullptr) {
        vm_object_deallocate(imgp->object);
        imgp->object = nullptr;
    }
}

// The activators tried in order: the vector's own hook first, then the list.
int exec_activate(exec_image *imgp)
{
    int (*tried)(exec_image *) = nullptr;
    sysentvec *sv = imgp->proc->p_sysent;
    if (sv != nullptr && sv->sv_imgact_try != nullptr) {
        tried = sv->sv_imgact_try;
        int error = tried(imgp);
        if (error != -1) {
            return error;
        }
    }
    if (execsw_list == nullptr) {
        return -1;
    }
    for (int i = 0; execsw_list[i] != nullptr; i++) {
        if (execsw_list[i]->ex_imgact == nullptr || execsw_list[i]->ex_imgact == tried) {
            continue;
        }
        int error = execsw_list[i]->ex_imgact(imgp);
        if (error != -1) {
            return error;
        }
    }
    return -1;
}

// The big-TLB set-up of an execution: the old registration is released first (remembered in
// old_bits and old_size for the failure path), then the environment may ask for a new one.
int exec_btlb_setup(thread *td, exec_args *args, int *old_bits, uint32_t *old_size)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    int bits = p->p_flag2 & (P2_BTLB_EXEC | P2_BTLB_EXEC_ALL);
    if (bits != 0) {
        *old_size = btlb_proc_unregister(p);
        *old_bits = bits;
        p->p_flag2 &= ~(P2_BTLB_EXEC | P2_BTLB_EXEC_ALL);
    }
    PROC_UNLOCK(p);
    int mode = 0;
    uint32_t megabytes = 0;
    int error = exec_btlb_env(args, &mode, &megabytes);
    if (error != 0 || mode == 0) {
        return error;
    }
    if (btlb_wired_mem_sz == 0) {
        log(LOG_ERR, "Wired TLB mem size not configured in the system\n");
        return ENOMEM;
    }
    error = suser(td);
    if (error != 0) {
        return error;
    }
    int rv = btlb_proc_register(megabytes);
    if (rv != 0) {
        // A refusal that names the area's owner instead of an error is still a refusal.
        return rv > 0 && rv <= ELAST ? rv : EBUSY;
    }
    PROC_LOCK(p);
    p->p_flag2 |= mode == 1 ? P2_BTLB_EXEC : P2_BTLB_EXEC_ALL;
    PROC_UNLOCK(p);
    return 0;
}

const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c != '\0'; c++) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    return name;
}

} // namespace

int exec_btlb_env(const exec_args *args, int *mode, uint32_t *megabytes)
{
    *mode = 0;
    *megabytes = 0;
    bool sized = false;
    const char *s = args->begin_envv;
    for (int32_t i = 0; i < args->envc; i++) {
        size_t n = kstrlen(s);
        if (__builtin_strcmp(s, "BTLB_FLAG=BTLB_EXEC_ALL") == 0) {
            *mode = 2;
        } else if (__builtin_strcmp(s, "BTLB_FLAG=BTLB_EXEC") == 0) {
            *mode = 1;
        } else if (prefix(s, "BTLB_SIZE_MB=")) {
            const char *v = s + 13;
            // A decimal number of megabytes that fits the big-TLB code's 32-bit size.
            uint64_t value = 0;
            bool ok = *v != '\0';
            for (const char *c = v; ok && *c != '\0'; c++) {
                if (*c < '0' || *c > '9') {
                    ok = false;
                    break;
                }
                value = value * 10 + static_cast<uint64_t>(*c - '0');
                if (value > 0xffffffffu) {
                    ok = false;
                }
            }
            if (!ok || value == 0) {
                log(LOG_ERR, "malformed expression in BTLB_SIZE_MB env variable (%s)\n", v);
                return EINVAL;
            }
            *megabytes = static_cast<uint32_t>(value);
            sized = true;
        }
        s += n + 1;
    }
    if (sized && *mode == 0) {
        log(LOG_ERR, "BTLB_SIZE_MB requires BTLB_FLAG to be also set\n");
        return EINVAL;
    }
    return 0;
}

int exec_copyin_args(exec_args *args, const char *path, int segment, uint32_t argv, uint32_t envv)
{
    *args = exec_args{};
    if (argv == 0) {
        return EFAULT;
    }
    int error = exec_alloc_buf(args);
    if (error != 0) {
        return error;
    }
    size_t len = 0;
    if (segment == 1) {
        len = kstrlen(path) + 1;
        if (len > EXEC_PATH_MAX) {
            error = ENAMETOOLONG;
        } else {
            __builtin_memcpy(args->fname, path, len);
        }
    } else {
        error = copyinstr(path, args->fname, EXEC_PATH_MAX, &len);
    }
    if (error == 0) {
        error = add_user_strings(args, argv, &args->argc);
    }
    args->begin_envv = args->endp;
    if (error == 0 && envv != 0) {
        error = add_user_strings(args, envv, &args->envc);
    }
    if (error != 0) {
        exec_free_args(args);
    }
    return error;
}

int exec_kernel_args(exec_args *args, const char *path, const char *const *argv,
                     const char *const *envv)
{
    *args = exec_args{};
    if (argv == nullptr) {
        return EFAULT;
    }
    int error = exec_alloc_buf(args);
    if (error != 0) {
        return error;
    }
    size_t n = kstrlen(path);
    if (n + 1 > EXEC_PATH_MAX) {
        exec_free_args(args);
        return ENAMETOOLONG;
    }
    __builtin_memcpy(args->fname, path, n + 1);
    error = add_kernel_strings(args, argv, &args->argc);
    args->begin_envv = args->endp;
    if (error == 0 && envv != nullptr) {
        error = add_kernel_strings(args, envv, &args->envc);
    }
    if (error != 0) {
        exec_free_args(args);
    }
    return error;
}

void exec_free_args(exec_args *args)
{
    if (args->buf != nullptr) {
        kmem_free_wakeup(exec_map, hw::host_to_kva(args->buf), static_cast<uint32_t>(EXEC_ARGS_BYTES));
        args->buf = nullptr;
    }
}

int exec_check_permissions(exec_image *imgp)
{
    vnode *vp = imgp->vp;
    vattr *attr = imgp->attr;
    thread *td = curthread;
    int error = VOP_GETATTR(vp, attr, td->td_ucred, td);
    if (error != 0) {
        return error;
    }
    if (vp->v_mount != nullptr && (vp->v_mount->flag & MNTF_NOEXEC) != 0) {
        return EACCES;
    }
    if ((attr->va_mode & MODE_ANY_EXEC) == 0 || attr->va_type != VREG) {
        return EACCES;
    }
    if (attr->va_size == 0) {
        return ENOEXEC;
    }
    error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
    if (error != 0) {
        return error;
    }
    if (vp->v_writecount != static_cast<int32_t>(VNODE_WRITECOUNT_NONE)) {
        return ETXTBSY;
    }
    return VOP_OPEN(vp, FREAD, td->td_ucred, td, -1);
}

int exec_map_first_page(exec_image *imgp)
{
    exec_unmap_first_page(imgp);
    vm_object *object = imgp->vp != nullptr ? v_object(imgp->vp) : nullptr;
    if (object == nullptr) {
        return EACCES;
    }
    sf_buf *sf = vm_imgact_map_page(object, 0);
    if (sf == nullptr) {
        return EIO;
    }
    imgp->firstpage = sf;
    imgp->image_header = static_cast<const uint8_t *>(hw::kva_to_host(sf_buf_kva(sf)));
    return 0;
}

void exec_unmap_first_page(exec_image *imgp)
{
    if (imgp->firstpage != nullptr) {
        vm_imgact_unmap_page(imgp->firstpage);
        imgp->firstpage = nullptr;
        imgp->image_header = nullptr;
    }
}

int exec_new_vmspace(exec_image *imgp, sysentvec *sv)
{
    imgp->vmspace_destroyed = 1;
    proc *p = imgp->proc;
    eventhandler_invoke<void(void *, proc *)>("process_exec", p);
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
    PROC_LOCK(p);
    p->p_flag2 &= ~0x40;
    PROC_UNLOCK(p);
    auto ssiz = static_cast<uint32_t>(sv->sv_maxssiz != nullptr ? *sv->sv_maxssiz : maxssiz);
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
    sysentvec *sv = imgp->proc->p_sysent;
    auto strings_len = static_cast<uint32_t>(ARG_MAX - args->stringspace);
    // The signal trampoline goes directly below the process-strings record.
    uint32_t szsig = sv->sv_szsigcode != nullptr ? static_cast<uint32_t>(*sv->sv_szsigcode) : 0;
    uint32_t destp = sv->sv_psstrings - szsig - PAGE_SIZE - round4(strings_len);
    if (szsig != 0) {
        copyout(sv->sv_sigcode, uaddr(sv->sv_psstrings - szsig), szsig);
        Mips_SyncIDCaches_selected(0xffffffffu, sv->sv_psstrings - szsig, szsig);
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
            size_t n = kstrlen(s);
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

int kern_execve(thread *td, exec_args *args, void *mac)
{
    (void)mac; // no security policy can be loaded: no label transition to prepare
    proc *p = td->td_proc;
    if ((p->p_flag & P_HADTHREADS) != 0) {
        PROC_LOCK(p);
        if (thread_single(SINGLE_BOUNDARY) != 0) {
            PROC_UNLOCK(p);
            return -1;
        }
        PROC_UNLOCK(p);
    }
    PROC_LOCK(p);
    p->p_flag |= P_INEXEC;
    PROC_UNLOCK(p);

    exec_image image_params{};
    vattr attr{};
    exec_image *imgp = &image_params;
    imgp->proc = p;
    imgp->attr = &attr;
    imgp->args = args;
    imgp->interpreter_name = args->buf + ARG_MAX + EXEC_PATH_MAX;

    ucred *newcred = nullptr;
    ucred *oldcred = nullptr;
    uidinfo *euip = nullptr;
    vnode *textvp = nullptr;
    vnode *tracevp = nullptr;
    ucred *tracecred = nullptr;
    pargs *oldargs = nullptr;
    pargs *newargs = nullptr;
    sigacts *oldsigacts = nullptr;
    sigacts *newsigacts = nullptr;
    int old_btlb_bits = 0;
    uint32_t old_btlb_size = 0;
    nameidata nd{};
    const char *path = args->fname;
    uint32_t lookup_flags = EXEC_LOOKUP_FLAGS;
    int error = exec_btlb_setup(td, args, &old_btlb_bits, &old_btlb_size);
    if (error != 0) {
        goto exec_fail;
    }

interpret:
    NDINIT(&nd, NAMEOP_LOOKUP, lookup_flags, UIO_SYSSPACE, path, td);
    error = namei(&nd);
    if (error != 0) {
        goto exec_fail;
    }
    imgp->vp = nd.vp;
    {
        error = exec_check_permissions(imgp);
        if (error != 0) {
            exec_release_vnode(imgp, &nd, false);
            goto exec_fail;
        }
        imgp->object = v_object(imgp->vp);
        vm_object_reference(imgp->object);
        bool text_set = (imgp->vp->v_vflag & VV_TEXT) != 0;
        imgp->vp->v_vflag |= VV_TEXT;
        error = exec_map_first_page(imgp);
        if (error == 0) {
            error = exec_activate(imgp);
            if (error == -1) {
                error = ENOEXEC;
            }
        }
        if (error != 0) {
            exec_release_vnode(imgp, &nd, !text_set);
            goto exec_fail;
        }
    }
    if (imgp->interpreted != 0) {
        // A script: its interpreter is looked up and activated in its place.
        exec_release_vnode(imgp, &nd, true);
        path = imgp->interpreter_name;
        lookup_flags = INTERP_LOOKUP_FLAGS;
        goto interpret;
    }

    {
        sysentvec *sv = p->p_sysent;
        uint32_t stack_base = sv->sv_copyout_strings != nullptr ? sv->sv_copyout_strings(imgp)
                                                                : exec_copyout_strings(imgp);
        if (sv->sv_fixup != nullptr) {
            sv->sv_fixup(&stack_base, imgp);
        } else {
            stack_base -= 4;
            suword32(uaddr(stack_base), args->argc);
        }

        fdunshare(p, td);
        newcred = crget();
        euip = uifind(attr.va_uid);
        auto arglen = static_cast<int>(args->begin_envv - args->begin_argv);
        if (arglen + 12 <= ps_arg_cache_limit) {
            newargs = pargs_alloc(arglen);
            __builtin_memcpy(newargs->ar_args, args->begin_argv, static_cast<size_t>(arglen));
        }
        fdcloseexec(td);
        textvp = imgp->vp;
        vref(textvp);

        PROC_LOCK(p);
        if (sigacts_shared(p->p_sigacts) != 0) {
            oldsigacts = p->p_sigacts;
            PROC_UNLOCK(p);
            newsigacts = sigacts_alloc();
            sigacts_copy(newsigacts, oldsigacts);
            PROC_LOCK(p);
            p->p_sigacts = newsigacts;
            newsigacts = nullptr;
        }
        stopprofclock(p);
        execsigs(p);
        const char *name = last_component(path);
        size_t n = 0;
        for (; n < MAXCOMLEN && name[n] != '\0'; n++) {
            p->p_comm[n] = name[n];
        }
        for (; n <= MAXCOMLEN; n++) {
            p->p_comm[n] = '\0';
        }
        eventhandler_invoke<void(void *, proc *)>("process_exec1", p);
        p->p_flag |= P_EXEC;
        if (p->p_pptr != nullptr && (p->p_flag & P_PPWAIT) != 0) {
            p->p_flag &= ~P_PPWAIT;
            cv_broadcast(&p->p_pwait);
        }

        // Set-id programs, unless the file system refuses them or the process is traced.
        bool honour = (imgp->vp->v_mount == nullptr ||
                       (imgp->vp->v_mount->flag & MNTF_NOSUID) == 0) &&
                      (p->p_flag & P_TRACED) == 0;
        bool suid = honour && (attr.va_mode & MODE_SETUID) != 0;
        bool sgid = honour && (attr.va_mode & MODE_SETGID) != 0;
        oldcred = p->p_ucred;
        bool changing = (suid && oldcred->cr_uid != attr.va_uid) ||
                        (sgid && oldcred->cr_groups[0] != attr.va_gid);
        if (changing) {
            setsugid(p);
            mtx_lock(&ktrace_mtx);
            if (p->p_tracevp != nullptr && suser_cred(oldcred, SUSER_ALLOWJAIL) != 0 &&
                (static_cast<uint32_t>(p->p_traceflag) & KTRFAC_ROOT_BIT) == 0) {
                p->p_traceflag = 0;
                tracevp = p->p_tracevp;
                p->p_tracevp = nullptr;
                tracecred = p->p_tracecred;
                p->p_tracecred = nullptr;
            }
            mtx_unlock(&ktrace_mtx);
            PROC_UNLOCK(p);
            setugidsafety(td);
            error = fdcheckstd(td);
            if (error != 0) {
                oldcred = nullptr;
                goto done1;
            }
            PROC_LOCK(p);
            crcopy(newcred, oldcred);
            if (suid) {
                change_euid(newcred, euip);
            }
            if (sgid) {
                change_egid(newcred, attr.va_gid);
            }
            change_svuid(newcred, newcred->cr_uid);
            change_svgid(newcred, newcred->cr_groups[0]);
            p->p_ucred = newcred;
            newcred = nullptr;
        } else {
            if (oldcred->cr_uid == oldcred->cr_ruid && oldcred->cr_groups[0] == oldcred->cr_rgid) {
                p->p_flag &= ~P_SUGID;
            }
            if (oldcred->cr_svuid != oldcred->cr_uid || oldcred->cr_svgid != oldcred->cr_groups[0]) {
                crcopy(newcred, oldcred);
                change_svuid(newcred, newcred->cr_uid);
                change_svgid(newcred, newcred->cr_groups[0]);
                p->p_ucred = newcred;
                newcred = nullptr;
            } else {
                oldcred = nullptr;
            }
        }

        vnode *oldtextvp = p->p_textvp;
        p->p_textvp = textvp;
        textvp = oldtextvp;
        knote(&p->p_klist, NOTE_EXEC_HINT, 1);
        p->p_flag &= ~P_INEXEC;
        if ((p->p_flag & P_TRACED) != 0) {
            psignal(p, SIGTRAP);
        }
        p->p_acflag &= static_cast<uint16_t>(~AFORK);
        oldargs = p->p_args;
        p->p_args = newargs;
        newargs = nullptr;
        PROC_UNLOCK(p);
        cred_update_thread(td);

        if (sv->sv_setregs != nullptr) {
            sv->sv_setregs(td, imgp->entry_addr, stack_base, sv->sv_psstrings);
        } else {
            exec_setregs(td, imgp->entry_addr, stack_base, sv->sv_psstrings);
        }
    }

done1:
    // Clean-up on every path past the activation.
    if (euip != nullptr) {
        uifree(euip);
    }
    if (textvp != nullptr) {
        vrele(textvp);
    }
    if (tracevp != nullptr) {
        vrele(tracevp);
    }
    if (tracecred != nullptr) {
        crfree(tracecred);
    }
    if (oldcred != nullptr) {
        crfree(oldcred);
    }
    if (newcred != nullptr) {
        crfree(newcred);
    }
    if (oldargs != nullptr) {
        pargs_drop(oldargs);
    }
    if (newargs != nullptr) {
        pargs_drop(newargs);
    }
    if (oldsigacts != nullptr) {
        sigacts_free(oldsigacts);
    }
    exec_release_vnode(imgp, &nd, false);
    if (error == 0) {
        if ((p->p_flag & P_HADTHREADS) != 0) {
            PROC_LOCK(p);
            thread_single(SINGLE_EXIT);
            PROC_UNLOCK(p);
        }
        return 0;
    }

exec_fail:
    if (imgp->auxargs != nullptr) {
        free(imgp->auxargs, M_TEMP);
        imgp->auxargs = nullptr;
    }
    PROC_LOCK(p);
    p->p_flag &= ~P_INEXEC;
    if ((p->p_flag2 & (P2_BTLB_EXEC | P2_BTLB_EXEC_ALL)) != 0) {
        btlb_proc_unregister(p);
    }
    p->p_flag2 = (p->p_flag2 & ~(P2_BTLB_EXEC | P2_BTLB_EXEC_ALL)) | old_btlb_bits;
    if (old_btlb_bits != 0 && btlb_proc_register(old_btlb_size) != 0) {
        log(LOG_ERR, "pid %d (%s) failed to reregister btlbprocess\n", p->p_pid, p->p_comm);
        imgp->vmspace_destroyed = 1;
    }
    PROC_UNLOCK(p);
    if (imgp->vmspace_destroyed != 0) {
        exec_free_args(args);
        exit1(td, EXIT_STATUS_ABORT);
    }
    if ((p->p_flag & P_HADTHREADS) != 0) {
        PROC_LOCK(p);
        thread_single_end();
        PROC_UNLOCK(p);
    }
    return error;
}

// ---- The system calls -----------------------------------------------------------------------------

int execve(thread *td, const execve_args *uap)
{
    exec_args args;
    int error = exec_copyin_args(&args, static_cast<const char *>(uaddr(uap->fname)), 0,
                                 uap->argv, uap->envv);
    if (error == 0) {
        error = kern_execve(td, &args, nullptr);
    }
    exec_free_args(&args);
    return error;
}

int __mac_execve(thread *td, const __mac_execve_args *uap)
{
    uint8_t label_request[8];
    int error = copyin(uaddr(uap->mac_p), label_request, sizeof(label_request));
    if (error != 0) {
        return error;
    }
    exec_args args;
    error = exec_copyin_args(&args, static_cast<const char *>(uaddr(uap->fname)), 0, uap->argv,
                             uap->envv);
    if (error == 0) {
        error = kern_execve(td, &args, label_request);
    }
    exec_free_args(&args);
    return error;
}

// ---- The activator list -----------------------------------------------------------------------------

constinit const execsw **execsw_list = nullptr;

int exec_register(const execsw *entry)
{
    int count = 2; // the new entry and the terminator
    if (execsw_list != nullptr) {
        for (int i = 0; execsw_list[i] != nullptr; i++) {
            count++;
        }
    }
    auto **list = static_cast<const execsw **>(
        malloc(static_cast<size_t>(count) * sizeof(const execsw *), M_TEMP, M_WAITOK));
    if (list == nullptr) {
        return ENOMEM;
    }
    int n = 0;
    if (execsw_list != nullptr) {
        for (; execsw_list[n] != nullptr; n++) {
            list[n] = execsw_list[n];
        }
        free(execsw_list, M_TEMP);
    }
    list[n++] = entry;
    list[n] = nullptr;
    execsw_list = list;
    return 0;
}

int exec_unregister(const execsw *entry)
{
    if (execsw_list == nullptr) {
        panic("unregister with no handlers left?\n");
    }
    int count = 0;
    bool found = false;
    for (; execsw_list[count] != nullptr; count++) {
        found = found || execsw_list[count] == entry;
    }
    if (!found) {
        return ENOENT;
    }
    auto **list = static_cast<const execsw **>(
        malloc(static_cast<size_t>(count) * sizeof(const execsw *), M_TEMP, M_WAITOK));
    if (list == nullptr) {
        return ENOMEM;
    }
    int n = 0;
    for (int i = 0; execsw_list[i] != nullptr; i++) {
        if (execsw_list[i] != entry) {
            list[n++] = execsw_list[i];
        }
    }
    list[n] = nullptr;
    free(execsw_list, M_TEMP);
    execsw_list = list;
    return 0;
}

// ---- The settings of the calling process's vector -------------------------------------------------

namespace {

sysentvec *caller_sysvec(sysctl_req *req)
{
    thread *td = req != nullptr && req->td != nullptr ? req->td : curthread;
    sysentvec *sv = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_sysent : nullptr;
    return sv != nullptr ? sv : &elf32_nimbrel_sysvec;
}

} // namespace

int sysctl_kern_usrstack(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t v = caller_sysvec(req)->sv_usrstack;
    return sysctl_handle_long(oidp, &v, 0, req);
}

int sysctl_kern_ps_strings(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t v = caller_sysvec(req)->sv_psstrings;
    return sysctl_handle_long(oidp, &v, 0, req);
}

int sysctl_kern_stackprot(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t v = caller_sysvec(req)->sv_stackprot;
    return sysctl_handle_int(oidp, &v, 0, req);
}

SYSCTL_PROC(_kern, 32, ps_strings, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_ps_strings,
            "LU", "");
SYSCTL_PROC(_kern, 33, usrstack, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_usrstack,
            "LU", "");
SYSCTL_PROC(_kern, OID_AUTO, stackprot, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_stackprot, "I", "");

} // namespace torva
