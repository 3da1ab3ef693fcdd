// Build-time generator of the Unicode tables behind base/src/text.cpp. Reads the Unicode
// Character Database files of Debian's unicode-data and writes sorted constexpr tables (ranges
// and lowercase runs, searched by binary search), so that every build of text.cpp, desktop or
// WebAssembly, classifies and lower-cases text identically without asking the platform.
//
//   unicode_tables_gen /usr/share/unicode build/generated/base/unicode_tables.inc
//
// The output is written to a temporary file next to the target and renamed over it, so a
// failed run never leaves a partial table behind. Any missing or malformed input stops the run
// with a message and a non-zero exit status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The largest file of the database we read is about 2 MB; anything far beyond that is not
// the file we expect.
constexpr std::uintmax_t kMaxInputBytes = 32u * 1024u * 1024u;
constexpr char32_t kMaxScalar = 0x10FFFF;

struct Range {
  char32_t first;
  char32_t last;
};

// Code points first, first + stride, ..., up to last map to themselves plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

using LowerMap = std::map<char32_t, std::u32string>;

// Where a problem was found, for the message.
struct Place {
  const fs::path& file;
  std::size_t line;
};

void report(const Place& place, std::string_view what) {
  std::cerr << "unicode_tables_gen: " << place.file.string() << ":" << place.line << ": " << what
            << "\n";
}

void report(std::string_view what) { std::cerr << "unicode_tables_gen: " << what << "\n"; }

std::optional<std::string> read_input(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    report("cannot read " + file.string() + ": " + error.message());
    return std::nullopt;
  }
  if (size > kMaxInputBytes) {
    report(file.string() + " is larger than expected (" + std::to_string(size) + " bytes)");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string contents(static_cast<std::size_t>(size), '\0');
  if (!in.read(contents.data(), static_cast<std::streamsize>(contents.size()))) {
    report("cannot read " + file.string());
    return std::nullopt;
  }
  return contents;
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The meaningful part of a database line: everything before its comment, without blanks.
std::string_view strip_comment(std::string_view line) {
  return trim_blanks(line.substr(0, line.find('#')));
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(';', start);
    fields.push_back(trim_blanks(line.substr(start, end - start)));
    if (end == std::string_view::npos) {
      return fields;
    }
    start = end + 1;
  }
}

// Calls `on_line(line, number)` for each line; stops and returns false as soon as it does.
template <typename OnLine>
bool for_each_line(std::string_view contents, OnLine on_line) {
  std::size_t number = 0;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    const std::string_view line = contents.substr(0, end);
    ++number;
    if (!on_line(line, number)) {
      return false;
    }
    if (end == std::string_view::npos) {
      break;
    }
    contents.remove_prefix(end + 1);
  }
  return true;
}

std::optional<char32_t> parse_code_point(std::string_view hex) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.size() < 4 || hex.size() > 6 || error != std::errc() || end != hex.data() + hex.size() ||
      value > kMaxScalar) {
    return std::nullopt;
  }
  return static_cast<char32_t>(value);
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// "0041" or "0041..005A".
std::optional<Range> parse_range(std::string_view text) {
  const std::size_t dots = text.find("..");
  const std::optional<char32_t> first = parse_code_point(text.substr(0, dots));
  const std::optional<char32_t> last =
      dots == std::string_view::npos ? first : parse_code_point(text.substr(dots + 2));
  if (!first || !last || *last < *first) {
    return std::nullopt;
  }
  return Range{*first, *last};
}

// "0069 0307": one or more scalar values (surrogates are no scalar values).
std::optional<std::u32string> parse_sequence(std::string_view text) {
  std::u32string sequence;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::optional<char32_t> c = parse_code_point(text.substr(0, space));
    if (!c || is_surrogate(*c)) {
      return std::nullopt;
    }
    sequence.push_back(*c);
    text = space == std::string_view::npos ? std::string_view() : trim_blanks(text.substr(space));
  }
  if (sequence.empty()) {
    return std::nullopt;
  }
  return sequence;
}

