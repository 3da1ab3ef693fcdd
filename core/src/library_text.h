// The library file's text as every save writes it, exactly Data::to_text(), made at the cost
// of what changed: the text goes into one buffer that keeps its capacity from save to save,
// and the text of each item of the library store is kept with the ids of the revisions it was
// made of. A revision's id names its content (the SHA-256 of its canonical text) and
// revisions never change in place, so an item that still holds exactly those ids still has
// exactly that text; any other item (new, edited, merged, joined, taken back) is written
// afresh. A change touches an item or two of thousands, and a selection none; when many items
// are to be written (the first save after opening), they are spread over the cores for the
// call (base/src/parallel.h). The holder's lock covers it like the record it writes.
//
// The same kept texts tell which items of a store text that another device sent are not
// already held here, byte for byte, so that only those need reading.
//
//   LibraryText kept;                                // One per library file, beside its Data.
//   const std::string_view text = kept.write(data);  // Valid until the next write().
#pragma once

#include <functional>
#include <map>
#include <optional>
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

  // The items of `received`, a store's text from elsewhere, that `store` does not hold as it
  // writes them: a store text with `store`'s format and library holding only the received
  // items whose text differs from the text of `store`'s item of that key, in their order and
  // with their bytes. An item `store` writes byte for byte holds the same revisions (an id
  // names its revision's content), which `store` already holds and checked, so it is left
  // out. Nothing when `received` is not laid out as `store`'s text would be (another format
  // or library, spacing, keys out of order or given twice, an escape in a key, anything past
  // the end): such a text is to be read whole. Reads nothing else of the items it answers,
  // whose text may still be anything. The kept texts are brought up to date with `store`.
  std::optional<std::string> unheld_items(std::string_view received, const sync::Store& store);

 private:
  struct Item {
    std::vector<std::string> ids;  // The item's revision ids, ascending, as it holds them.
    std::string text;              // "<key>":{"<id>":<revision>,...} as the store text has it.
  };

  // Makes the kept items exactly those of `store`, each with its text.
  void refresh(const sync::Store& store);

  std::string text_;
  // The stamp of the store whose text text_ holds from store_start_ to store_end_ (0: none),
  // and the text before the store's in the last write().
  sync::StoreStamp written_;
  std::size_t store_start_ = 0;
  std::size_t store_end_ = 0;
  std::string head_;
  std::map<std::string, Item, std::less<>> items_;  // By item key, as the store orders them.
};

}  // namespace morvel_show_core
