// The interpreter-script activator: a file starting with "#!" names the program that runs it.
// The interpreter, its one option argument and the script's path go before the original
// arguments (less the first), and the execution starts over with the interpreter.
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/kernel.h"
#include "sys/sys/module.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"

namespace torva {

namespace {

constexpr size_t SCRIPT_LOOK = 4096; // the most of the first line looked at

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

size_t kstrlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

} // namespace

int exec_shell_imgact(exec_image *imgp)
{
    const auto *image = reinterpret_cast<const char *>(imgp->image_header);
    if (image[0] != '#' || image[1] != '!') {
        return -1;
    }
    // An interpreter may not be a script itself.
    if (imgp->interpreted != 0) {
        return ENOEXEC;
    }
    imgp->interpreted = 1;
    size_t size = imgp->attr->va_size < static_cast<int64_t>(SCRIPT_LOOK)
                      ? static_cast<size_t>(imgp->attr->va_size)
                      : SCRIPT_LOOK;
    const char *end = image + size;

    const char *ihp = image + 2;
    while (ihp < end && blank(*ihp)) {
        ihp++;
    }
    if (ihp == end) {
        return ENOEXEC;
    }
    const char *interp = ihp;
    while (ihp < end && !blank(*ihp) && *ihp != '\n' && *ihp != '\0') {
        ihp++;
    }
    size_t interp_len = static_cast<size_t>(ihp - interp);
    if (interp_len == 0) {
        return ENOEXEC;
    }
    if (interp_len >= EXEC_INTERP_MAX) {
        return ENAMETOOLONG;
    }
    // The rest of the line, trailing blanks removed, is one option argument.
    while (ihp < end && blank(*ihp)) {
        ihp++;
    }
    const char *opt = ihp;
    while (ihp < end && *ihp != '\n' && *ihp != '\0') {
        ihp++;
    }
    const char *opt_end = ihp;
    while (opt_end > opt && blank(opt_end[-1])) {
        opt_end--;
    }
    size_t opt_len = static_cast<size_t>(opt_end - opt);

    exec_args *args = imgp->args;
    const char *fname = args->fname;
    size_t fname_len = kstrlen(fname);
    // What the new leading strings add, less the original first argument they replace.
    size_t offset = interp_len + 1 + fname_len + 1 + (opt_len != 0 ? opt_len + 1 : 0);
    size_t first_len = args->argc > 0 ? kstrlen(args->begin_argv) + 1 : 0;
    if (offset > first_len && offset - first_len > static_cast<size_t>(args->stringspace)) {
        return E2BIG;
    }
    // Shift the remaining strings (the arguments after the first, and the environment).
    char *rest = args->begin_argv + first_len;
    auto rest_len = static_cast<size_t>(args->endp - rest);
    char *new_rest = args->begin_argv + offset;
    __builtin_memmove(new_rest, rest, rest_len);
    args->begin_envv += static_cast<ptrdiff_t>(offset) - static_cast<ptrdiff_t>(first_len);
    args->endp += static_cast<ptrdiff_t>(offset) - static_cast<ptrdiff_t>(first_len);
    args->stringspace -= static_cast<int>(offset) - static_cast<int>(first_len);
    args->argc = (args->argc > 1 ? args->argc : 1) + 1 + (opt_len != 0 ? 1 : 0);

    char *at = args->begin_argv;
    __builtin_memcpy(at, interp, interp_len);
    at[interp_len] = '\0';
    at += interp_len + 1;
    if (opt_len != 0) {
        __builtin_memcpy(at, opt, opt_len);
        at[opt_len] = '\0';
        at += opt_len + 1;
    }
    // The script's path: fname lies after the strings in the buffer, so it is still intact.
    __builtin_memcpy(at, fname, fname_len + 1);

    __builtin_memcpy(imgp->interpreter_name, interp, interp_len);
    imgp->interpreter_name[interp_len] = '\0';
    return 0;
}

constinit const execsw shell_execsw = {exec_shell_imgact, "#!"};

int shell_modevent(module_t, int type, void *)
{
    switch (type) {
    case MOD_LOAD:
        if (exec_register(&shell_execsw) != 0) {
            printf("shellregister failed\n");
        }
        return 0;
    case MOD_UNLOAD:
        if (exec_unregister(&shell_execsw) != 0) {
            printf("shell unregister failed\n");
        }
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

namespace {

constinit moduledata_t shell_mod = {"shell", shell_modevent, nullptr};

} // namespace

DECLARE_MODULE(shell, shell_mod, SI_SUB_EXEC, SI_ORDER_ANY);

} // namespace torva
