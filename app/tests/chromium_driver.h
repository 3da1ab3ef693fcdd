// Debian's chromium as the tests of the running application drive it: the node driver
// browser-client/web/test/e2e/chromium.mjs, one JSON command a line, each answered with one
// JSON line. A failed command fails the test with the driver's sentence. Tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test_support/line_child.h"

namespace morvel_setlist_app_lib::chromium_driver {

class Chromium {
 public:
  Chromium() : child_({MORVEL_NODE, MORVEL_CHROMIUM_DRIVER}, true) {}
  // The driver and its browser inside the named network namespace `netns` (one the test made
  // itself), as a phone on another network than the desktop.
  explicit Chromium(const std::string& netns)
      : child_({"/usr/bin/env", "ip", "netns", "exec", netns, MORVEL_NODE, MORVEL_CHROMIUM_DRIVER},
               true) {}
  ~Chromium() { (void)send(boost::json::object{{"op", "close"}}, 20'000); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The command's value; a failure fails the test with the driver's sentence.
  std::optional<boost::json::value> send(boost::json::object command, int timeout_ms = 60'000) {
    if (!child_.write_line(boost::json::serialize(command))) {
      return std::nullopt;
    }
    const std::optional<std::string> line = child_.line(timeout_ms);
    if (!line.has_value()) {
      ADD_FAILURE() << "no answer from the chromium driver: " << child_.printed();
      return std::nullopt;
    }
    boost::system::error_code error;
    boost::json::value answer = boost::json::parse(*line, error);
    if (error || !answer.is_object() || answer.at("ok") != boost::json::value(true)) {
      ADD_FAILURE() << command.at("op").as_string() << ": " << *line;
      return std::nullopt;
    }
    return answer.at("value");
  }
  std::optional<boost::json::value> eval(std::string_view expr) {
    return send(boost::json::object{{"op", "eval"}, {"expr", expr}});
  }
  bool wait(std::string_view expr, int ms) {
    return send(boost::json::object{{"op", "wait"}, {"expr", expr}, {"ms", ms}}, ms + 10'000)
        .has_value();
  }
  std::string console() {
    const std::optional<boost::json::value> lines = send(boost::json::object{{"op", "console"}});
    return lines.has_value() ? boost::json::serialize(*lines) : std::string();
  }
  // The text of the element `id`, or "" when there is none.
  std::string text_of(std::string_view id) {
    const std::optional<boost::json::value> text =
        eval("document.getElementById('" + std::string(id) + "')?.textContent ?? null");
    return text.has_value() && text->is_string() ? std::string(text->as_string()) : std::string();
  }
  // The keys of the browser client's stored records (an empty list where it stores none).
  std::optional<boost::json::value> stored_record_keys() {
    return eval(
        "new Promise((resolve, reject) => { const open = indexedDB.open('morvel-apps-1', 1); "
        "open.onupgradeneeded = () => open.result.createObjectStore('records'); "
        "open.onerror = reject; open.onsuccess = () => { const keys = "
        "open.result.transaction('records').objectStore('records').getAllKeys(); "
        "keys.onsuccess = () => resolve(keys.result); keys.onerror = reject; }; })");
  }

 private:
  morvel_test_support::LineChild child_;
};

}  // namespace morvel_setlist_app_lib::chromium_driver
