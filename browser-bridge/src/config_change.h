// One change of the bridge's lasting state (browser-bridge.json): made on a copy, written to
// disk while the config lock is free, so that the sockets' checks, which take that lock every
// tick, never wait for the disk, and taken into memory only once the file holds it. Holds the
// bridge's save lock from begin() until it goes: changes run one at a time, in order.
//
//   server::ConfigChange change = TRY(server::ConfigChange::begin(inner));
//   change.copy().enabled = false;   // Edit the copy (checks may read it: it is the state) ...
//   TRY(change.commit());            // ... write it, and only then take it.
#pragma once

#include <functional>
#include <variant>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/src/server_state.h"

namespace morvel_browser_bridge::server {

// Every change of `Inner::config` goes through one. Move-only; must go on the thread that
// began it, and never lives across a suspension of a coroutine.
class ConfigChange {
 public:
  // Takes the save lock (waiting while another change runs), then copies the state under the
  // config lock and lets that go. kRestart when either lock is poisoned. The caller must hold
  // neither the config lock nor any lock that comes after it (see Inner's lock order).
  static morvel_base::Result<ConfigChange> begin(Inner& inner);

  // The copy to check and edit: the state as it is, since only this change may change it
  // until it goes.
  Config& copy() { return copy_; }
  const Config& copy() const { return copy_; }

  // Writes the copy (server::save, with only the save lock held) and, when that succeeded,
  // makes it the state under the config lock; on failure the state and the file stay as they
  // were, with save's sentence. Call at most once; copy() is not to be read after it. The
  // save lock stays held until the change goes, so what the caller does next under it still
  // comes before any later change.
  morvel_base::Result<void> commit();

  // begin(), `edit` on the copy (its refusal ends the change with nothing written), commit().
  static morvel_base::Result<void> apply(
      Inner& inner, const std::function<morvel_base::Result<void>(Config&)>& edit);

 private:
  using SaveLock = morvel_base::Guarded<std::monostate>::Locked;
  ConfigChange(Inner& inner, SaveLock saving, Config copy)
      : inner_(&inner), saving_(std::move(saving)), copy_(std::move(copy)) {}

  Inner* inner_;  // Outlives the change: the caller holds it.
  SaveLock saving_;
  Config copy_;
};

}  // namespace morvel_browser_bridge::server
