// The whole-store checks of the library: every revision of every item read and checked by
// the kind its key names, and the check of a store received from outside. Pure functions.
#pragma once

#include <utility>

#include "base/src/result.h"
#include "core/src/sync.h"

namespace morvel_show_core {

// The store's own check, then every revision that carries a value (old ones included), in
// ascending key and id order: read as the record its key prefix names, checked, and its key
// compared with prefix + the record's id. Answers the first failure's sentence. References
// between records are not checked.
morvel_base::Result<void> validate_domain(const sync::Store& store);

// The check of a store downloaded or handed over by another device: the store's own check,
// then validate_domain.
morvel_base::Result<void> validate_transfer(const sync::Store& store);

// A store that passed validate_transfer(), kept as it was: the proof travels with the store,
// so whoever imports it need not run the checks again.
class CheckedTransfer {
 public:
  // validate_transfer()'s refusal, or `store` with its proof.
  static morvel_base::Result<CheckedTransfer> check(sync::Store store);
  const sync::Store& store() const { return store_; }

 private:
  explicit CheckedTransfer(sync::Store store) : store_(std::move(store)) {}
  sync::Store store_;
};

}  // namespace morvel_show_core
