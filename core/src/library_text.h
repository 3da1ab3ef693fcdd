// The library file's text as every save writes it, exactly Data::to_text(), made at the cost
// of what changed: the text goes into one buffer that keeps its capacity from save to save,
// and the text of each item of the library store is kept with the ids of the revisions it was
// made of. A revision's id names its content (the SHA-256 of its canonical text) and
// revisions never change in place, so an item that still holds exactly those ids still has
// exactly that text; any other item (new, edited, merged, joined, taken back) is written
// afresh. A change touches an item or two of thousands, and a selection none. No thread; the
// holder's lock covers it like the record it writes.
//
//   LibraryText kept;                                // One per library file, beside its Data.
//   const std::string_view text = kept.write(data);  // Valid until the next write().
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/data.h"
#include "core/src/sync.h"

namespace morvel_show_core {

class LibraryText {
 public:
  // The text of `data`, byte for byte Data::to_text(). Valid until the next call.
  std::string_view write(const Data& data);

  // The store's part, byte for byte sync::Store::to_text(), appended to `out`; the texts of
  // its items are kept for the next call.
  void append_store(std::string& out, const sync::Store& store);

 private:
  struct Item {
    std::vector<std::string> ids;  // The item's revision ids, ascending, as it holds them.
    std::string text;              // "<key>":{"<id>":<revision>,...} as the store text has it.
  };

  std::string text_;
  std::map<std::string, Item, std::less<>> items_;  // By item key, as the store orders them.
};

}  // namespace morvel_show_core
