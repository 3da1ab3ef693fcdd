// One sync round with the online library, on the sync thread: the device record, the
// manifest and its checks, the pairing step, the snapshot downloads and imports of every
// device whose snapshot changed, the agenda step, and the upload of this device's own
// snapshot when it differs from the one online. Also the download and check of one snapshot.
// Sends no request while the state lock or the controller's mutex is held.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "cloud/src/config.h"
#include "cloud/src/records.h"
#include "cloud/src/service.h"
#include "core/src/domain.h"
#include "core/src/sync.h"

namespace morvel_cloud {

// The snapshot was there, but its bytes are not a usable snapshot of its reference.
struct Unusable {};

// A snapshot that passed every check: its store, for the import.
struct CheckedStore {
  morvel_show_core::CheckedTransfer store;
};

// What fetch brings back: the checked store, Unusable, or the sentence of a failed request.
struct Fetched {
  std::variant<CheckedStore, Unusable, std::string> outcome;
};

// Downloads the snapshot `snapshot` of device `device_id` on the round's client and checks
// its size, its digest, its form as a store and the show core's transfer checks.
Fetched fetch(const Inner& inner, const Config& config, const std::string& device_id,
              const Snapshot& snapshot);

// Runs one round with the link `config` of the generation `generation`. Success, or the
// sentence that ended the round.
Result<void> round(Inner& inner, const Config& config, std::uint64_t generation);

// The steps beside the round. pairing_round answers nothing or the step's sentence (the
// round's warning); refresh_agenda answers whether the agenda was fetched and handed over.
Result<void> pairing_round(Inner& inner, const Config& config, std::uint64_t generation);
Result<bool> refresh_agenda(Inner& inner, const Config& config, std::uint64_t generation,
                            bool forced);

}  // namespace morvel_cloud
