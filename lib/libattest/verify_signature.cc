// Verification of in-memory data by the external verification tool. The data, its signature and
// the tool's report live in a private directory made for the call.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_error(char *errbuf, int size, const char *message, const std::string &file, int err)
{
    if (errbuf && size > 0)
        std::snprintf(errbuf, static_cast<size_t>(size), "%s, file name: %s, system error: %s",
                      message, file.c_str(), std::strerror(err));
}

// Creates a file that must not exist yet and is not a link, and writes all of the bytes.
bool write_new_file(const std::string &path, const char *data, int len, bool *opened)
{
    *opened = false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    *opened = true;
    const char *p = data;
    size_t left = len > 0 ? static_cast<size_t>(len) : 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// Runs the tool with an argument vector (no shell), its standard output on the null device.
int run_tool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            if (null_fd != STDOUT_FILENO)
                close(null_fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Copies the tool's report into errbuf, without the tool's own name before each line.
void copy_report(const std::string &res, char *errbuf, int size)
{
    if (!errbuf || size <= 0)
        return;
    errbuf[0] = '\0';
    FILE *f = std::fopen(res.c_str(), "r");
    if (!f) {
        put_error(errbuf, size, "Unable to determine error because cannot open file", res, errno);
        return;
    }
    static const char kPrefix[] = "verify-sig: ";
    size_t used = 0, room = static_cast<size_t>(size) - 1;
    char line[1024];
    while (used < room && std::fgets(line, sizeof(line), f)) {
        const char *text = line;
        if (std::strncmp(text, kPrefix, sizeof(kPrefix) - 1) == 0)
            text += sizeof(kPrefix) - 1;
        size_t n = std::strlen(text);
        if (n > room - used)
            n = room - used;
        std::memcpy(errbuf + used, text, n);
        used += n;
    }
    errbuf[used] = '\0';
    std::fclose(f);
}

} // namespace

extern "C" int verify_signature(const char *data, int data_len, const char *sig, int sig_len,
                                const char *cert, const char *ca, int flag, char *errbuf,
                                int errbuf_size)
{
    return attest::no_throw<int>(-1, [&]() -> int {
        if (errbuf && errbuf_size > 0)
            errbuf[0] = '\0';
        char dir_template[] = "/tmp/message-XXXXXX";
        if (!mkdtemp(dir_template)) {
            put_error(errbuf, errbuf_size, "unable to make temporary file", "/tmp/message-XXXXXX",
                      errno);
            return -1;
        }
        const std::string dir = dir_template;
        const std::string message = dir + "/message";
        const std::string sig_file = message + ".sig";
        const std::string res_file = message + ".res";
        int result = -1;
        bool opened = false;
        if (!data || !write_new_file(message, data, data_len, &opened)) {
            put_error(errbuf, errbuf_size, "unable to write to file", message, data ? errno : EINVAL);
        } else if (!sig) {
            put_error(errbuf, errbuf_size, "unable to write to file", sig_file, EINVAL);
        } else if (!write_new_file(sig_file, sig, sig_len, &opened)) {
            put_error(errbuf, errbuf_size, opened ? "unable to write to file" : "unable to open file",
                      sig_file, errno);
        } else {
            const std::string tool = attest_verify_sig_tool();
            std::vector<std::string> base = {tool, "-d"};
            if (flag == 1)
                base.push_back("-n");
            int status = -1;
            if (ca && access(ca, R_OK) == 0) {
                std::vector<std::string> args = base;
                args.insert(args.end(), {"-c", ca, "-e", res_file, sig_file});
                status = run_tool(args);
            }
            if (status != 0) {
                unlink(res_file.c_str());
                std::vector<std::string> args = base;
                args.insert(args.end(), {"-c", cert ? cert : ""});
                if (ca)
                    args.insert(args.end(), {"-s", ca});
                args.insert(args.end(), {"-e", res_file, sig_file});
                status = run_tool(args);
            }
            result = status;
            if (status != 0)
                copy_report(res_file, errbuf, errbuf_size);
        }
        unlink(res_file.c_str());
        unlink(sig_file.c_str());
        unlink(message.c_str());
        rmdir(dir.c_str());
        return result;
    });
}
