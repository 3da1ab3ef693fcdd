/*
 * Brings two journals together by swapping digests first and the full text only when those differ.
 * exchange() copies the entries under the state lock, talks to the peer without it, then locks the
 * state again and merges into a copy of whatever the journal holds by then. That copy replaces the
 * journal only after its entries and the limits have passed, so a refused message changes nothing.
 * update() is the local way in: it merges one entry under the same lock and raises the sync
 * request.
 */
#include "peer/src/member_exchange.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "peer/src/device_id.h"
#include "peer/src/service.h"

namespace morvel_peer::member_profiles {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace wire = morvel_network::wire;
using morvel_base::Error;

constexpr std::string_view kFrameFields[] = {"protocol", "entries"};
constexpr std::string_view kDigestFields[] = {"protocol", "peer_id", "sha256"};
// An announcement is about 140 bytes; a far larger one is no announcement.
constexpr std::size_t kMaxDigestFrameBytes = 1024;
constexpr std::string_view kBadAnnouncement = "Profieljournalpeeridentiteit of digest ongeldig";

bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return morvel_base::text::hex_digit(c).has_value();
         });
}

// A wire failure ends the step without a merge: none. A record that reads: the record.
template <typename T>
std::optional<T> read_record(wire::Wire& wire, std::size_t max_bytes) {
  // Text that is no JSON, too long or of the wrong shape gives none as well, so exchange() ends
  // the step for it just as for a broken connection.
  const Result<wire::MessageText> text = wire.read_text();
  if (!text.has_value()) {
    return std::nullopt;
  }
  Result<bj::value> json = morvel_base::json::parse(text->view(), max_bytes);
  if (!json.has_value()) {
    return std::nullopt;
  }
  Result<T> read = T::from_json(std::move(json).value());
  if (!read.has_value()) {
    return std::nullopt;
  }
  return std::move(read).value();
}

// Merges the peer's entries into a copy of the journal; "changed" tells whether any entry
// was inserted or changed.
Result<bool> merge_frame(Entries& working, std::vector<Entry> incoming) {
  bool changed = false;
  for (Entry& entry : incoming) {
    if (!valid_entry(entry)) {
      return Error("Profieljournalbericht ongeldig");
    }
    Key key{entry.namespace_, entry.member};
    if (const auto found = working.find(key); found != working.end()) {
      // The merge must stand before the ||: with changed first, the short circuit would skip
      // merging the remaining known entries once one had changed.
      changed = TRY(merge_entry(found->second, std::move(entry))) || changed;
    } else {
      working.emplace(std::move(key), std::move(entry));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<Frame> Frame::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kFrameFields, {}));
  Frame frame;
  frame.protocol = TRY(fields.integer<std::uint8_t>(0));
  const bj::array* entries = TRY(fields.array(1));
  frame.entries.reserve(entries->size());
  for (const bj::value& element : *entries) {
    Entry entry = TRY(read_entry(element));
    frame.entries.push_back(std::move(entry));
  }
  return frame;
}

bj::value DigestFrame::to_json() const {
  bj::object out;
  out.emplace("protocol", protocol);
  out.emplace("peer_id", peer_id);
  out.emplace("sha256", sha256);
  return out;
}

Result<DigestFrame> DigestFrame::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kDigestFields, {}));
  DigestFrame frame;
  frame.protocol = TRY(fields.integer<std::uint8_t>(0));
  frame.peer_id = TRY(fields.text(1));
  frame.sha256 = TRY(fields.text(2));
  return frame;
}

Result<std::string> frame_bytes(const Frame& frame) {
  std::string bytes = frame_text(frame.entries);
  if (frame.protocol != 1) {
    // The text begins with {"protocol":1, so offset 12 is the digit to replace: protocol 2 puts a
    // 2 there, and 15 makes the text one byte longer. The received number thus counts in the
    // digest.
    bytes.replace(std::string_view("{\"protocol\":").size(), 1, std::to_string(frame.protocol));
  }
  if (bytes.size() > kMaxJournalBytes) {
    return Error("Profieljournalpeerbericht te groot");
  }
  return bytes;
}

std::string digest(std::string_view bytes) { return morvel_base::sha256::hex(bytes); }

