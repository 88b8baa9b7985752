// Fork flags: what a new process shares with or copies from its maker, and how it starts. The
// user-visible ones are the argument of rfork; the kernel-only ones are refused there.
#pragma once

#include <cstdint>

namespace torva {

inline constexpr int RFFDG = 0x4;          // the child gets a copy of the descriptor table
inline constexpr int RFPROC = 0x10;        // make a new process (else the caller is changed)
inline constexpr int RFMEM = 0x20;         // the child shares the address space
inline constexpr int RFNOWAIT = 0x40;      // the child's parent is init, not the caller
inline constexpr int RFCFDG = 0x1000;      // a new, empty descriptor table
inline constexpr int RFTHREAD = 0x2000;    // join the caller's peers, share its lock leader
inline constexpr int RFSIGSHARE = 0x4000;  // share the signal actions
inline constexpr int RFLINUXTHPN = 0x10000; // the child's exit signal is 30 instead of 20
inline constexpr int RFSTOPPED = 0x20000;  // leave the child stopped (kernel only)
inline constexpr int RFHIGHPID = 0x40000;  // pid from 10 up, lastpid left alone (kernel only)
inline constexpr int RFPPWAIT = static_cast<int>(0x80000000u); // parent waits (kernel only)
inline constexpr int RFKERNELONLY = RFSTOPPED | RFHIGHPID | RFPPWAIT;

} // namespace torva
