// The kernel's identity texts, fixed when it is built.
#pragma once

namespace torva {

extern const char copyright[];
extern const char trademark[];
extern const char version[];
extern const char ostype[];
extern const char osrelease[];

} // namespace torva
