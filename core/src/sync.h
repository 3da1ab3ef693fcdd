// The revisioned store in which every library item lives as a history of immutable
// revisions, with edit, validation, merge of two devices' histories, the automatic join of
// heads and the revision order. A store is a plain value: it owns no thread, lock or file,
// and the holder's lock (the controller's mutex) serialises every call, const ones included.
//
//   sync::Store store = sync::Store::create("shared");
//   const std::string id = TRY(store.edit("song:" + song_id, actor, song_json, {}));
//   TRY(store.merge(received));
//   TRY(store.join_latest());
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "base/src/sha256.h"

namespace morvel_show_core::sync {

using morvel_base::Result;

inline constexpr std::string_view kFormat = "morvel-sync-1";
inline constexpr std::size_t kMaxRevisions = 10'000;
inline constexpr std::size_t kMaxStoreText = 6 * 1024 * 1024;
inline constexpr std::size_t kMaxRevisionText = 65'536;
inline constexpr std::size_t kMaxParents = 64;
inline constexpr std::size_t kMaxIdentifier = 100;
// Stamp of an automatic revision that takes the value of the latest head; the origin
// revision id follows the prefix.
inline constexpr std::string_view kLatestMergePrefix = "morvel-latest-merge-1:h";
// Stamp of an automatic revision that joins heads holding the same value.
inline constexpr std::string_view kIdenticalMerge = "morvel-identical-merge-1";

// When a revision was written: wall-clock milliseconds since the Unix epoch and a counter
// for edits within one millisecond (or behind another device's clock).
struct EditClock {
  std::uint64_t millis = 0;
  std::uint64_t counter = 0;
  friend auto operator<=>(const EditClock&, const EditClock&) = default;
};

// The position of a revision in the order that decides which version is the latest:
// clock, then the id of the ordinary revision whose value it carries, by bytes.
struct Rank {
  EditClock clock;
  std::string origin;
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

// Revision id → rank, for every revision of one item.
using RankTable = std::map<std::string, Rank, std::less<>>;

// One revision of one item. Its id (the key it is stored under) is the SHA-256 of its
// canonical text, so it is determined by its content.
struct Revision {
  std::string id;                           // The item key.
  std::string actor;                        // The edit stamp, or an automatic stamp.
  std::set<std::string> parents;            // The heads this revision replaced.
  std::optional<boost::json::value> value;  // Absent: the item was deleted.

  // {"id","actor","parents","value"} in that order, compact, the value in canonical form
  // ("value":null when absent).
  std::string canonical_text() const;
  // The revision id: 64 lower-case hexadecimal characters.
  std::string hash() const;
  // Identifiers, size (65,536 bytes of canonical text) and parent count (64).
  Result<void> validate() const;

  // The JSON form as a free value, keys in declaration order, in `storage`.
  boost::json::value to_json(boost::json::storage_ptr storage = {}) const;
  // Accepts an object (keys in any order, unknown keys ignored, "value" missing or null
  // meaning absent) or an array of exactly the four fields. Duplicate parents collapse.
  // Does not validate. Failures are the reader's own description. The value is moved out
  // of `json`: pass an rvalue to avoid copying it.
  static Result<Revision> from_json(boost::json::value json);
};

// Field-by-field sameness as merge compares revisions under one id.
bool same_revision(const Revision& a, const Revision& b);
// Value equality of the store: both absent, or both present and equal as JSON (1 ≠ 1.0).
bool same_value(const std::optional<boost::json::value>& a,
                const std::optional<boost::json::value>& b);

using Item = std::map<std::string, Revision, std::less<>>;   // revision id → revision
using Revisions = std::map<std::string, Item, std::less<>>;  // item key → its revisions

// The refusal of an edit whose heads are no longer the item's heads.
inline constexpr std::string_view kItemChanged = "Dit item is gewijzigd. Lees de versies opnieuw.";

// The ids of the heads of one item, ascending, as views into `item`; valid while it is.
std::vector<std::string_view> head_ids(const Item& item);
// The id of the item's one head; nothing when it has none or several (a conflict).
std::optional<std::string_view> only_head(const Item& item);

// Names the revisions a store holds at one moment: copies of a store share its stamp, and any
// change gives the store a new one, never seen before. Holders use it to keep what they
// derive from a store until the store changes. A stamp of a moved-from store matches nothing.
class StoreStamp {
 public:
  StoreStamp() = default;  // Matches nothing, itself included.
  friend bool operator==(const StoreStamp& a, const StoreStamp& b) {
    return a.token_ != nullptr && a.token_ == b.token_;
  }

 private:
  friend class Store;
  struct Token {};
  static StoreStamp fresh() { return StoreStamp(std::make_shared<const Token>()); }
  explicit StoreStamp(std::shared_ptr<const Token> token) : token_(std::move(token)) {}
  // Compared by address; held, so that the address is never reused while a holder keeps it.
  std::shared_ptr<const Token> token_;
};

class Store {
 public:
  // What restore() needs to undo a change of one item (defined below the class).
  class ItemCheckpoint;

