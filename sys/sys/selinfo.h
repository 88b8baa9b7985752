// Select records: the threads polling an object, woken when it becomes ready (stand-in until
// descriptors and kernel events exist).
#pragma once

namespace torva {

struct thread;

struct selinfo {
    thread *si_thread; // the last thread recorded
    int si_recorded;   // selrecord calls since the last wake-up
    int si_wakeups;    // wake-ups so far
};

void selrecord(thread *td, selinfo *sip);
void selwakeup(selinfo *sip);
void selwakeuppri(selinfo *sip, int pri);

} // namespace torva
