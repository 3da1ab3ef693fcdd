// The events of an mDNS browse for one service type in the domain "local" (IPv4 only; the
// output engine's AppleMIDI sessions, "_apple-midi._udp", and the band gateway's providers)
// on the system's Avahi daemon, reached over the system D-Bus (as
// DBUS_SYSTEM_BUS_ADDRESS names it, when set). The daemon does the mDNS work; this side owns
// the client connection, one resolver per announced service and interface, and the client
// library's event loop thread, which turns the daemon's answers into events that wait in a
// queue until they are asked for. Dropping the source ends that loop and joins its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/src/result.h"
#include "output/src/browser.h"

namespace morvel_output {

// Connects to the daemon and starts the browse. Fails, with the client library's
// description, when the bus or the daemon cannot be reached or the browse is refused.
// SessionEvents::next() is safe from any thread and takes only a short lock.
morvel_base::Result<std::unique_ptr<SessionEvents>> open_avahi_session_events();
// The same browse for the service type `type` without its domain ("_morvel-gw._tcp"), on the
// network interface with the index `interface` only, or on every interface when it is -1.
morvel_base::Result<std::unique_ptr<SessionEvents>> open_avahi_service_events(std::string_view type,
                                                                              int interface);

// open_avahi_service_events(type, -1) and a thread named `thread_name` that hands each of its
// events to `file`, looking every 100 ms, until `more()` answers false or the thread is asked
// to stop. The browse goes with the thread. Fails as open_avahi_service_events does.
morvel_base::Result<std::jthread> follow_avahi_service(
    std::string_view type, std::string thread_name, std::function<bool()> more,
    std::function<void(const SessionEvent&)> file);

}  // namespace morvel_output