  // An empty store of `library`, format "morvel-sync-1". Checks nothing.
  static Store create(std::string library);

  Store(const Store&) = default;
  Store(Store&&) = default;
  Store& operator=(const Store&) = default;
  Store& operator=(Store&&) = default;
  // Drops the values before the arena that holds them, if any.
  ~Store();

  const std::string& format() const { return format_; }
  const std::string& library() const { return library_; }
  const Revisions& revisions() const { return revisions_; }
  std::size_t revision_count() const;
  // The stamp of the revisions held now.
  const StoreStamp& stamp() const { return stamp_; }
  // The key of the one item whose edit (one Store::edit) made the revisions of `earlier` into
  // those held now; nothing when they differ otherwise, or by more than that one edit. Lets a
  // holder of what it derived from `earlier` read the one item again instead of every item.
  std::optional<std::string_view> edited_since(const StoreStamp& earlier) const;

  // The ids of the item's heads, ascending; empty for an unknown key.
  std::set<std::string> heads(std::string_view key) const;
  // The head revisions in ascending id order; empty for an unknown key. The pointers stay
  // valid until the store changes.
  std::vector<const Revision*> values(std::string_view key) const;

  // Whether the item holds exactly `value` now: one head, not a deletion, equal as JSON.
  // Imports skip an edit that would change nothing, so re-imports don't spend the store's
  // revision budget.
  bool holds(std::string_view key, const boost::json::value& value) const;

  // Adds one revision of `key` with `value` (absent: deletes) written by `actor`, after
  // checking that `heads_read` are still exactly the item's heads. Returns the new revision
  // id; on failure the store is unchanged and the answer is the first failing check's
  // sentence ("Dit item is gewijzigd. Lees de versies opnieuw.", "Ongeldige
  // apparaatidentiteit", "Wijzigingsklok is vol", a validation text). The new revision's
  // clock is above every clock in the store, even when the wall clock is behind.
  Result<std::string> edit(std::string_view key, std::string_view actor,
                           std::optional<boost::json::value> value,
                           const std::set<std::string>& heads_read);

  // Checks the whole store: limits, every revision, every history. Answers the first
  // failure's sentence.
  Result<void> validate() const;

  // A check of one revision's value under its item key.
  using ValueCheck =
      std::function<Result<void>(std::string_view key, const boost::json::value& value)>;
  // validate(), then `check` on the value of every revision that has one (old ones included),
  // in ascending key and id order: answers validate()'s failure first, else the first value
  // `check` refuses. Both are spread over the cores in one pass, so `check` must be safe to
  // call on several threads at once.
  Result<void> validate_values(const ValueCheck& check) const;

  // What merge() and join_latest() added, for take_back() (defined below the class).
  class Additions;

  // Adds every revision of `other` (same library) that this store lacks. Returns the count
  // added; on failure the store is unchanged. The revisions added are noted in `added_here`
  // when given.
  Result<std::size_t> merge(const Store& other, Additions* added_here = nullptr);

  // Settles every item with two or more heads by automatic revisions that take the value of
  // the latest head. Returns the count added; on failure the store is unchanged. The
  // revisions added are noted in `added_here` when given.
  Result<std::size_t> join_latest(Additions* added_here = nullptr);

  // Removes the revisions that `additions` noted, and so puts the revisions back as they were
  // before the first step that noted them. Precondition: the store changed only by those
  // steps since. The store gets a new stamp.
  void take_back(const Additions& additions);

  // Keeps the item `key` as it is now, for restore(). Copies that one item only.
  ItemCheckpoint checkpoint(std::string_view key) const;
  // Puts the item of `checkpoint` back as it was when checkpoint() took it, and with it the
  // revision count, text size and stamp of that moment. Precondition: since then the store
  // changed that item only (as one edit() of it does), so the whole store is as it was.
  void restore(ItemCheckpoint checkpoint);

  // The JSON form, keys in declaration order.
  boost::json::value to_json(boost::json::storage_ptr storage = {}) const;
  // The canonical text of the store, which is also its declaration-order record text.
  std::string to_text() const;
  // Byte length of to_text(), without building it when the store is known to be valid.
  std::size_t text_size() const;
  // Accepts an object (keys in any order, unknown keys ignored) or an array of exactly the
  // three fields. Does not validate. The revisions' values are moved out of `json`: pass an
  // rvalue (a freshly parsed document) to avoid copying them.
  static Result<Store> from_json(boost::json::value json);
  // from_json() of a tree that lives in the arena of a document (json::read_document), which
  // `arena` keeps: its values move into the store as they are, and the store keeps the arena,
  // through every copy and move, for as long as it holds any of them. When `members` is given,
  // it receives on success what json::count_members(json) gives, counted in the pass over the
  // cores that reads the revisions, for a tree from json::read_document_uncounted.
  static Result<Store> from_json(boost::json::value json, std::shared_ptr<const void> arena,
                                 std::size_t* members = nullptr);
  // from_json() of a tree the caller keeps: the values are copied, spread over the cores, and
  // the tree is left as it was.
  static Result<Store> copied_from_json(const boost::json::value& json);

