// System parameters that other subsystems size themselves by. They keep their built-in defaults
// until the start-up's parameter pass (with its tunables) is built.
#include "sys/sys/systm.h"

namespace torva {

constinit int maxusers = 16;
constinit int maxproc = 20 + 16 * 16;

} // namespace torva