// Sorts and joins touching or overlapping ranges.
std::vector<Range> merge(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// The ranges of one binary property from PropList.txt or DerivedCoreProperties.txt.
std::optional<std::vector<Range>> read_property(const fs::path& file, std::string_view contents,
                                                std::string_view property) {
  std::vector<Range> ranges;
  const bool ok = for_each_line(contents, [&](std::string_view line, std::size_t number) {
    const std::string_view data = strip_comment(line);
    if (data.empty()) {
      return true;
    }
    const std::vector<std::string_view> fields = split_fields(data);
    if (fields.size() != 2) {
      report({file, number}, "expected \"<range> ; <property>\"");
      return false;
    }
    if (fields[1] != property) {
      return true;
    }
    const std::optional<Range> range = parse_range(fields[0]);
    if (!range) {
      report({file, number}, "bad code point range");
      return false;
    }
    ranges.push_back(*range);
    return true;
  });
  if (!ok) {
    return std::nullopt;
  }
  if (ranges.empty()) {
    report(file.string() + " has no " + std::string(property) + " entries");
    return std::nullopt;
  }
  return merge(std::move(ranges));
}

// Simple lowercase mappings (field 13) of UnicodeData.txt.
bool read_simple_lower(const fs::path& file, std::string_view contents, LowerMap& lower) {
  std::optional<char32_t> previous;
  const bool ok = for_each_line(contents, [&](std::string_view line, std::size_t number) {
    if (trim_blanks(line).empty()) {
      return true;
    }
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() != 15) {
      report({file, number}, "expected 15 fields");
      return false;
    }
    const std::optional<char32_t> code = parse_code_point(fields[0]);
    if (!code || (previous && *code <= *previous)) {
      report({file, number}, "bad or unsorted code point");
      return false;
    }
    previous = code;
    if (fields[13].empty()) {
      return true;
    }
    const std::optional<char32_t> mapped = parse_code_point(fields[13]);
    if (!mapped || is_surrogate(*mapped)) {
      report({file, number}, "bad simple lowercase mapping");
      return false;
    }
    if (*mapped != *code) {
      lower[*code] = std::u32string(1, *mapped);
    }
    return true;
  });
  if (ok && lower.empty()) {
    report(file.string() + " has no lowercase mappings");
    return false;
  }
  return ok;
}

// The unconditional lowercase mappings of SpecialCasing.txt override the simple ones. The
// conditional lines (Final_Sigma, and the Lithuanian, Turkish and Azeri ones) are skipped:
// text.cpp applies Final_Sigma itself and uses no language rules.
bool read_special_lower(const fs::path& file, std::string_view contents, LowerMap& lower) {
  std::size_t applied = 0;
  const bool ok = for_each_line(contents, [&](std::string_view line, std::size_t number) {
    const std::string_view data = strip_comment(line);
    if (data.empty()) {
      return true;
    }
    // "<code>; <lower>; <title>; <upper>; (<condition>;)?" so the last field is empty.
    const std::vector<std::string_view> fields = split_fields(data);
    if ((fields.size() != 5 && fields.size() != 6) || !fields.back().empty()) {
      report({file, number}, "expected \"<code>; <lower>; <title>; <upper>; (<condition>;)?\"");
      return false;
    }
    const std::optional<char32_t> code = parse_code_point(fields[0]);
    if (!code) {
      report({file, number}, "bad code point");
      return false;
    }
    if (fields.size() == 6) {
      return true;
    }
    const std::optional<std::u32string> mapped = parse_sequence(fields[1]);
    if (!mapped) {
      report({file, number}, "bad lowercase mapping");
      return false;
    }
    if (*mapped == std::u32string(1, *code)) {
      lower.erase(*code);
    } else {
      lower[*code] = *mapped;
    }
    ++applied;
    return true;
  });
  if (ok && applied == 0) {
    report(file.string() + " has no unconditional mappings");
    return false;
  }
  return ok;
}

