// One booted machine for a whole fuzzing run. The first input starts its CPU thread, which boots
// the machine through the target's `boot` (which sets things up and then calls `serve` with the
// target's per-input code); every input is handed to that thread and the caller waits for it.
// At exit the machine is told to stop, its thread joined, and the process ends at once, before the
// machine model's own exit-time clean-up can run beside CPU threads still winding down.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace fuzzmachine {

struct machine {
    std::mutex lock;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool pending = false;
    bool stop = false;
    std::thread cpu;
};

inline machine the_machine;

// Runs each handed-over input through one_input on the calling (kernel) thread until the run ends.
inline void serve(const std::function<void(const uint8_t *, size_t)> &one_input)
{
    machine &mm = the_machine;
    for (;;) {
        std::unique_lock<std::mutex> hold(mm.lock);
        mm.cv.wait(hold, [&] { return mm.pending || mm.stop; });
        if (mm.stop) {
            break;
        }
        one_input(mm.data, mm.size);
        mm.pending = false;
        mm.cv.notify_all();
    }
}

// Starts the machine on first use (boot runs on its CPU thread and calls serve); runs the input
// there and waits for its end.
inline void run_input(const uint8_t *data, size_t size, void (*boot)())
{
    machine &m = the_machine;
    static std::once_flag started;
    std::call_once(started, [boot] { the_machine.cpu = std::thread(boot); });
    std::unique_lock<std::mutex> hold(m.lock);
    m.data = data;
    m.size = size;
    m.pending = true;
    m.cv.notify_all();
    m.cv.wait(hold, [&] { return !m.pending; });
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
        std::atexit([] {
            {
                std::lock_guard<std::mutex> g(the_machine.lock);
                the_machine.stop = true;
            }
            the_machine.cv.notify_all();
            the_machine.cpu.join();
            std::_Exit(0);
        });
    });
}

} // namespace fuzzmachine
