#include "test_support/update_server.h"

#include <boost/json.hpp>

#include "base/src/sha256.h"

namespace morvel_test_support {
namespace {

constexpr std::string_view kIndex = "/downloads/updates.json";
constexpr std::string_view kDownloads = "/downloads/";

}  // namespace

UpdateServer::UpdateServer(HttpsStandIn& stand_in) : stand_in_(stand_in) {
  set_index(R"({"schema":1,"releases":[]})");
  stand_in_.route("GET", std::string(kDownloads),
                  [this](const SeenRequest& request) { return answer_for(request); });
}

UpdateServer::~UpdateServer() { stand_in_.stop(); }

boost::json::object UpdateServer::publish(std::string_view app, std::string_view platform,
                                          std::string_view version, std::string bytes,
                                          std::string file_name) {
  // The default name leaves out the platform, so the same app and version published for a second
  // platform replaces the first file.
  if (file_name.empty()) {
    file_name = "MORVEL_" + std::string(app) + "_" + std::string(version) + ".zip";
  }
  boost::json::object release{
      {"app", app},           {"platform", platform},
      {"version", version},   {"url", "https://app.morvel.nl/downloads/" + file_name},
      {"size", bytes.size()}, {"sha256", morvel_base::sha256::hex(bytes)}};
  const boost::json::object index{{"schema", 1}, {"releases", boost::json::array{release}}};
  // The file goes in before the index, so a client that reads the new index finds its file. Size
  // and hash are taken above, before the bytes are moved away.
  set_file(file_name, std::move(bytes));
  set_index(boost::json::serialize(index));
  return release;
}

void UpdateServer::set_index(std::string text) {
  set_index_answer(http_answer("200 OK", text, "Content-Type: application/json\r\n"));
}

void UpdateServer::set_index_answer(std::string raw) {
  const std::lock_guard lock(mutex_);
  index_ = std::move(raw);
}

void UpdateServer::set_file_answer(const std::string& name, std::string raw) {
  const std::lock_guard lock(mutex_);
  raw_[name] = std::move(raw);
}

void UpdateServer::set_file(const std::string& name, std::string bytes) {
  set_file_answer(name, http_answer("200 OK", bytes, "Content-Type: application/octet-stream\r\n"));
}

std::string UpdateServer::answer_for(const SeenRequest& request) const {
  const std::lock_guard lock(mutex_);
  if (request.target == kIndex) {
    return index_;
  }
  // "/downloads/a.zip" is looked up as "a.zip". A target shorter than the prefix would make substr
  // throw.
  const auto found = raw_.find(request.target.substr(kDownloads.size()));
  return found != raw_.end() ? found->second : http_answer("404 Not Found", "");
}

}  // namespace morvel_test_support
