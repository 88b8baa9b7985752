// The idle page-zeroing thread and its switches.
#pragma once

namespace torva {

extern int idlezero_enable_default; // loader tunable "vm.idlezero_enable"
extern int idlezero_enable;         // "vm.idlezero_enable": 0 zeroes nothing
extern int idlezero_maxrun;         // "vm.idlezero_maxrun" (not consulted)
extern int cnt_prezero;             // pages the thread zeroed since start-up

// Whether there is zeroing work: zeroing is on, and fewer than two thirds of the free pages are
// zero (or a run is under way) and fewer than four fifths.
bool vm_page_zero_check();
// The thread's body; never returns.
[[noreturn]] void vm_pagezero(void *);
// Start-up: creates the "pagezero" kernel process at idle priority.
void pagezero_start(void *);

} // namespace torva
