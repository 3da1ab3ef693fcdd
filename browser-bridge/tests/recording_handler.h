// The bridge handler of the service tests: records what the bridge tells the application
// and answers the provisioning a test sets (none at first).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server {

// What the bridge tells the application, in order.
class RecordingHandler : public Handler {
 public:
  std::optional<Asset> local_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> features() const override { return {}; }
  // Answers an error without touching the request or the sink, and leaves no line in the record.
  morvel_base::Result<void> duvo(std::shared_ptr<stream::DuvoRequest>,
                                 std::shared_ptr<stream::DuvoSink>) override {
    return morvel_base::Error("Duvo-web is niet beschikbaar via dit toestel");
  }
  // Writes one line with the issuer and then the ids in the order given: issuer "a" with "x" and
  // "y" gives "grants a x y", and an empty list gives "grants a".
  void duvo_grants(std::string_view issuer, const std::vector<std::string>& ids) override {
    std::string line = "grants " + std::string(issuer);
    for (const std::string& id : ids) {
      line += " " + id;
    }
    record(line);
  }
  void duvo_revoke(std::string_view issuer, std::string_view id) override {
    record("revoke " + std::string(issuer) + " " + std::string(id));
  }
  void duvo_pause(bool paused) override { record(paused ? "pause" : "resume"); }
  std::string name() const override { return "Test"; }
  // Returns a copy made under the lock, so a test may set another value while the bridge asks.
  std::optional<Provisioning> provisioning() const override {
    const std::lock_guard held(mutex_);
    return provisioning_;
  }
  void set_provisioning(std::optional<Provisioning> provisioning) {
    const std::lock_guard held(mutex_);
    provisioning_ = std::move(provisioning);
  }
  std::optional<std::string> watch_key() const override { return std::nullopt; }
  // This and the two calls below ignore their arguments and succeed with JSON null. They are not
  // recorded, so calls() cannot show that they ran.
  morvel_base::Result<boost::json::value> member_profile(const grants::Claims&,
                                                         const local_access::LocalAccess&,
                                                         const boost::json::value&) override {
    return boost::json::value();
  }
  morvel_base::Result<boost::json::value> member_profile_lan(
      const grants::Claims&, const std::optional<local_access::LocalAccess>&,
      const boost::json::value&) override {
    return boost::json::value();
  }
  morvel_base::Result<boost::json::value> call(const grants::Claims&, std::string_view,
                                               boost::json::value,
                                               const std::optional<std::string>&) override {
    return boost::json::value();
  }

  // Hands out a copy, which stays unchanged while the bridge adds further lines.
  std::vector<std::string> calls() {
    const std::lock_guard held(mutex_);
    return calls_;
  }
  // Forgets the lines only; the provisioning stays as set.
  void clear() {
    const std::lock_guard held(mutex_);
    calls_.clear();
  }

 private:
  // Takes the lock itself. The mutex is not recursive, so a method that already holds it must not
  // call this.
  void record(std::string line) {
    const std::lock_guard held(mutex_);
    calls_.push_back(std::move(line));
  }
  // Guards both members below, and is mutable because provisioning() locks it in a const method.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<Provisioning> provisioning_;
};

}  // namespace morvel_browser_bridge::server
