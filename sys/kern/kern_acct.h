// Process accounting.
#pragma once

namespace torva {

struct thread;

// Writes the accounting record of td's process, which is exiting, when accounting is on.
int acct_process(thread *td);

} // namespace torva
