// Any first page of a script through the script activator, with the first input byte choosing the
// arguments the script was called with (none to three, and one or two environment strings). The
// activator takes a "#!" file or lets it pass (-1); a refusal is ENOEXEC, ENAMETOOLONG or E2BIG;
// when it takes the file, the interpreter name is a word of the first line below 4096 bytes, the
// argument strings are the interpreter, at most one option, the script's path and the original
// arguments after the first, the environment follows unchanged, and the record's counts, ends
// and free space agree with the strings. A second activation of the same image is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/vnode.h"

namespace {

using namespace torva;

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "imgact_shell_fuzz.cc:%d: check failed\n", line);
        std::abort();
    }
}

constexpr size_t PAGE = 4096;
const char *const PATH = "/usr/local/script";

std::vector<char> buffer(EXEC_ARGS_BYTES);

void add(exec_args *args, const std::string &s, int32_t *count)
{
    std::memcpy(args->endp, s.c_str(), s.size() + 1);
    args->endp += s.size() + 1;
    args->stringspace -= static_cast<int>(s.size() + 1);
    (*count)++;
}

std::vector<std::string> strings(const char *from, int32_t n)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; i++) {
        out.emplace_back(from);
        from += out.back().size() + 1;
    }
    return out;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t choice = data[0];
    data++;
    size--;
    // The file's first page, zero beyond the end of the file; the file may be longer.
    static uint8_t page[PAGE];
    std::memset(page, 0, sizeof(page));
    std::memcpy(page, data, size < PAGE ? size : PAGE);

    exec_args args{};
    args.buf = buffer.data();
    args.fname = args.buf + ARG_MAX;
    std::strcpy(args.fname, PATH);
    args.begin_argv = args.endp = args.buf;
    // On request a string space that the given strings nearly fill, for the E2BIG side.
    std::vector<std::string> argv_in = {"script", "one", "two"};
    argv_in.resize(choice & 3);
    std::vector<std::string> envv_in = {"HOME=/"};
    if ((choice & 4) != 0) {
        envv_in.push_back("TERM=vt100");
    }
    int given = 0;
    for (const std::string &s : argv_in) {
        given += static_cast<int>(s.size() + 1);
    }
    for (const std::string &s : envv_in) {
        given += static_cast<int>(s.size() + 1);
    }
    const int base = (choice & 0x80) != 0 ? given + ((choice >> 4) & 7) * 4 : ARG_MAX;
    args.stringspace = base;
    for (const std::string &a : argv_in) {
        add(&args, a, &args.argc);
    }
    args.begin_envv = args.endp;
    for (const std::string &e : envv_in) {
        add(&args, e, &args.envc);
    }
    int32_t argc_before = args.argc;

    vattr attr{};
    attr.va_size = static_cast<int64_t>(size);
    exec_image image{};
    image.attr = &attr;
    image.image_header = page;
    image.args = &args;
    image.interpreter_name = args.buf + ARG_MAX + EXEC_PATH_MAX;

    int error = exec_shell_imgact(&image);
    if (page[0] != '#' || page[1] != '!') {
        check(error == -1);
        return 0;
    }
    check(error == 0 || error == ENOEXEC || error == ENAMETOOLONG || error == E2BIG);
    check(image.interpreted == 1);
    if (error != 0) {
        return 0;
    }
    // The interpreter: a word of the first line.
    std::string interp = image.interpreter_name;
    check(!interp.empty() && interp.size() < EXEC_INTERP_MAX);
    for (char c : interp) {
        check(!blank(c) && c != '\n');
    }
    const char *line = reinterpret_cast<const char *>(page) + 2;
    size_t look = size < PAGE ? size : PAGE;
    size_t at = 0;
    while (at + 2 < look && blank(line[at])) {
        at++;
    }
    check(std::strncmp(line + at, interp.c_str(), interp.size()) == 0);

    // The strings: interpreter, option?, path, the original arguments after the first, then the
    // environment; counts, ends and space agree.
    bool option = args.argc == (argc_before > 1 ? argc_before : 1) + 2;
    check(args.argc == (argc_before > 1 ? argc_before : 1) + 1 + (option ? 1 : 0));
    std::vector<std::string> argv = strings(args.begin_argv, args.argc);
    check(argv[0] == interp);
    size_t next = 1;
    if (option) {
        const std::string &opt = argv[1];
        check(!opt.empty() && !blank(opt.front()) && !blank(opt.back()));
        check(opt.find('\n') == std::string::npos);
        next = 2;
    }
    check(argv[next] == PATH);
    for (size_t i = 1; i < argv_in.size(); i++) {
        check(argv[next + i] == argv_in[i]);
    }
    check(args.begin_envv == args.begin_argv + [&] {
        size_t n = 0;
        for (const std::string &a : argv) {
            n += a.size() + 1;
        }
        return n;
    }());
    check(strings(args.begin_envv, args.envc) == envv_in);
    size_t envlen = 0;
    for (const std::string &e : envv_in) {
        envlen += e.size() + 1;
    }
    check(args.endp == args.begin_envv + envlen);
    check(args.stringspace >= 0);
    // The space was counted from the strings' start: what is left is the rest.
    check(args.stringspace == base - static_cast<int>(args.endp - args.begin_argv));

    // An interpreter may not be a script itself.
    check(exec_shell_imgact(&image) == ENOEXEC);
    return 0;
}
