// Boots the kernel in the test process as the kernel program does (boot loader, entry code on
// every CPU, start-up), and stops the machine once start-up has ended: process 0 sleeps in the
// swapper's loop. A process boots the kernel once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "hw/console.h"
#include "hw/cpu.h"
#include "hw/host/boot_loader.h"
#include "hw/machine.h"
#include "sys/mips/mips/machdep.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "tests/sys/boot_without_init.h"
#include "tests/sys/console_capture.h"

namespace boottest {

// True once thread 0 has gone to sleep in the swapper's loop, the last start-up step.
inline bool startup_ended()
{
    return (std::atomic_ref<int>(torva::thread0.td_inhibitors).load() & torva::TDI_IWAIT) != 0;
}

// A board as the tests boot it: in virtual time unless asked otherwise. Idle page zeroing
// starts switched off, so that it does not run behind every test; its own tests switch it on.
inline hw::board_profile test_board(unsigned ncpus)
{
    hw::board_profile b = hw::default_board();
    b.machine.ncpus = ncpus;
    b.machine.mode = hw::time_mode::virtual_time;
    b.env.emplace_back("vm.idlezero_enable=0");
    return b;
}

// Boots the board; once start-up has ended, runs at_end (on a host thread, the machine still
// running) and stops the machine. Returns the console's text.
inline std::string boot_through_startup(const hw::board_profile &board,
                                        const std::function<void()> &at_end = {})
{
    ktest::console_capture console;
    std::thread watcher([&] {
        while (!startup_ended()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (at_end) {
            at_end();
        }
        hw::machine_stop();
    });
    hw::boot_board(board, {torva::_locore, torva::_locore_secondary});
    watcher.join();
    return console.text;
}

// The entry code of a test that runs mips_init alone: the arguments may be changed before the
// call; after it, check() runs on CPU 0 and the machine stops.
struct init_only {
    std::function<void(uint32_t &, uint32_t &, uint32_t &)> args;
    std::function<void()> check;
};
inline init_only *current_init_only = nullptr;

inline void init_only_entry(uint32_t a0, uint32_t a1, uint32_t a2)
{
    *hw::scratch_word(torva::PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&torva::__pcpu[0]);
    if (current_init_only->args) {
        current_init_only->args(a0, a1, a2);
    }
    torva::mips_init(a0, a1, a2);
    current_init_only->check();
    hw::machine_stop();
    for (;;) {
        hw::spin_wait();
    }
}

inline void park_secondary(int)
{
    for (;;) {
        hw::spin_wait();
    }
}

// Boots the board into mips_init only; returns the console's text.
inline std::string boot_mips_init(const hw::board_profile &board, init_only &test)
{
    ktest::console_capture console;
    current_init_only = &test;
    hw::boot_board(board, {init_only_entry, park_secondary});
    current_init_only = nullptr;
    return console.text;
}

} // namespace boottest
