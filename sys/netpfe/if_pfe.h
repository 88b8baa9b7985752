// The forwarding-engine interface core, as other subsystems call it.
#pragma once

namespace torva {

// Disconnects every interface device from the forwarding engines; 0.
int if_pfe_disconnect_all();

} // namespace torva
