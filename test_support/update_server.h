// The update server's side of the service's stand-in: the index /downloads/updates.json and
// the release files under /downloads/, installed as routes on an HttpsStandIn. Its state lives
// in memory behind its own mutex; the stand-in's thread answers. Tests only.
//
//   HttpsStandIn stand_in(folder);
//   UpdateServer updates(stand_in);
//   const boost::json::object release = updates.publish("diredadi", "mac", "0.9.57", bytes);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "test_support/https_stand_in.h"

namespace morvel_test_support {

class UpdateServer {
 public:
  // Installs the routes on `stand_in`, which must outlive this object; serves an index
  // without releases until told otherwise.
  explicit UpdateServer(HttpsStandIn& stand_in);
  // The routes reach into this object: the stand-in stops serving before it goes.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Thread-safe, as are all below. Serves `bytes` as MORVEL_<app>_<version>.zip (update.apk
  // style names are the caller's, through `file_name`) and makes the index hold exactly this
  // release, which is answered: {"app", "platform", "version", "url", "size", "sha256"}.
  boost::json::object publish(std::string_view app, std::string_view platform,
                              std::string_view version, std::string bytes,
                              std::string file_name = {});
  // The index answered, as raw JSON text (which need not be JSON at all).
  void set_index(std::string text);
  // The raw answer (status line, headers, body) for the index instead: redirects, errors.
  void set_index_answer(std::string raw);
  // The raw answer (status line, headers, body) for the file `name` instead of its bytes with
  // their true length: for lengths that lie, chunked bodies and error statuses.
  void set_file_answer(const std::string& name, std::string raw);
  // Serves `bytes` as the file `name` with their true length.
  void set_file(const std::string& name, std::string bytes);

 private:
  std::string answer_for(const SeenRequest& request) const;

  HttpsStandIn& stand_in_;
  mutable std::mutex mutex_;
  std::string index_;                       // Raw answer. Guarded by mutex_.
  std::map<std::string, std::string> raw_;  // Raw answers by file name. Guarded by mutex_.
};

}  // namespace morvel_test_support
