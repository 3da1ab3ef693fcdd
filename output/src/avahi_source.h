// The session events of a browse for AppleMIDI sessions ("_apple-midi._udp" in the domain
// "local", IPv4 only) on the system's Avahi daemon, reached over the system D-Bus (as
// DBUS_SYSTEM_BUS_ADDRESS names it, when set). The daemon does the mDNS work; this side owns
// the client connection, one resolver per announced service and interface, and no thread:
// the connection is served, without waiting, whenever the next event is asked for.
#pragma once

#include <memory>

#include "base/src/result.h"
#include "output/src/browser.h"

namespace morvel_output {

// Connects to the daemon and starts the browse. Fails, with the client library's
// description, when the bus or the daemon cannot be reached or the browse is refused. The
// events are not thread-safe: one caller at a time.
morvel_base::Result<std::unique_ptr<SessionEvents>> open_avahi_session_events();

}  // namespace morvel_output
