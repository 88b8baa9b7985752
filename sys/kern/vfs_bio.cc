// The buffer cache, until it is built: its start-up has nothing to set up, and nothing sizes or
// places the physical buffers.
#include "sys/sys/buf.h"

namespace torva {

constinit const char buf_wmesg[] = "bufwait";
constinit buf *swbuf = nullptr;
constinit int nswbuf = 0;

void bufinit() {}

} // namespace torva
