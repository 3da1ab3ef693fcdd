// What the cloud service's tests share: a library of their own in a temporary folder, the
// HTTPS stand-in with the online library on it, and the shared record of a service without
// its thread, so that a test runs each round itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "cloud/src/round.h"
#include "cloud/src/service.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/temp_folder.h"

namespace morvel_cloud::testing {

using morvel_test_support::HttpsStandIn;
using morvel_test_support::OnlineLibrary;

// A controller on library.json in `folder`, with the device named `name` (empty: unnamed).
SharedController controller_in(const std::filesystem::path& folder, const std::string& name);
// Adds (or replaces) a song with `id` and `title`.
void save_song(const SharedController& controller, const std::string& id, const std::string& title);
bool has_song(const SharedController& controller, const std::string& id, const std::string& title);
std::string song_id(int n);
std::string digest(const SharedController& controller);
// The library's export as the round encodes it.
std::string exported(const SharedController& controller);

using morvel_test_support::eventually;

// The stand-in and its online library, with the transport that reaches them.
struct Online {
  Online();
  Transport transport() const { return {stand_in.port(), stand_in.ca_file()}; }

  morvel_test_support::TempFolder folder{"cloud-online"};
  HttpsStandIn stand_in{folder.path()};
  OnlineLibrary library{stand_in};
};

// A linked, enabled configuration for `token`.
Config linked(const std::string& token);

// The shared record of a service linked with `config`, without a thread: tests call round()
// and the steps with generation 0.
std::shared_ptr<Inner> inner_for(const SharedController& controller,
                                 const std::filesystem::path& folder, const Config& config,
                                 const Transport& transport);

}  // namespace morvel_cloud::testing
