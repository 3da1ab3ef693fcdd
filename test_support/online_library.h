// A stand-in of the maker's online library on an HttpsStandIn: the band's devices with their
// sync tokens, names and current and previous snapshots, the manifest, the device record, the
// snapshot downloads and the upload with its If-Match check, the band pairing and the agenda,
// as the cloud service's rounds expect them, and the diagnosis upload of support. Its state lives
// in memory and is guarded by its own mutex; the stand-in's thread answers. Tests only.
//
//   HttpsStandIn stand_in(folder);
//   OnlineLibrary online(stand_in);
//   const OnlineLibrary::Member device = online.add_device("Gitaar");
//   cloud->api("cloud/connect", {{"code", device.code}});
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/https_stand_in.h"

namespace morvel_test_support {

class OnlineLibrary {
 public:
  struct Member {
    std::string id;     // A version-4 UUID.
    std::string token;  // A sync token of the service's form.
    std::string code;   // The device code that links a device as this member.
  };
  struct Stored {
    std::string hash;
    std::string bytes;
  };

  // Installs the routes on `stand_in`, which must outlive this object.
  explicit OnlineLibrary(HttpsStandIn& stand_in);
  // The routes reach into this object: the stand-in stops serving before it goes.
  ~OnlineLibrary();
  OnlineLibrary(const OnlineLibrary&) = delete;
  OnlineLibrary& operator=(const OnlineLibrary&) = delete;

  // Thread-safe, as are all below. A new device of the band, without snapshots.
  Member add_device(std::string name);
  // Sets the device's current snapshot to `bytes` (its previous one to the old current one).
  void put_snapshot(const std::string& device_id, std::string bytes);
  // Replaces a device's current snapshot reference without changing stored bytes: for
  // references that lie about size or digest.
  void set_current(const std::string& device_id, std::string hash, std::uint64_t size,
                   std::string bytes);
  std::optional<Stored> current(const std::string& device_id) const;
  std::string name(const std::string& device_id) const;
  // The pairing read answers 404 while `online` is false, else {"pairing": pairing} (JSON
  // text or "null").
  void set_pairing(bool online, std::string pairing_json = "null");
  // The pairing bodies PUT so far.
  std::vector<std::string> pairings_put() const;
  // The agenda reply's JSON text; none: the agenda read answers 404.
  void set_agenda(std::optional<std::string> reply);
  // The device records PUT so far.
  std::vector<std::string> device_records() const;
  // The raw answer (status line, headers, body) to a diagnosis upload of a known device;
  // empty: 200 with {"stored":true}. Uploads with an unknown bearer get 401.
  void set_diagnosis_answer(std::string raw);
  // The diagnosis uploads of known devices so far, in order.
  std::vector<SeenRequest> diagnoses() const;
  // The installation a device's manifest record names (also taken from its PUT device
  // record); none is listed until one is known.
  void set_installation(const std::string& device_id, std::string installation_id);
  std::string installation(const std::string& device_id) const;
  // The id of the device whose token `authorization` ("Bearer <token>") carries, or empty.
  std::string owner(const std::string& authorization) const { return device_of(authorization); }

 private:
  struct Device {
    std::string name;
    std::string token;
    std::optional<Stored> current;
    std::optional<Stored> previous;
    std::optional<std::uint64_t> size_override;  // Announced instead of the bytes' size.
    std::string installation_id;                 // Empty while unknown.
  };
  std::string manifest_for(const std::string& device_id) const;
  // The id of the device `authorization` ("Bearer <token>") belongs to, or empty.
  std::string device_of(const std::string& authorization) const;

  HttpsStandIn& stand_in_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;           // Device ids in the order they joined.
  std::map<std::string, Device> devices_;    // By id. Guarded by mutex_.
  bool pairing_online_ = true;               // Guarded by mutex_.
  std::string pairing_json_ = "null";        // Guarded by mutex_.
  std::vector<std::string> pairings_put_;    // Guarded by mutex_.
  std::optional<std::string> agenda_;        // Guarded by mutex_.
  std::vector<std::string> device_records_;  // Guarded by mutex_.
  std::string diagnosis_answer_;             // Guarded by mutex_.
  std::vector<SeenRequest> diagnoses_;       // Guarded by mutex_.
};

// The device code of `token` for the service origin.
std::string device_code(const std::string& token);

}  // namespace morvel_test_support
