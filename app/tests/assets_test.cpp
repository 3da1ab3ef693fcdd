/*
 * Compares the compressed page table that embedded() yields with the page folder on disk, and
 * checks which tables and entries are refused. Assets::create turns a table into a store or an
 * error; find and read then look an entry up by its path, and decompress unpacks a single one. The
 * faulty tables and entries are made by altering copies of the real ones, so one property differs
 * at a time. The content type is worked out from a path alone and needs no store.
 */
#include "app/src/assets.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"

namespace morvel_setlist_app_lib::assets {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedPage, HoldsEveryFileOfThePageFolderByteForByte) {
  const Result<Assets> assets = Assets::create(embedded());
  ASSERT_TRUE(assets.has_value()) << assets.error();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(MORVEL_PAGE_DIR)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::string path = fs::relative(entry.path(), MORVEL_PAGE_DIR).generic_string();
    on_disk.insert(path);
    SCOPED_TRACE(path);
    const Result<std::string> original = morvel_base::files::read_file(entry.path(), 1 << 26);
    ASSERT_TRUE(original.has_value());
    const Result<std::string> served = assets->read(path);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, *original);
    EXPECT_EQ(assets->read("/" + path).has_value(), true);
  }
  // The loop proves that what is on disk is served; the equal count adds the other direction, that
  // the table holds no entry without a file in the folder.
  EXPECT_EQ(assets->count(), on_disk.size());
  EXPECT_TRUE(on_disk.contains("index.html"));
  EXPECT_FALSE(assets->read("nothing-here.js").has_value());
}

TEST(EmbeddedPage, RefusesADamagedEntry) {
  const Result<Assets> assets = Assets::create(embedded());
  ASSERT_TRUE(assets.has_value());
  const Embedded* index = assets->find("index.html");
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(decompress(*index).has_value());

  // The recorded size is checked both ways: with the same compressed bytes, one byte too many and
  // one too few are both errors.
  const Embedded longer{index->path, index->brotli, index->size + 1};
  const Embedded shorter{index->path, index->brotli, index->size - 1};
  const Embedded cut{index->path, index->brotli.first(index->brotli.size() / 2), index->size};
  // The byte is inverted in a copy, which garbled then refers to, so this vector has to outlive
  // the loop below.
  std::vector<std::uint8_t> flipped(index->brotli.begin(), index->brotli.end());
  flipped[flipped.size() / 2] ^= 0xff;
  const Embedded garbled{index->path, flipped, index->size};
  for (const Embedded* entry : {&longer, &shorter, &cut, &garbled}) {
    const Result<std::string> read = decompress(*entry);
    if (entry == &garbled && read.has_value()) {
      EXPECT_NE(*read, *decompress(*index));  // A flip may still decode, never to the same.
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Een bestand van de app is beschadigd");
  }
}

TEST(EmbeddedPage, TableNeedsUniquePathsAndAStartPage) {
  const std::span<const Embedded> table = embedded();
  ASSERT_FALSE(table.empty());
  std::vector<Embedded> twice(table.begin(), table.end());
  twice.push_back(table.front());
  const Result<Assets> doubled = Assets::create(twice);
  ASSERT_FALSE(doubled.has_value());
  EXPECT_EQ(doubled.error(), "Een bestand van de app komt dubbel voor");

  // Dropping just the start page keeps the remaining paths unique, so the refusal cannot come from
  // the duplicate check above.
  std::vector<Embedded> without;
  for (const Embedded& entry : table) {
    if (entry.path != kIndexPage) {
      without.push_back(entry);
    }
  }
  const Result<Assets> headless = Assets::create(without);
  ASSERT_FALSE(headless.has_value());
  EXPECT_EQ(headless.error(), "De startpagina van de app ontbreekt");
}

TEST(ContentType, ByExtensionInAnyLetterCase) {
  struct Case {
    std::string_view path, type;
  };
  // The last extension decides: app.js.map is JSON and archive.js.gz is unknown, though both
  // contain ".js". A name without an extension and the empty path get the same fallback as an
  // unknown one.
  const Case cases[] = {
      {"index.html", "text/html"},
      {"js/app.js", "text/javascript"},
      {"APP.JS", "text/javascript"},
      {"worker.mjs", "text/javascript"},
      {"app.js.map", "application/json"},
      {"style.css", "text/css"},
      {"icons/logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"core.wasm", "application/wasm"},
      {"notes", "application/octet-stream"},
      {"archive.js.gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib::assets
