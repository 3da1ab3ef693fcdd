// Entries of the member profile journal for the tests: valid documents and patches, and
// entries padded to an exact written size. Tests only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "peer/src/member_profiles.h"

namespace morvel_peer::member_profiles::testing {

// The JSON text of `text` parsed strictly; the test fails on bad JSON.
boost::json::value json(std::string_view text);

// A profile document whose setlist group holds {"lyricFont": lyric_font}.
boost::json::value document(int lyric_font);

// A set patch of ["setlist", "lyricFont"] to `value`.
Patch font_patch(std::string id, int value, std::optional<std::uint64_t> base = std::nullopt);

// An entry of namespace "band" for `member` with `patches`.
Entry entry(std::string member, std::vector<Patch> patches = {});

// An entry for `member` of valid font patches whose written JSON is exactly `bytes` long.
Entry padded(std::string member, std::size_t bytes);

// Seven entries of 262,140 bytes and an eighth that makes their journal file exactly `total`
// bytes long.
std::vector<Entry> journal_entries(std::size_t total);

// The file's contents, or "" when it is missing.
std::string read(const std::filesystem::path& path);
void write(const std::filesystem::path& path, std::string_view contents);

}  // namespace morvel_peer::member_profiles::testing
