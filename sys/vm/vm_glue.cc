// Access checks and wiring of user memory. The pages of the model's user space stay in memory, so
// checking a range is enough to wire it.
#include "sys/vm/vm_glue.h"

#include "sys/mips/mips/support.h"

namespace torva {

bool useracc(const void *addr, size_t len, int rw)
{
    return user_probe(addr, len, (rw & VM_PROT_WRITE) != 0) == 0;
}

int vslock(void *addr, size_t len)
{
    return user_probe(addr, len, true);
}

void vsunlock(void *addr, size_t len)
{
    (void)addr;
    (void)len;
}

} // namespace torva
