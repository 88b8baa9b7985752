// The FIPS commands. The FIPS core is not built: the level is a plain variable, the environment
// check always passes and an error report is dropped.
#include "sys/crypto/fips.h"

#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int32_t fips_level = 0;

namespace {

void *user_address(uint32_t argument)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(argument));
}

} // namespace

int fips_handler(thread *, int command, uint32_t argument, int32_t *retval)
{
    switch (command) {
    case 6:
        return 0;
    case 7:
        fips_level = static_cast<int32_t>(argument);
        *retval = fips_level;
        return 0;
    case 8:
        *retval = fips_level;
        return 0;
    case 16: {
        if (argument == 0) {
            return EINVAL;
        }
        be32 level;
        int error = copyin(user_address(argument), &level, sizeof(level));
        if (error != 0) {
            return error;
        }
        fips_level = static_cast<int32_t>(static_cast<uint32_t>(level));
        *retval = 0;
        return 0;
    }
    case 17: {
        if (argument == 0) {
            return EINVAL;
        }
        be32 level;
        level = static_cast<uint32_t>(fips_level);
        return copyout(&level, user_address(argument), sizeof(level));
    }
    default:
        return EOPNOTSUPP;
    }
}

} // namespace torva
