#include "hw/console.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace hw {

namespace {

struct capture {
    console_capture_fn fn;
    void *arg;
};
constinit std::atomic<const capture *> current_capture{nullptr};
constinit capture capture_slot{};
constinit std::atomic<int> console_error{0};

// Returns false (with errno set) when the host refused the write.
bool write_all(int fd, const char *s, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

void console_write(const char *s, size_t n)
{
    if (const capture *c = current_capture.load(std::memory_order_acquire)) {
        c->fn(s, n, c->arg);
        return;
    }
    if (!write_all(STDOUT_FILENO, s, n)) {
        int expected = 0;
        console_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

int console_write_error()
{
    return console_error.load();
}

void console_set_capture(console_capture_fn fn, void *arg)
{
    current_capture.store(nullptr, std::memory_order_release);
    if (fn != nullptr) {
        capture_slot = capture{fn, arg};
        current_capture.store(&capture_slot, std::memory_order_release);
    }
}

void machine_panic(const char *text)
{
    static const char prefix[] = "panic: ";
    write_all(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    write_all(STDERR_FILENO, text, std::strlen(text));
    write_all(STDERR_FILENO, "\n", 1);
    std::abort();
}

} // namespace hw
