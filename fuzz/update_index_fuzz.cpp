// The update index as the update server (or whoever answers in its place) sends it, read as
// the check reads it and chosen from for every app and platform. An answer that offers a
// release offers a download under the service's downloads path whose file name cannot leave
// that folder and ends in the platform's extension, of a size the download accepts, a
// SHA-256 of 64 hex digits and a version that names a stored file; "available" exactly when
// that version is newer than the running one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "fuzz/fuzz_support.h"
#include "network/src/updates.h"

namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace updates = morvel_network::updates;
using morvel_fuzz::require;

constexpr std::string_view kApps[] = {"diredadi", "recorder", "sorvane", "brug", "other"};
constexpr std::string_view kPlatforms[] = {"windows", "android", "mac", "linux"};
constexpr std::string_view kRunning = "2.4.7";

std::string_view extension_of(std::string_view platform) {
  return platform == "android" ? ".apk" : platform == "windows" ? ".exe" : ".zip";
}

void require_offer(const bj::object& answer, std::string_view app, std::string_view platform) {
  const bj::object& release = answer.at("release").as_object();
  require(release.at("app").as_string() == app && release.at("platform").as_string() == platform,
          "a release of another app or platform was offered");
  const std::string_view url = release.at("url").as_string();
  require(updates::safe_download(url), "an unsafe download was offered", url);
  const std::string prefix = std::string(updates::kOrigin) + std::string(updates::kDownloadsPath);
  require(url.starts_with(prefix), "a download outside the downloads path was offered", url);
  const std::string_view name = url.substr(prefix.size());
  require(name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
              !name.starts_with("."),
          "a download name that leaves its folder was offered", url);
  require(url.ends_with(extension_of(platform)), "a download of another platform was offered", url);
  const bj::value& size = release.at("size");
  require(size.is_number(), "a download size that is no number");
  const double bytes = size.to_number<double>();
  require(bytes >= 1 && bytes <= static_cast<double>(updates::kMaxDownloadBytes),
          "a download size out of range");
  const std::string_view sha256 = release.at("sha256").as_string();
  require(sha256.size() == 64, "a checksum that is no SHA-256 was offered", sha256);
  const std::string_view version = release.at("version").as_string();
  const auto offered = updates::version(version);
  require(offered.has_value(), "an invalid version was offered", version);
  require(updates::expected_filename(app, version, platform).has_value(),
          "an offered release has no file name", version);
  const bool newer = *offered > *updates::version(kRunning);
  require((answer.at("status") == "available") == newer, "the status does not follow the versions",
          version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > updates::kMaxIndexBytes) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto index = json::parse(text, updates::kMaxIndexBytes);
  if (!index.has_value()) {
    return 0;
  }
  for (const std::string_view app : kApps) {
    for (const std::string_view platform : kPlatforms) {
      const auto answer = updates::select(*index, app, platform, kRunning);
      if (!answer.has_value()) {
        continue;
      }
      const bj::object& object = answer->as_object();
      require(morvel_fuzz::well_formed_utf8(*answer), "an answer holds text that is not UTF-8");
      if (object.contains("release")) {
        require_offer(object, app, platform);
      } else {
        require(object.at("status") == "unsupported", "an answer without release or refusal");
      }
    }
  }
  return 0;
}