Result<bj::value> update(Inner& inner, std::string_view namespace_, std::string_view member,
                         const std::optional<bj::value>& entry) {
  if (!identity_text(namespace_) || !identity_text(member)) {
    return Error("Profielidentiteit ongeldig");
  }
  auto state = TRY(inner.state.lock(kRestart));
  if (entry.has_value()) {
    Result<Entry> read = read_entry(*entry);
    if (!read.has_value()) {
      return Error("Profieljournalinvoer ongeldig");
    }
    if (read->namespace_ != namespace_ || read->member != member) {
      return Error("Profielidentiteit in verzoek klopt niet");
    }
    TRY(state->member_profiles.merge(std::move(read).value()));
    inner.raise_sync();
  }
  const Entries& entries = state->member_profiles.entries();
  // Looked up after the merge, so the answer is the merged entry, which can differ from the one
  // handed in.
  if (const auto found = entries.find(Key{std::string(namespace_), std::string(member)});
      found != entries.end()) {
    return entry_value(found->second);
  }
  // Not inserted, so asking for an unknown member neither grows the journal nor changes its
  // digest.
  Entry fresh;
  fresh.protocol = std::string(kProtocol);
  fresh.namespace_ = std::string(namespace_);
  fresh.member = std::string(member);
  return entry_value(fresh);
}

Result<void> exchange(Inner& inner, wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, wire::Role role) {
  Frame own;
  {
    const StateLock state = TRY(gate(inner, generation));
    for (const auto& [key, entry] : state->member_profiles.entries()) {
      own.entries.push_back(entry);
    }
  }
  DigestFrame announcement;
  announcement.peer_id = TRY(device_id(inner));
  const std::string bytes = TRY(frame_bytes(own));
  announcement.sha256 = digest(bytes);
  own.entries.clear();

  std::optional<DigestFrame> theirs;
  // One side writes first while the other reads first, so the two do not both sit waiting for a
  // message. The responder answers only an announcement it could read.
  if (role == wire::Role::Initiator) {
    if (!wire.send(announcement).has_value()) {
      return {};
    }
    theirs = read_record<DigestFrame>(wire, kMaxDigestFrameBytes);
  } else {
    theirs = read_record<DigestFrame>(wire, kMaxDigestFrameBytes);
    if (theirs.has_value() && !wire.send(announcement).has_value()) {
      return {};
    }
  }
  if (!theirs.has_value()) {
    return {};
  }
  if (theirs->protocol != 1 || theirs->peer_id != peer_id || !hex_digest(theirs->sha256)) {
    return Error(kBadAnnouncement);
  }
  // Both sides compare the same two digests, so they stop or go on together; otherwise one would
  // wait for a journal that is not sent.
  if (theirs->sha256 == announcement.sha256) {
    return {};
  }

  std::optional<Frame> frame;
  if (role == wire::Role::Initiator) {
    // Sends the very bytes that were announced. Reading the journal anew could include a later
    // change, and the peer's digest check would then fail.
    if (!wire.send_text(bytes).has_value()) {
      return {};
    }
    frame = read_record<Frame>(wire, wire::kMessageLimit);
  } else {
    frame = read_record<Frame>(wire, wire::kMessageLimit);
    if (frame.has_value() && !wire.send_text(bytes).has_value()) {
      return {};
    }
  }
  if (!frame.has_value()) {
    return {};
  }
  // The digest is taken over the frame written out again, not over the text as received, so other
  // white space between values makes no difference while a changed value is caught.
  const std::string received = TRY(frame_bytes(*frame));
  if (digest(received) != theirs->sha256) {
    return Error("Profieljournalpeerbericht wijkt af van digest");
  }

  // The generation and the journal may both have changed during the wire traffic, hence the second
  // pass through the gate and a fresh copy of the entries below.
  StateLock state = TRY(gate(inner, generation));
  if (frame->protocol != 1 || frame->entries.size() > kMaxEntries) {
    return Error("Profieljournalprotocol ongeldig");
  }
  // A journal whose file could not be loaded merges too: its save sets that file aside.
  Store& journal = state->member_profiles;
  Entries working = journal.entries();
  const bool changed = TRY(merge_frame(working, std::move(frame->entries)));
  // Two journals that each fit can exceed the limits together, so the merged result is checked
  // before it is stored.
  TRY(check_limits(working));
  if (!changed) {
    return {};
  }
  return journal.replace(std::move(working));
}

}  // namespace morvel_peer::member_profiles
