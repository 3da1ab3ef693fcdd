// Between cues, keeps the platform's native MIDI sender connected to the Bluetooth MIDI
// devices the routes name, while this device leads the band with the MIDI cue role, and
// publishes the keeper's report as the service's native MIDI connection status. Idle without
// a sender, which is always so on the desktop. Plain functions; the keeper belongs to the
// output worker.
//
//   keep_native_connection(*state, *arm, *gateway, keeper);  // On every tick without a job.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/src/guarded.h"
#include "output/src/band_link.h"
#include "output/src/connection_keeper.h"
#include "output/src/native_midi.h"
#include "output/src/route.h"
#include "output/src/service_state.h"

namespace morvel_output {

// The one device whose connection is kept open between cues, named exactly so.
inline constexpr std::string_view kKeptDeviceName = "GP-50 BLE";

// Whether this device may hold native MIDI connections: the peer status says "enabled" and
// "publish" (both the boolean true) and role() allows sending. A failing status or a refused
// role is false. Call it holding no lock.
bool native_leader(BandLink& band);

// The native targets to keep connected for `routes`: in list order, each "android_midi"
// route's device whose `ble_name` is exactly kKeptDeviceName, each equal device once.
std::vector<native_midi::Target> kept_targets(std::span<const Route> routes);

// One step of the output worker: without a native sender nothing happens. Otherwise the
// wanted targets are kept_targets() of the routes when output is neither stopping nor
// sleeping, the gateway is not standalone, the arm generation has not moved during the step,
// there is no start problem and this device is the native leader; else none, which lets the
// keeper close what it holds. The status becomes "connecting" before a first attempt and the
// keeper's report afterwards. A poisoned state lock ends the step silently. Takes the state
// lock only to copy and to publish; never sends MIDI data or writes a file.
void keep_native_connection(morvel_base::Guarded<Inner>& state, const ArmState& arm,
                            const Gateway& gateway, native_midi::ConnectionKeeper& keeper);

}  // namespace morvel_output
