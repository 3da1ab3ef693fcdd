// What the peer link's tests share: a band device made of a library in a temporary folder,
// its controller and a peer service on loopback with discovery off unless asked, and waiting
// for a condition with a time-out. Tests only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/src/data.h"
#include "network/src/tcp.h"
#include "peer/src/service.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_peer::testing {

// The options of a service that never leaves 127.0.0.1: session listener and beacon socket
// on free loopback ports, beacons (when on) sent to `broadcast_port` on 127.0.0.1.
Options loopback(bool discovery = false, std::uint16_t broadcast_port = 9);

// A fresh controller on `folder`/library.json.
SharedController controller_in(const std::filesystem::path& folder);

// One band device of a test.
class Device {
 public:
  explicit Device(std::string_view prefix, Options options = loopback());
  // A device on the folder of `library_from` copied (the same application data).
  Device(std::string_view prefix, const std::filesystem::path& library_from);
  // A device whose library.json holds `data`, with its own actor id: the same band library
  // on every device made from the same `data`.
  Device(std::string_view prefix, morvel_show_core::Data data, Options options = loopback());
  // Stops the service and waits until its session threads, which run detached, have let go of
  // their slots, so that none is still at work when the test program ends.
  ~Device();
  // The destructor then leaves the session threads at work (for a test of just that).
  void leave_sessions() { wait_for_sessions_ = false; }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path settings_path() const { return folder() / "peer.json"; }
  Service& peer() { return *service_; }
  std::shared_ptr<Service>& service() { return service_; }
  const SharedController& controller() const { return controller_; }

  std::string id() const;
  std::string digest() const;
  bool has_song(const std::string& id) const;
  void add_song(const std::string& id, const std::string& title);
  boost::json::value status();
  // The port the session listener got; waits for it.
  std::uint16_t port();
  // Restarts the service on the same folder.
  void restart(Options options = loopback());

 private:
  morvel_test_support::TempFolder folder_;
  SharedController controller_;
  std::shared_ptr<Service> service_;
  bool wait_for_sessions_ = true;
};

using morvel_test_support::eventually;

// "peer/create" on `leader` with name `name`, answering the band code.
std::string create_band(Device& leader, const std::string& name);
// "peer/join" on `device` with `code`, seeded with `seed`'s listener.
void join_band(Device& device, const std::string& name, const std::string& code, Device& seed);
// The same, seeded with the listener of every device of `seeds`.
void join_band(Device& device, const std::string& name, const std::string& code,
               const std::vector<Device*>& seeds);

// A connection to 127.0.0.1:`port` from `source` (dotted, in 127.0.0.0/8): another host of
// the band's network, for tests on loopback. Fails when it is not connected within 1 s.
Result<morvel_network::tcp::Stream> connect_from(const std::string& source, std::uint16_t port);
// Sends `text` as one datagram from `source` (dotted, in 127.0.0.0/8) to 127.0.0.1:`port`.
void send_from(const std::string& source, std::uint16_t port, const std::string& text);

// A fresh song id for test number `n`.
std::string song_id(int n);

}  // namespace morvel_peer::testing
