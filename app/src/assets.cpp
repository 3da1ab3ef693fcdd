/*
 * Serves the page's files from a compressed table in the executable. Assets::create() indexes the
 * table once, and read() finds an entry and unpacks it anew on each call, as nothing decompressed
 * is kept. content_type() stands apart from the index and judges a path by its ending alone,
 * whether or not such a file exists.
 */
#include "app/src/assets.h"

#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace morvel_setlist_app_lib::assets {
namespace {

using morvel_base::Error;

constexpr std::string_view kDamaged = "Een bestand van de app is beschadigd";

struct Type {
  std::string_view extension;  // Lower case, with the dot.
  std::string_view mime;
};

// The order does not matter: each extension includes its dot, so "app.mjs" ends in ".mjs" but not
// in ".js", and no path can match two rows.
constexpr std::array kTypes = {
    Type{".html", "text/html"},        Type{".htm", "text/html"},
    Type{".js", "text/javascript"},    Type{".mjs", "text/javascript"},
    Type{".css", "text/css"},          Type{".json", "application/json"},
    Type{".map", "application/json"},  Type{".svg", "image/svg+xml"},
    Type{".png", "image/png"},         Type{".jpg", "image/jpeg"},
    Type{".jpeg", "image/jpeg"},       Type{".gif", "image/gif"},
    Type{".webp", "image/webp"},       Type{".ico", "image/x-icon"},
    Type{".woff", "font/woff"},        Type{".woff2", "font/woff2"},
    Type{".ttf", "font/ttf"},          Type{".otf", "font/otf"},
    Type{".wasm", "application/wasm"}, Type{".txt", "text/plain"},
    Type{".mp3", "audio/mpeg"},        Type{".wav", "audio/wav"},
};

std::string_view without_slash(std::string_view path) {
  return path.starts_with('/') ? path.substr(1) : path;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) {
    return false;
  }
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != lower_suffix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Assets> Assets::create(std::span<const Embedded> table) {
  Assets assets;
  for (const Embedded& entry : table) {
    // The map holds views and pointers into `table`, so the table must outlive every Assets made
    // from it. emplace() leaves an existing key alone and reports false, which is how a duplicate
    // shows.
    if (!assets.index_.emplace(entry.path, &entry).second) {
      return Error("Een bestand van de app komt dubbel voor");
    }
  }
  if (assets.find(kIndexPage) == nullptr) {
    return Error("De startpagina van de app ontbreekt");
  }
  return assets;
}

const Embedded* Assets::find(std::string_view path) const {
  const auto found = index_.find(without_slash(path));
  return found == index_.end() ? nullptr : found->second;
}

Result<std::string> Assets::read(std::string_view path) const {
  const Embedded* entry = find(path);
  if (entry == nullptr) {
    return Error("Dit bestand hoort niet bij de app");
  }
  return decompress(*entry);
}

Result<std::string> decompress(const Embedded& entry) {
  // One byte more than expected, so a stream that would decode to more is caught.
  std::string out(entry.size + 1, '\0');
  // Goes in as the room available and comes out as the bytes written. For a size of 10 the room is
  // 11: a stream of 11 bytes decodes but fails the comparison below, and a longer one runs out of
  // room and fails in the decoder.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return Error(kDamaged);
  }
  out.resize(decoded);
  return out;
}

std::string_view content_type(std::string_view path) {
  for (const Type& type : kTypes) {
    if (ends_with_ignoring_case(path, type.extension)) {
      return type.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace morvel_setlist_app_lib::assets
