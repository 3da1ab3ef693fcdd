/*
 * Reads the service's JSON answers into plain structs and writes the pairing back as JSON. Each
 * reader opens an object with a table of member names and then asks for values by their index in
 * that table, so the order of a table and the indexes must change together. The first wrong member
 * ends the read through TRY, so no half-filled record gets out. The readers look at shape and
 * type; the values are checked later, by Pairing::validate here and by the round for the manifest.
 */
#include "cloud/src/records.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"

namespace morvel_cloud {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

// Answers are bounded by their request's limit before they reach a reader; the largest is
// the manifest's.
constexpr std::size_t kMaxDocument = 262'144;
constexpr std::string_view kCodeLabel = "morvel-peer-1:";

constexpr std::string_view kManifestFields[] = {"protocol", "device_id", "devices", "max_bytes"};
constexpr std::string_view kDeviceFields[] = {"id", "name", "current", "previous"};
constexpr std::string_view kSnapshotFields[] = {"hash", "size"};
constexpr std::string_view kEnvelopeFields[] = {"pairing"};
constexpr std::string_view kPairingFields[] = {"code", "leader"};

constexpr record::Shape kOpen{record::UnknownKeys::Skip, record::ArrayLength::Exact};
// For the pairing alone. An unknown member could not survive pairing_text, which writes back just
// the code and the leader.
constexpr record::Shape kClosed{record::UnknownKeys::Refuse, record::ArrayLength::Exact};

Result<Snapshot> read_snapshot(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kSnapshotFields, kOpen));
  Snapshot snapshot;
  snapshot.hash = TRY(fields.text(0));
  snapshot.size = TRY(fields.integer<std::uint64_t>(1));
  return snapshot;
}

// Only an absent member gives none. A snapshot that is present but malformed fails, and with it
// the device and the whole manifest.
Result<std::optional<Snapshot>> optional_snapshot(const record::Fields& fields, std::size_t index) {
  if (fields.absent(index)) {
    return std::optional<Snapshot>();
  }
  const Snapshot snapshot = TRY(read_snapshot(*fields.find(index)));
  return std::optional<Snapshot>(snapshot);
}

Result<Device> read_device(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kDeviceFields, kOpen));
  Device device;
  device.id = TRY(fields.text(0));
  device.name = TRY(fields.text(1));
  device.current = TRY(optional_snapshot(fields, 2));
  device.previous = TRY(optional_snapshot(fields, 3));
  return device;
}

Result<Pairing> read_pairing(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kPairingFields, kClosed));
  Pairing pairing;
  pairing.code = TRY(fields.text(0));
  pairing.leader = TRY(fields.text(1));
  return pairing;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Result<void> Pairing::validate(const Pairing& pairing) {
  const Error invalid("Online bandkoppeling is ongeldig");
  // The label has 14 characters, so the code must have 14 + 64 = 78. With size and label settled,
  // the loop below runs over exactly 64 digits.
  if (pairing.code.size() != kCodeLabel.size() + 64 || !pairing.code.starts_with(kCodeLabel)) {
    return invalid;
  }
  bool all_zero = true;
  for (const char c : std::string_view(pairing.code).substr(kCodeLabel.size())) {
    if (!lower_hex(c)) {
      return invalid;
    }
    // Stays true only while the digits seen are all '0'; a code that ends in a single '1' clears
    // it at the last step.
    all_zero = all_zero && c == '0';
  }
  if (all_zero || !morvel_base::uuid::is_uuid(pairing.leader)) {
    return invalid;
  }
  return {};
}

// Repeated device ids, too many devices or a missing own device pass here; check_manifest in the
// round refuses them.
Result<Manifest> read_manifest(std::string_view bytes) {
  const bj::value json = TRY(morvel_base::json::parse(bytes, kMaxDocument));
  const record::Fields fields = TRY(record::Fields::read(json, kManifestFields, kOpen));
  Manifest manifest;
  manifest.protocol = TRY(fields.text(0));
  manifest.device_id = TRY(fields.text(1));
  const bj::array* devices = TRY(fields.array(2));
  // The count is that of the array already parsed, itself bounded by kMaxDocument, and not a
  // number the answer claims.
  manifest.devices.reserve(devices->size());
  for (const bj::value& entry : *devices) {
    Device device = TRY(read_device(entry));
    manifest.devices.push_back(std::move(device));
  }
  manifest.max_bytes = TRY(fields.integer<std::uint64_t>(3));
  return manifest;
}

Result<Envelope> read_envelope(std::string_view bytes) {
  const bj::value json = TRY(morvel_base::json::parse(bytes, kMaxDocument));
  const record::Fields fields = TRY(record::Fields::read(json, kEnvelopeFields, kOpen));
  Envelope envelope;
  // Absence is ruled out before the result of find is dereferenced. An empty envelope is a valid
  // answer and leaves `pairing` unset.
  if (!fields.absent(0)) {
    const Pairing pairing = TRY(read_pairing(*fields.find(0)));
    envelope.pairing = pairing;
  }
  return envelope;
}

// Writes the members as given; pairing_round validates them before it calls this.
std::string pairing_text(const Pairing& pairing) {
  bj::object object;
  object["code"] = pairing.code;
  object["leader"] = pairing.leader;
  return morvel_base::json::record_text(object);
}

}  // namespace morvel_cloud
