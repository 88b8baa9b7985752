// Temporary body of cncheckc until the console's receive side is merged: no character is waiting.
#include "sys/sys/cons.h"

namespace torva {

int cncheckc()
{
    return -1;
}

} // namespace torva
