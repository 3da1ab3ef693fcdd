// The records of the online library: the device manifest with its devices and snapshot
// references, the pairing envelope and the band pairing, read from the bytes of an answer and
// (the pairing) written. The readers never repair: a document with one wrong member is
// refused whole, with a neutral failure the caller replaces by its own sentence. Owns nothing.
//
//   const Manifest manifest = TRY(read_manifest(body));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace morvel_cloud {

using morvel_base::Result;

// One stored snapshot of a device's library.
struct Snapshot {
  std::string hash;  // Lower-case hexadecimal SHA-256 of its exact bytes.
  std::uint64_t size = 0;
};

struct Device {
  std::string id;
  std::string name;
  std::optional<Snapshot> current;
  std::optional<Snapshot> previous;
};

struct Manifest {
  std::string protocol;
  std::string device_id;  // The device the sync token belongs to: this one.
  std::vector<Device> devices;
  std::uint64_t max_bytes = 0;
};

// The band pairing kept online: the band code and the leading device.
struct Pairing {
  std::string code;
  std::string leader;

  // "Online bandkoppeling is ongeldig" unless `code` is "morvel-peer-1:" and 64 lower-case
  // hexadecimal digits, not all "0", and `leader` reads as a UUID.
  static Result<void> validate(const Pairing& pairing);

  bool operator==(const Pairing&) const = default;
};

// The answer of the pairing read (a C++ namespace cannot share the name of the pairing step's
// function, so it stands beside it).
struct Envelope {
  std::optional<Pairing> pairing;
};

// Readers of whole answers. Members come in any order (or as an array in table order);
// unknown members are skipped, except in a pairing, which refuses them.
Result<Manifest> read_manifest(std::string_view bytes);
Result<Envelope> read_envelope(std::string_view bytes);
// {"code":…,"leader":…}, compact.
std::string pairing_text(const Pairing& pairing);

}  // namespace morvel_cloud
