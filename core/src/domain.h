// The whole-store checks of the library: every revision of every item read and checked by
// the kind its key names, and the check of a store received from outside. Pure functions.
#pragma once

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

}  // namespace morvel_show_core
