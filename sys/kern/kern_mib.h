// The variables behind the base tree's entries.
#pragma once

#include <cstdint>

#include "sys/sys/ucred.h"

namespace torva {

extern char hostname[MAXHOSTNAMELEN];
extern char domainname[MAXHOSTNAMELEN];
// The host id (an unsigned long of the target).
extern uint32_t hostid;
// Whether a jailed super-user may set the jail's host name.
extern int jail_set_hostname_allowed;
// When set, the security level may also be lowered.
extern int regression_securelevel_nonmonotonic;
// Consulted by the debugger before commands that write memory or call functions.
extern int secureconsole;
extern int use_boot_mask;
extern const char kern_ident[];
extern const char machine[];
extern const char machine_arch[];
// Non-zero once shutdown has begun.
extern int rebooting;
// The maker's settings.
extern uint8_t slave_cp_ack_timeout;
extern char vosk_pkgs_installed[491];
extern char vosk_pkg_status[257];
extern char vosk_pkg_name[21];
extern char vosk_pkg_notify_daemon[17];
extern int vosk_pkg_action;

} // namespace torva
