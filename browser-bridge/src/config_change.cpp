/*
 * Carries a state change from locked copy through disk to memory, with TRY ending the sequence at
 * the first failure.
 */
#include "browser-bridge/src/config_change.h"

#include <utility>

namespace morvel_browser_bridge::server {

using morvel_base::Result;

Result<ConfigChange> ConfigChange::begin(Inner& inner) {
  // Taken before the copy: otherwise another change could commit in between and this one's save
  // would overwrite it.
  SaveLock saving = TRY(lock(inner.saving));
  Config copy = TRY(copy_config(inner));
  return ConfigChange(inner, std::move(saving), std::move(copy));
}

Result<void> ConfigChange::commit() {
  TRY(save(inner_->state_path, copy_));
  Config before;
  {
    auto live = TRY(lock(inner_->config));
    // Leaves copy_ moved-from, so a second commit() would save that remnant.
    before = std::exchange(*live, std::move(copy_));
  }
  // `before` goes here, its memory freed with no lock held.
  return {};
}

Result<void> ConfigChange::apply(Inner& inner, const std::function<Result<void>(Config&)>& edit) {
  ConfigChange change = TRY(begin(inner));
  TRY(edit(change.copy()));
  return change.commit();
}

}  // namespace morvel_browser_bridge::server
