// The desktop page's files, embedded in the executable brotli-compressed at build time
// (app/tools/embed_assets.cpp writes the table), looked up by path and decompressed when the
// window shell serves them. Owns no state beyond an index into the read-only table.
//
//   const Assets assets = TRY(Assets::create(embedded()));
//   const std::string body = TRY(assets.read("index.html"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_setlist_app_lib::assets {

using morvel_base::Result;

// One file of the page as the build embedded it.
struct Embedded {
  std::string_view path;                 // Relative, '/'-separated: "index.html", "js/app.js".
  std::span<const std::uint8_t> brotli;  // The compressed bytes.
  std::size_t size;                      // The size of the file before compression.
};

// Every file under app/page/, in ascending path order. Defined by the generated source.
std::span<const Embedded> embedded();
// The browser client's files as a band device serves them (its index.html in the local form),
// in ascending path order. Defined by the generated source.
std::span<const Embedded> browser_client();

// The page that the window "main" opens.
inline constexpr std::string_view kIndexPage = "index.html";

// The page's files by path. Cheap to copy; refers to the embedded table, which lives for the
// whole process. Thread-safe once built.
class Assets {
 public:
  // Indexes `table`. Refuses, with a neutral sentence, a table in which a path occurs twice
  // or that lacks kIndexPage.
  static Result<Assets> create(std::span<const Embedded> table);

  // The entry for `path` ("index.html"; a leading '/' is ignored), or null.
  const Embedded* find(std::string_view path) const;

  // The decompressed contents of `path`. Refuses an unknown path and an entry whose bytes do
  // not decompress to exactly its recorded size.
  Result<std::string> read(std::string_view path) const;

  std::size_t count() const { return index_.size(); }

 private:
  Assets() = default;
  std::map<std::string_view, const Embedded*, std::less<>> index_;
};

// The bytes of one entry, decompressed. Refuses bytes that are no complete brotli stream or
// that do not come to exactly `entry.size` bytes. Thread-safe.
Result<std::string> decompress(const Embedded& entry);

// The MIME type for a page path by its extension (compared without regard to letter case):
// "text/html" for .html, "text/javascript" for .js and .mjs, and so on;
// "application/octet-stream" for anything unknown.
std::string_view content_type(std::string_view path);

}  // namespace morvel_setlist_app_lib::assets