// Packs the single code point mappings into runs: consecutive mapped code points (in code point
// order) one or two apart with the same delta. No other mapped code point lies inside a run,
// so a lookup can trust the run it lands in.
std::vector<LowerRun> make_runs(const LowerMap& lower) {
  std::vector<LowerRun> runs;
  bool open = false;  // Whether the next mapping may extend runs.back().
  for (const auto& [from, to] : lower) {
    if (to.size() != 1) {
      open = false;  // No run spans a longer mapping.
      continue;
    }
    const std::int32_t delta = static_cast<std::int32_t>(to[0]) - static_cast<std::int32_t>(from);
    if (open) {
      LowerRun& run = runs.back();
      const char32_t step = from - run.last;
      if (run.delta == delta && (run.first == run.last ? step <= 2 : step == run.stride)) {
        run.stride = step;
        run.last = from;
        continue;
      }
    }
    runs.push_back({from, from, delta, 1});
    open = true;
  }
  return runs;
}

std::string hex(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(c));
  return buffer;
}

// Writes `items` a few to a line, each formatted by `format`.
template <typename T, typename Format>
void write_items(std::ostringstream& out, const std::vector<T>& items, Format format) {
  constexpr std::size_t kPerLine = 4;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out << (i % kPerLine == 0 ? "    " : " ") << format(items[i]) << ",";
    if (i % kPerLine == kPerLine - 1 || i + 1 == items.size()) {
      out << "\n";
    }
  }
}

// GCC 12 at -O3 reports an overlapping memcpy inside std::string's operator+(const char*,
// std::string&&) below (GCC bug 105329): a false positive, silenced for these two functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
void write_ranges(std::ostringstream& out, std::string_view name, std::string_view comment,
                  const std::vector<Range>& ranges) {
  out << "\n// " << comment << "\ninline constexpr Range " << name << "[] = {\n";
  write_items(out, ranges,
              [](const Range& r) { return "{" + hex(r.first) + ", " + hex(r.last) + "}"; });
  out << "};\n";
}

struct Tables {
  std::string version;  // The first line of DerivedCoreProperties.txt, e.g. its file name.
  std::vector<Range> white_space;
  std::vector<Range> cased;
  std::vector<Range> case_ignorable;
  LowerMap lower;
};

