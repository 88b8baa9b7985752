// Helpers of the lock tests: a per-CPU record and a thread for each CPU of the test machine,
// and a capture of the console.
#pragma once

#include <cstdint>
#include <string>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"

namespace lockstest {

struct cpu_record {
    torva::pcpu pc;
    torva::thread td;
    torva::proc p;
};
inline cpu_record cpu_records[hw::MAX_CPUS];

// Gives the running CPU a per-CPU record whose current thread is that CPU's own test thread.
inline torva::thread *attach_cpu()
{
    unsigned i = hw::cpu_index();
    cpu_record &r = cpu_records[i];
    r = {};
    r.pc.pc_cpuid = static_cast<int>(i);
    r.pc.pc_cpumask = 1u << i;
    r.pc.pc_curthread = &r.td;
    r.td.td_proc = &r.p;
    r.p.p_pid = static_cast<int32_t>(100 + i);
    *hw::scratch_word(torva::PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&r.pc);
    return &r.td;
}

inline bool interrupts_enabled()
{
    return (hw::mfc0(hw::CP0_STATUS) & hw::SR_IE) != 0;
}

inline void set_interrupts(bool on)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, on ? (sr | hw::SR_IE) : (sr & ~hw::SR_IE));
}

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

} // namespace lockstest
