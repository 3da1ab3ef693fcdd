/*
 * Builds, merges, checks and serialises the chain that tells which device holds the cue role. The
 * holder is not stored but follows from the last hand-over, or from the root when there is none. A
 * hand-over works on a copy and passes the full check before it is returned, while merging and
 * reading JSON check no chain rules. A chain from outside therefore needs validate() after
 * from_json() and before it is merged.
 */
#include "core/src/cue_ownership.h"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"
#include "base/src/uuid.h"

namespace morvel_show_core::cue_ownership {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_base::uuid::is_uuid;

constexpr std::string_view kNotHolder = "Alleen het huidige MIDI-apparaat kan de rol overdragen";
constexpr std::string_view kBadTransfer = "Ongeldige MIDI-overdracht";
constexpr std::string_view kBadChain = "MIDI-eigenaarschap ongeldig of overdrachtshistorie vol";
constexpr std::string_view kBadGroup = "MIDI-bandbinding ongeldig";
constexpr std::size_t kGroupLength = 32;

// Written as plain ASCII ranges because std::isxdigit is undefined for a negative char, which a
// byte above 127 can be.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// --- Transfer ---

bj::value Transfer::to_json() const {
  bj::object object;
  object.emplace("id", id);
  object.emplace("from", from);
  object.emplace("to", to);
  return object;
}

Result<Transfer> Transfer::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "from", "to"};
  // The values index kFields, so both lists must keep the same order.
  enum Field : std::size_t { kId, kFrom, kTo };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Transfer read;
  read.id = TRY(fields.text(kId));
  read.from = TRY(fields.text(kFrom));
  read.to = TRY(fields.text(kTo));
  return read;
}

// --- Ownership ---

std::string_view Ownership::owner() const {
  return transfers.empty() ? std::string_view(root) : std::string_view(transfers.back().to);
}

// Works on a copy, so a refused hand-over leaves nothing to undo.
Result<Ownership> Ownership::transfer(std::string_view from, std::string to) const {
  if (conflict || from != owner()) {
    return Error(kNotHolder);
  }
  Ownership handed{root, transfers, false};
  handed.transfers.push_back(
      Transfer{morvel_base::uuid::new_v4(), std::string(from), std::move(to)});
  // Checks the whole copied chain, not just the new step, so a fault in an older hand-over also
  // refuses here. With 128 hand-overs held, the copy has 129 and fails on its length.
  TRY(handed.validate());
  return handed;
}

Ownership Ownership::merge(const Ownership& other) const {
  // Only the common length is compared, which also keeps std::equal inside the shorter list.
  // Chains of 2 and 3 hand-overs compare the first 2, and if those match the one with 3 wins.
  const std::size_t shared = std::min(transfers.size(), other.transfers.size());
  const bool agree =
      root == other.root && !conflict && !other.conflict &&
      std::equal(transfers.begin(), transfers.begin() + shared, other.transfers.begin());
  if (!agree) {
    // The result depends on the side: a.merge(b) keeps a's hand-overs and b.merge(a) keeps b's,
    // both flagged.
    return Ownership{root, transfers, true};
  }
  const Ownership& longer = other.transfers.size() > transfers.size() ? other : *this;
  return Ownership{longer.root, longer.transfers, false};
}

Result<void> Ownership::validate() const {
  if (!is_uuid(root) || transfers.size() > kMaxTransfers) {
    return Error(kBadChain);
  }
  // Holds views into the transfers, which stay unchanged during the walk.
  std::set<std::string_view> ids;
  std::string_view holder = root;
  for (const Transfer& step : transfers) {
    const bool fresh_id = is_uuid(step.id) && ids.insert(step.id).second;
    // The chain must link up: after root A and A to B, the next step must start from B. Going back
    // to A is allowed, since only the ids must be unique, not the holders.
    if (!fresh_id || step.from != holder || step.to == holder || !is_uuid(step.to)) {
      return Error(kBadTransfer);
    }
    holder = step.to;
  }
  return {};
}

bj::value Ownership::to_json() const {
  bj::array steps;
  steps.reserve(transfers.size());
  for (const Transfer& step : transfers) {
    steps.push_back(step.to_json());
  }
  bj::object object;
  object.emplace("root", root);
  object.emplace("transfers", std::move(steps));
  // Left out when false; from_json() reads an absent key as false, so the chain still reads back
  // equal.
  if (conflict) {
    object.emplace("conflict", true);
  }
  return object;
}

Result<Ownership> Ownership::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"root", "transfers", "conflict"};
  enum Field : std::size_t { kRoot, kTransfers, kConflict };
  // [root, transfers] and [root, transfers, conflict]; shorter arrays lack a required field.
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Ownership read;
  read.root = TRY(fields.text(kRoot));
  const bj::array* steps = TRY(fields.array(kTransfers));
  read.transfers.reserve(steps->size());
  for (const bj::value& step : *steps) {
    Transfer transfer = TRY(Transfer::from_json(step));
    read.transfers.push_back(std::move(transfer));
  }
  // Absent reads as false, but null is no boolean.
  if (fields.find(kConflict) != nullptr) {
    read.conflict = TRY(fields.boolean(kConflict));
  }
  return read;
}

// --- Binding ---

Result<void> Binding::validate() const {
  // The length is compared first, so a group of another size is refused without looking at its
  // digits.
  if (group.size() != kGroupLength || !std::all_of(group.begin(), group.end(), is_hex_digit)) {
    return Error(kBadGroup);
  }
  // A chain in conflict can pass here, as the flag is not part of this check.
  return ownership.validate();
}

bj::value Binding::to_json() const {
  bj::object object;
  object.emplace("group", group);
  object.emplace("ownership", ownership.to_json());
  return object;
}

Result<Binding> Binding::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"group", "ownership"};
  enum Field : std::size_t { kGroup, kOwnership };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Binding read;
  read.group = TRY(fields.text(kGroup));
  const bj::value* chain = TRY(fields.value(kOwnership));
  read.ownership = TRY(Ownership::from_json(*chain));
  return read;
}

}  // namespace morvel_show_core::cue_ownership
