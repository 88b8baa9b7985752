// What the machine start-up gives each CPU before kernel code runs on it: a per-CPU record whose
// pointer is in the core-local scratch memory, and a running thread with its pcb.
#pragma once

#include <cstdint>
#include <string>

#include "hw/console.h"
#include "hw/cpu.h"
#include "sys/mips/mips/pcb.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"

namespace torva::test {

struct kernel_cpu {
    pcpu pc{};
    thread td{};
    pcb td_pcb{};
    proc p{};

    // Makes this the running CPU's record and td its running thread.
    void install()
    {
        unsigned id = hw::cpu_index();
        pc.pc_cpuid = static_cast<int>(id);
        pc.pc_cpumask = 1u << id;
        pc.pc_curthread = &td;
        pc.pc_curpcb = &td_pcb;
        td.td_pcb = &td_pcb;
        td.td_proc = &p;
        // A process always has its lock (the fault handler counts faults under it).
        if (p.p_mtx.lock_object.lo_name == nullptr) {
            mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        }
        *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&pc);
    }
};

// Collects what the console prints while it lives.
struct console_capture {
    std::string text;
    console_capture()
    {
        hw::console_set_capture(
            [](const char *s, size_t n, void *arg) {
                static_cast<console_capture *>(arg)->text.append(s, n);
            },
            this);
    }
    ~console_capture() { hw::console_set_capture(nullptr, nullptr); }
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;
};

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

} // namespace torva::test
