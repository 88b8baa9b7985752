// A capture of the test machine's console for the kernel tests.
#pragma once

#include <cstddef>
#include <string>

#include "hw/console.h"

namespace ktest {

// Collects the console's characters while it lives (carriage returns left out).
class console_capture {
public:
    console_capture() { hw::console_set_capture(put, this); }
    ~console_capture() { hw::console_set_capture(nullptr, nullptr); }
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;
    std::string text;

private:
    static void put(const char *s, size_t n, void *arg)
    {
        auto *self = static_cast<console_capture *>(arg);
        for (size_t i = 0; i < n; i++) {
            if (s[i] != '\r') {
                self->text += s[i];
            }
        }
    }
};

} // namespace ktest
