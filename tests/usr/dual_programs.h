// The user programs built for this system and for Linux alike (usr/CMakeLists.txt's
// TORVA_USR_DUAL_PROGRAMS): how each is run on either system and what both runs print. Their
// output holds only what the two systems share (checks answered yes or no, error numbers both
// give alike: EFAULT 14, EINVAL 22), so a run here and a run under qemu-mips compare line by line.
#pragma once

#include <string>
#include <vector>

namespace usrtest
{

struct dual_program {
    std::string name;
    std::vector<std::string> ours;    // the arguments on this system
    std::vector<std::string> linux_;  // the arguments under qemu-mips
    std::string expected;             // what both runs print
};

// The monotonic clock's number differs (4 here, 1 on Linux): the programs take it as argument.
inline const std::vector<dual_program> &dual_programs()
{
    static const std::vector<dual_program> programs = {
        {"clock", {"4"}, {"1"},
         "clock_gettime realtime: 0, nanoseconds in range: yes\n"
         "clock_gettime monotonic 1000 times, never back: yes\n"
         "clock_getres realtime: 0, 0 < resolution <= 1 s: yes\n"
         "clock_getres monotonic: 0, 0 < resolution <= 1 s: yes\n"
         "clock_getres realtime, no record: 0\n"
         "clock_gettime unknown clock: -1 errno 22\n"
         "clock_getres unknown clock: -1 errno 22\n"
         "clock_gettime bad pointer: -1 errno 14\n"
         "gettimeofday: 0, microseconds in range: yes, between two clock readings: yes\n"
         "gettimeofday no records: 0\n"
         "gettimeofday bad pointer: -1 errno 14\n"},
        {"nanosleep", {"4"}, {"1"},
         "nanosleep 0.020000000 s: 0, slept at least that: yes\n"
         "nanosleep 0.000000001 s: 0, slept at least that: yes\n"
         "nanosleep 1.000000000 s: 0, slept at least that: yes\n"
         "nanosleep 0.000000000 s: 0, slept at least that: yes\n"
         "nanosleep a second of nanoseconds: -1 errno 22\n"
         "nanosleep negative nanoseconds: -1 errno 22\n"
         "nanosleep huge nanoseconds: -1 errno 22\n"},
        {"itimer", {}, {},
         "getitimer real at start: 0, unset: yes\n"
         "setitimer real 100 s every 0 s: 0, old value unset: yes\n"
         "getitimer real: 0, value within a second of it: yes, interval kept: yes\n"
         "setitimer real cleared: 0, old value within a second: yes\n"
         "getitimer real after clearing: 0, unset: yes\n"
         "getitimer virtual at start: 0, unset: yes\n"
         "setitimer virtual 50 s every 1 s: 0, old value unset: yes\n"
         "getitimer virtual: 0, value within a second of it: yes, interval kept: yes\n"
         "setitimer virtual cleared: 0, old value within a second: yes\n"
         "getitimer virtual after clearing: 0, unset: yes\n"
         "getitimer prof at start: 0, unset: yes\n"
         "setitimer prof 20 s every 2 s: 0, old value unset: yes\n"
         "getitimer prof: 0, value within a second of it: yes, interval kept: yes\n"
         "setitimer prof cleared: 0, old value within a second: yes\n"
         "getitimer prof after clearing: 0, unset: yes\n"
         "setitimer real, no old value: 0\n"
         "setitimer real cleared, no old value: 0\n"
         "getitimer unknown timer: -1 errno 22\n"
         "setitimer unknown timer: -1 errno 22\n"
         "setitimer a second of microseconds: -1 errno 22\n"
         "setitimer negative microseconds: -1 errno 22\n"
         "setitimer negative seconds: -1 errno 22\n"
         "getitimer real after the refusals: 0\n"
         "still unset: yes\n"},
        {"yield", {}, {}, "yield: 0\nyield: 0\nyield: 0\n"},
        {"pagefault", {"zero", "4096"}, {"zero", "4096"},
         "zero 4096 pages: each held what was written: yes\n"},
        {"pagefault", {"stack", "256"}, {"stack", "256"},
         "stack 256 pages: each held what was written: yes\n"},
    };
    return programs;
}

} // namespace usrtest
