// A stand-in of the band-mixer app "Sorvane" on the companion link, which cannot run here:
// its companion server in a data folder of the test's (the folder SORVANE_NATIVE_DATA names
// for the other apps), answering wake requests and "diagnostics" with an entry in the
// management role the test picks, and the queries it sends this app; and its onboarding
// hand-off server (onboarding-local.json in that folder), which records every operation this
// app sends it and answers it or refuses it as the test picks, with the local operations it
// sends this app's hand-off server. Owns the servers and their threads. Tests only; the
// program app/tools/band_mixer_stand_in runs the same code.
//
//   const ScopedEnv mixer_dir("SORVANE_NATIVE_DATA", folder.path().string());
//   auto mixer = TRY(BandMixerStandIn::start(folder.path(), "beheer"));
//   const boost::json::value entry = TRY(BandMixerStandIn::ask(Query::diagnostics()));
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/src/result.h"
#include "network/src/companion_endpoint.h"
#include "network/src/companion_link.h"

namespace morvel_browser_bridge::onboarding_local {
class Server;
}

namespace morvel_test_support {

class BandMixerStandIn {
 public:
  // Starts the server of the app sorvane in `data_dir`. `role` is the "duvo" "role" of its
  // diagnostics entry: "beheer", "member", or empty for none. The server's sentence on failure.
  static morvel_base::Result<std::unique_ptr<BandMixerStandIn>> start(
      const std::filesystem::path& data_dir, std::string role);
  // Stops the server: the other apps then find the band-mixer app closed.
  ~BandMixerStandIn();
  BandMixerStandIn(const BandMixerStandIn&) = delete;
  BandMixerStandIn& operator=(const BandMixerStandIn&) = delete;

  // Thread-safe, as are the others.
  void set_role(std::string role);
  // How many "diagnostics" queries it answered.
  int diagnostics_answered() const { return answered_.load(); }
  // The entry it answers to "diagnostics".
  boost::json::value entry() const;

  // Sends this application (setlist) `query` as the band-mixer app does, and answers the value
  // or the link's sentence. Blocking.
  static morvel_base::Result<boost::json::value> ask(const morvel_network::companion::Query& query);

  // The hand-off operations received so far, oldest first: {"actor", "op", "input"}.
  std::vector<boost::json::value> handoffs() const;
  // Refuses every later operation `op` with `sentence`.
  void refuse(std::string op, std::string sentence);
  // Sends this application's hand-off server `body` ({"op", "input"}) as the band-mixer app
  // does, and answers its value or sentence. Blocking.
  static morvel_base::Result<boost::json::value> ask_local(const boost::json::value& body);

 private:
  BandMixerStandIn() = default;

  mutable std::mutex mutex_;
  std::string role_;  // Guarded by mutex_.
  std::atomic<int> answered_{0};
  std::vector<boost::json::value> handoffs_;     // Guarded by mutex_.
  std::map<std::string, std::string> refusals_;  // Op to sentence. Guarded by mutex_.
  std::unique_ptr<morvel_browser_bridge::onboarding_local::Server> handoff_;
  std::unique_ptr<morvel_network::companion::Server> server_;  // Last: stopped first.
};

}  // namespace morvel_test_support