 private:
  // What a successful validation established; kept so that an edit need not rank and
  // measure the whole store again. Any change that does not maintain it resets it.
  struct Verified {
    std::size_t revisions = 0;
    std::size_t text_size = 0;
    EditClock greatest;
    // No item has two heads or more: nothing to join. An edit keeps it (it leaves its item
    // one head); false only means the items must be looked at.
    bool settled = false;
  };

  Store(std::string format, std::string library, Revisions revisions);
  // from_json() of `json`, taking the values out of `owned` (which is `json`) when given, else
  // copying them.
  // The values of `owned` live in `arena` when it is given, which the store then keeps.
  // When `members` is given, it receives on success the members of every object in `json`.
  static Result<Store> read(const boost::json::value& json, boost::json::value* owned,
                            std::shared_ptr<const void> arena = nullptr,
                            std::size_t* members = nullptr);
  // Adds `revision` under `id` to `item` (the item `key`) unless it holds that id; notes an
  // addition in `added`.
  static void add(Item& item, std::string_view key, std::string id, Revision revision,
                  Additions& added);
  // take_back() without the new stamp: for a step that failed, which leaves the store as it
  // was, stamp included.
  void remove(const Additions& additions);
  // verify() and, when `check` is given, the values' check of validate_values(): its first
  // failure goes to `refused`, which stays empty when every value passes.
  Result<Verified> verify(const ValueCheck* check, std::optional<std::string>& refused) const;
  Result<EditClock> greatest_clock() const;
  Result<std::string> insert_verified(Revision revision, std::string text);
  // A new stamp after a change: one edit of the item `key`, which edited_since() can name, or
  // any other change, which it cannot.
  void stamp_edit(std::string key);
  void stamp_change();

  std::string format_;
  std::string library_;
  Revisions revisions_;
  // A cache of verify(), mutable so that validate() stays const. The caller's lock covers
  // it like every other member.
  mutable std::optional<Verified> verified_;
  StoreStamp stamp_ = StoreStamp::fresh();
  // The stamp before the last change and the item it edited, when that change was one edit.
  StoreStamp before_edit_;
  std::string edited_key_;
  // What reading a document left of its revision maps once their values moved into the
  // store: it lies in the document's arena, which those values or arena_ keep alive, so dropping it
  // there would free no memory and only walk every revision once more. Goes with the last
  // copy of the store. Null for a store not read from a document.
  std::shared_ptr<const boost::json::value> read_rest_;
  // The arena of the document the store was read from, when its values were left in it
  // (from_json with an arena). Declared last, so that an assignment drops the values it
  // replaces before the arena they may lie in; the destructor drops them first as well.
  std::shared_ptr<const void> arena_;
};

// The item as it was and the store's own bookkeeping, taken by Store::checkpoint().
class Store::ItemCheckpoint {
 private:
  friend class Store;
  std::string key_;
  std::optional<Item> item_;  // None: the store did not hold the item.
  std::optional<Verified> verified_;
  StoreStamp stamp_;
};

// The revisions one or more merges and joins added, in the order they were added. Items and
// revisions are only ever added by those steps, so removing these undoes them.
class Store::Additions {
 private:
  friend class Store;
  // Nothing added yet, the store's check as it stands before the first step.
  static Additions from(const std::optional<Verified>& verified);
  // Takes over what a later step added.
  void append(Additions later);

  struct Added {
    std::string key;
    std::string id;
  };
  std::vector<Added> revisions_;
  // Items that did not exist before.
  std::vector<std::string> items_;
  std::optional<Verified> verified_before_;
  bool noted_ = false;
};

// Ranks every revision of one item and checks its history on the way (complete, acyclic,
// automatic revisions well formed). Answers the first failure's sentence.
Result<RankTable> revision_ranks(const Item& revisions);

// The edit clock in an edit stamp: after the last ":w", milliseconds, "-", counter, both
// decimal unsigned 64-bit numbers. Nothing when the stamp carries none.
std::optional<EditClock> edit_clock(std::string_view stamp);

// The edit stamp of an ordinary revision: the actor id (or the first 50 hexadecimal digits
// of its SHA-256 when longer than 50 bytes), ":w", milliseconds, "-", counter.
std::string edit_stamp(std::string_view actor, EditClock clock);

// 1 to 100 bytes of A-Z, a-z, 0-9, "-", ":" and "_": item keys, revision ids and actors.
bool valid_identifier(std::string_view text);

}  // namespace morvel_show_core::sync