std::string render(const Tables& tables) {
  std::vector<std::pair<char32_t, std::u32string>> expansions;
  std::size_t longest = 0;
  for (const auto& [from, to] : tables.lower) {
    if (to.size() > 1) {
      expansions.emplace_back(from, to);
      longest = std::max(longest, to.size());
    }
  }
  const std::vector<LowerRun> runs = make_runs(tables.lower);

  std::ostringstream out;
  out << "// Generated by unicode_tables_gen from the Unicode Character Database ("
      << tables.version << "). Do not edit.\n"
      << "// Every table is sorted by code point; ranges are inclusive and never touch.\n"
      << "#include <cstddef>\n#include <cstdint>\n\n"
      << "namespace morvel_base::text::tables {\n\n"
      << "struct Range {\n  char32_t first;\n  char32_t last;\n};\n\n"
      << "// Code points first, first + stride, ..., up to last lower-case to themselves plus "
         "delta.\n"
      << "struct LowerRun {\n  char32_t first;\n  char32_t last;\n  std::int32_t delta;\n"
      << "  std::uint32_t stride;\n};\n\n"
      << "inline constexpr std::size_t kMaxLowerExpansion = " << std::max<std::size_t>(longest, 1)
      << ";\n\n"
      << "// A code point whose full lowercase form has more than one code point.\n"
      << "struct LowerExpansion {\n  char32_t from;\n  std::uint32_t size;\n"
      << "  char32_t to[kMaxLowerExpansion];\n};\n";
  write_ranges(out, "kWhiteSpace", "White_Space (PropList.txt).", tables.white_space);
  write_ranges(out, "kCased", "Cased (DerivedCoreProperties.txt).", tables.cased);
  write_ranges(out, "kCaseIgnorable", "Case_Ignorable (DerivedCoreProperties.txt).",
               tables.case_ignorable);

  out << "\n// Single code point lowercase mappings (UnicodeData.txt, overridden by the "
         "unconditional\n// lines of SpecialCasing.txt).\ninline constexpr LowerRun kLowerRuns[] "
         "= {\n";
  write_items(out, runs, [](const LowerRun& r) {
    return "{" + hex(r.first) + ", " + hex(r.last) + ", " + std::to_string(r.delta) + ", " +
           std::to_string(r.stride) + "}";
  });
  out << "};\n";

  out << "\n// Longer lowercase mappings (unconditional lines of SpecialCasing.txt).\n"
      << "inline constexpr LowerExpansion kLowerExpansions[] = {\n";
  if (expansions.empty()) {
    // An empty array is ill-formed; this entry matches no scalar value.
    out << "    {0x110000, 0, {}},\n";
  }
  for (const auto& [from, to] : expansions) {
    out << "    {" << hex(from) << ", " << to.size() << ", {";
    for (std::size_t i = 0; i < to.size(); ++i) {
      out << (i == 0 ? "" : ", ") << hex(to[i]);
    }
    out << "}},\n";
  }
  out << "};\n\n}  // namespace morvel_base::text::tables\n";
  return out.str();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces `target` with `contents` through a temporary file in the same folder, so readers
// see the old file or the new one and a failed run leaves nothing behind.
bool write_atomically(const fs::path& target, std::string_view contents) {
  std::string temporary = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    report("cannot create a temporary file next to " + target.string() + ": " +
           std::strerror(errno));
    return false;
  }
  const bool written = write_all(fd, contents) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const int saved_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    report("cannot write " + target.string() + ": " + std::strerror(written ? errno : saved_errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<Tables> load(const fs::path& dir) {
  const fs::path unicode_data = dir / "UnicodeData.txt";
  const fs::path special_casing = dir / "SpecialCasing.txt";
  const fs::path prop_list = dir / "PropList.txt";
  const fs::path derived = dir / "DerivedCoreProperties.txt";
  const std::optional<std::string> unicode_data_text = read_input(unicode_data);
  const std::optional<std::string> special_casing_text = read_input(special_casing);
  const std::optional<std::string> prop_list_text = read_input(prop_list);
  const std::optional<std::string> derived_text = read_input(derived);
  if (!unicode_data_text || !special_casing_text || !prop_list_text || !derived_text) {
    return std::nullopt;
  }

  Tables tables;
  const std::string_view first_line =
      std::string_view(*derived_text).substr(0, derived_text->find('\n'));
  const std::size_t name_start = std::min(first_line.find_first_not_of("# "), first_line.size());
  tables.version = std::string(trim_blanks(first_line.substr(name_start)));
  std::optional<std::vector<Range>> white_space =
      read_property(prop_list, *prop_list_text, "White_Space");
  std::optional<std::vector<Range>> cased = read_property(derived, *derived_text, "Cased");
  std::optional<std::vector<Range>> case_ignorable =
      read_property(derived, *derived_text, "Case_Ignorable");
  if (!white_space || !cased || !case_ignorable ||
      !read_simple_lower(unicode_data, *unicode_data_text, tables.lower) ||
      !read_special_lower(special_casing, *special_casing_text, tables.lower)) {
    return std::nullopt;
  }
  tables.white_space = std::move(*white_space);
  tables.cased = std::move(*cased);
  tables.case_ignorable = std::move(*case_ignorable);
  return tables;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    report("usage: unicode_tables_gen <unicode-dir> <output.inc>");
    return 2;
  }
  const std::optional<Tables> tables = load(fs::path(argv[1]));
  if (!tables || !write_atomically(fs::path(argv[2]), render(*tables))) {
    return 1;
  }
  return 0;
}
