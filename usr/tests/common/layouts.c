/*
 * The records the programs hand to the kernel, checked at compile time against the sizes and
 * offsets the kernel gives them (its records of the same bytes).
 */
#include <signal.h>
#include <stddef.h>
#include <sys/linker.h>
#include <sys/module.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/thr.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/uuid.h>
#include <time.h>

_Static_assert(sizeof(struct timespec) == 8, "timespec");
_Static_assert(offsetof(struct timespec, tv_nsec) == 4, "timespec");
_Static_assert(sizeof(struct timeval) == 8, "timeval");
_Static_assert(offsetof(struct timeval, tv_usec) == 4, "timeval");
_Static_assert(sizeof(struct timezone) == 8, "timezone");
_Static_assert(sizeof(struct itimerval) == 16, "itimerval");
_Static_assert(offsetof(struct itimerval, it_value) == 8, "itimerval");
_Static_assert(sizeof(struct utsname) == 160, "utsname");
_Static_assert(offsetof(struct utsname, machine) == 128, "utsname");
_Static_assert(sizeof(struct uuid) == 16, "uuid");
_Static_assert(offsetof(struct uuid, clock_seq_hi_and_reserved) == 8, "uuid");
_Static_assert(offsetof(struct uuid, node) == 10, "uuid");
_Static_assert(sizeof(struct module_stat) == 48, "module_stat");
_Static_assert(offsetof(struct module_stat, refs) == 36, "module_stat");
_Static_assert(offsetof(struct module_stat, id) == 40, "module_stat");
_Static_assert(offsetof(struct module_stat, data) == 44, "module_stat");
_Static_assert(sizeof(struct kld_file_stat) == 2068, "kld_file_stat");
_Static_assert(offsetof(struct kld_file_stat, refs) == 1028, "kld_file_stat");
_Static_assert(offsetof(struct kld_file_stat, size) == 1040, "kld_file_stat");
_Static_assert(offsetof(struct kld_file_stat, pathname) == 1044, "kld_file_stat");
_Static_assert(sizeof(struct kld_sym_lookup) == 32, "kld_sym_lookup");
_Static_assert(offsetof(struct kld_sym_lookup, symname) == 12, "kld_sym_lookup");
_Static_assert(offsetof(struct kld_sym_lookup, symvalue) == 20, "kld_sym_lookup");
_Static_assert(offsetof(struct kld_sym_lookup, symsize) == 24, "kld_sym_lookup");
_Static_assert(sizeof(sigset_t) == 16, "sigset_t");
_Static_assert(sizeof(struct sigaction) == 24, "sigaction");
_Static_assert(offsetof(struct sigaction, sa_mask) == 8, "sigaction");
_Static_assert(sizeof(stack_t) == 12, "stack_t");
_Static_assert(sizeof(siginfo_t) == 72, "siginfo_t");
_Static_assert(offsetof(siginfo_t, si_code) == 8, "siginfo_t");
_Static_assert(offsetof(siginfo_t, si_addr) == 24, "siginfo_t");
_Static_assert(sizeof(mcontext_t) == 320, "mcontext_t");
_Static_assert(offsetof(mcontext_t, mc_mullo) == 140, "mcontext_t");
_Static_assert(offsetof(mcontext_t, mc_fpregs) == 152, "mcontext_t");
_Static_assert(offsetof(mcontext_t, mc_badvaddr) == 288, "mcontext_t");
_Static_assert(offsetof(mcontext_t, mc_len) == 292, "mcontext_t");
_Static_assert(offsetof(ucontext_t, uc_mcontext) == 16, "ucontext_t");
_Static_assert(offsetof(ucontext_t, uc_stack) == 340, "ucontext_t");
_Static_assert(sizeof(ucontext_t) == 372, "ucontext_t");
_Static_assert(sizeof(struct thr_param) == 56, "thr_param");
_Static_assert(offsetof(struct thr_param, tls_base) == 16, "thr_param");
_Static_assert(offsetof(struct thr_param, child_tid) == 24, "thr_param");
_Static_assert(offsetof(struct thr_param, flags) == 32, "thr_param");
_Static_assert(offsetof(struct thr_param, cpu) == 36, "thr_param");
_Static_assert(sizeof(struct stat) == 96, "stat");
_Static_assert(offsetof(struct stat, st_atim) == 24, "stat");
_Static_assert(offsetof(struct stat, st_size) == 48, "stat");
_Static_assert(offsetof(struct stat, st_blksize) == 64, "stat");
_Static_assert(offsetof(struct stat, st_gen) == 72, "stat");
_Static_assert(offsetof(struct stat, st_birthtim) == 80, "stat");
_Static_assert(sizeof(struct nstat) == 104, "nstat");
_Static_assert(offsetof(struct nstat, st_atim) == 28, "nstat");
_Static_assert(offsetof(struct nstat, st_size) == 56, "nstat");
_Static_assert(offsetof(struct nstat, st_blksize) == 72, "nstat");
_Static_assert(offsetof(struct nstat, st_birthtim) == 84, "nstat");
_Static_assert(sizeof(struct ostat) == 64, "ostat");
_Static_assert(offsetof(struct ostat, st_ino) == 4, "ostat");
_Static_assert(offsetof(struct ostat, st_size) == 20, "ostat");
_Static_assert(offsetof(struct ostat, st_atim) == 24, "ostat");
_Static_assert(offsetof(struct ostat, st_blksize) == 48, "ostat");
_Static_assert(offsetof(struct ostat, st_gen) == 60, "ostat");
_Static_assert(sizeof(struct statfs) == 472, "statfs");
_Static_assert(offsetof(struct statfs, f_syncwrites) == 72, "statfs");
_Static_assert(offsetof(struct statfs, f_namemax) == 184, "statfs");
_Static_assert(offsetof(struct statfs, f_fsid) == 192, "statfs");
_Static_assert(offsetof(struct statfs, f_fstypename) == 280, "statfs");
_Static_assert(offsetof(struct statfs, f_mntfromname) == 296, "statfs");
_Static_assert(offsetof(struct statfs, f_mntonname) == 384, "statfs");
