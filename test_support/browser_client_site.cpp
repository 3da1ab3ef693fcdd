#include "test_support/browser_client_site.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/src/files.h"

namespace morvel_test_support {
namespace {

constexpr std::string_view kPrefix = "/apps/diredadi/";
// Larger than the WebAssembly module, the client's largest file.
constexpr std::size_t kMaxFile = 16 * 1024 * 1024;

struct Type {
  std::string_view ending;
  std::string_view type;
};
// Also the list of what may be served: a name with another ending, such as "map.json", gets 404
// even when the file exists.
constexpr std::array kTypes = {
    Type{".js", "text/javascript; charset=utf-8"},
    Type{".css", "text/css; charset=utf-8"},
    Type{".html", "text/html; charset=utf-8"},
    Type{".txt", "text/plain; charset=utf-8"},
    Type{".png", "image/png"},
    Type{".webmanifest", "application/json"},
    Type{".wasm", "application/wasm"},
};

// Whether `name` is a path of plain segments: no "..", no empty or hidden segment.
bool plain(std::string_view name) {
  std::size_t start = 0;
  // With `<=` the empty segment after a trailing slash is checked too: "a/" gives "a" and then "",
  // which is refused. A leading slash fails likewise, which matters because joining an absolute
  // path would replace the folder.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

void serve_browser_client(HttpsStandIn& stand_in, const std::filesystem::path& folder) {
  stand_in.route("GET", std::string(kPrefix), [folder](const SeenRequest& request) {
    std::string_view name = std::string_view(request.target).substr(kPrefix.size());
    // The query is cut off first, so "/apps/diredadi/?v=3" leaves an empty name and gets
    // index.html.
    name = name.substr(0, name.find('?'));
    if (name.empty()) {
      name = "index.html";
    }
    const auto type = std::find_if(kTypes.begin(), kTypes.end(),
                                   [&](const Type& t) { return name.ends_with(t.ending); });
    if (!plain(name) || type == kTypes.end()) {
      return http_answer("404 Not Found", "");
    }
    const auto bytes = morvel_base::files::read_file(folder / std::string(name), kMaxFile);
    if (!bytes.has_value()) {
      return http_answer("404 Not Found", "");
    }
    return http_answer(
        "200 OK", *bytes,
        "Content-Type: " + std::string(type->type) + "\r\nCache-Control: no-store\r\n");
  });
}

}  // namespace morvel_test_support
