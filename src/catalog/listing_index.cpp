#include "catalog/internal/listing_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/uuid_text.h"
#include "model/meta.h"
#include "model/op.h"
#include "model/values.h"

namespace brisolt::catalog::internal {
namespace {

// What a statement told to stop answers, for work between statements that stops as they do.
Error stopped() { return sql_error(SqliteError{SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT)}); }

thread_local int applying_depth = 0;

// Set by the connection's change hook on a write outside the op-applying path.
struct HookState {
  bool stale = true;
};

constexpr uint32_t kNone = UINT32_MAX;
// Listings of at least this many photos sort their two orders at once.
constexpr size_t kSortApartFrom = 50'000;

constexpr uint8_t kNoLabel = 0xff;

// The id of a column holding exactly the text the catalog writes for an id (lower-case,
// hyphenated): only that text equals the texts the statements bind and join on.
bool canonical_id(const Statement& s, int col, model::UuidBytes& out) {
  return s.column_type(col) == SQLITE_TEXT && parse_uuid36(s.text(col), out, HexCase::lower);
}

bool lower_hex32(std::string_view text, uint8_t out[32]) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    uint8_t hi = kHexDigit[static_cast<unsigned char>(text[2 * i])];
    uint8_t lo = kHexDigit[static_cast<unsigned char>(text[2 * i + 1])];
    if ((hi | lo) & 0xf0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Two lower-case hex digits per byte value.
constexpr auto kHexPairs = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 0xf]};
  return t;
}();

bool same_id(const model::UuidBytes& a, const model::UuidBytes& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Settings that are the same to the bit (0 and -0 are not: their texts and fingerprints differ).
bool same_bits(const model::Develop& a, const model::Develop& b) {
  static_assert(sizeof(model::Develop) == 15 * sizeof(float), "settings are floats alone");
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct IdHash {
  size_t operator()(const model::UuidBytes& b) const {
    uint64_t hi, lo;
    std::memcpy(&hi, b.data(), 8);
    std::memcpy(&lo, b.data() + 8, 8);
    return static_cast<size_t>((hi ^ (lo * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 17);
  }
};

// Whether `text`, which reads as `t`, is exactly the text the catalog writes for `t` with a
// four-digit year: "YYYY-MM-DDTHH:MM:SS", then 3, 6 or 9 digits of fraction only as needed.
bool canonical_capture(std::string_view text, const model::CaptureTime& t) {
  if (t.year < 0 || t.year > 9999) return false;
  size_t want = t.nanos == 0 ? 19 : t.nanos % 1'000'000 == 0 ? 23 : t.nanos % 1'000 == 0 ? 26 : 29;
  if (text.size() != want) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.ddddddddd";
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The sort key of a capture time: text order of the catalog's capture texts (four-digit years)
// is the order of their fields.
uint64_t capture_key(const model::CaptureTime& t) {
  return uint64_t(1) << 62 | uint64_t(t.year) << 26 | uint64_t(t.month) << 22 | uint64_t(t.day) << 17 |
         uint64_t(t.hour) << 12 | uint64_t(t.minute) << 6 | uint64_t(t.second);
}

// The asset columns the index reads, in the positions of the listing row (the file columns and
// the cover left empty) and then library, creation stamp and trash state.
constexpr const char* kAssetColumns =
    "SELECT id, capture_time, rating, flag, label, NULL, NULL, orientation, 0, develop, stack, NULL,"
    " library, created_hlc, trashed FROM assets";
constexpr const char* kFileColumns = "SELECT asset, role, id, blake3, name FROM files";

}  // namespace

ApplyingScope::ApplyingScope() { ++applying_depth; }
ApplyingScope::~ApplyingScope() { --applying_depth; }

struct ListingIndex::State {
  struct Photo {
    model::UuidBytes id{};
    model::CaptureTime capture;
    int64_t created = 0;
    uint8_t blake3[32] = {};
    uint32_t text_at = kNone;  // the primary file's name, then its BLAKE3 text when not plain hex
    uint16_t name_len = 0;
    uint16_t blake3_len = 0;
    uint32_t develop = kNone;  // into develops
    uint32_t stack = kNone;    // into stacks
    uint8_t rating = 0;
    model::Flag flag = model::Flag::none;
    uint8_t label = kNoLabel;
    uint8_t orientation = 0;
    uint8_t trashed = 0;        // 0, 1, or 2 for any other value
    bool exists : 1 = false;    // a row in assets
    bool listable : 1 = false;  // of this library and created
    bool has_capture : 1 = false;
    bool has_orientation : 1 = false;
    bool has_primary : 1 = false;
    bool has_original : 1 = false;
    bool blake3_hex : 1 = false;
    // Of every row, listed or not: as the count statements join photos, whatever their library.
    bool stamped : 1 = false;    // a creation stamp
    bool untrashed : 1 = false;  // trashed is the integer 0
  };
  struct Stack {
    model::UuidBytes id{};
    std::optional<model::AssetId> cover;
  };
  struct Group {
    model::UuidBytes id{};
    std::vector<uint32_t> members;  // photo slots, sorted
    bool counted = false;           // an album row that is not trashed
  };
  struct SortKey {
    uint64_t capture = 0;  // 0 without a capture time
    uint32_t nanos = 0;
    uint32_t slot = 0;
    int64_t created = 0;
  };

  // Where the index stands in the catalog's history.
  bool built = false;
  bool odd = false;  // the last state read held values only the statements read right
  // A photo row whose id is not in the catalog's own form: groups of such a text join it in the
  // count statements, and the index keeps no members for it.
  bool loose_ids = false;
  HookState* hook = nullptr;
  int64_t cursor = 0;  // last op seq taken in
  std::optional<std::string> replaced;
  int64_t trimmed = 0;
  std::string library;

  std::vector<Photo> photos;
  std::vector<uint32_t> table;  // open addressing: photo slot by id
  std::string arena;
  size_t arena_live = 0;
  std::vector<model::Develop> develops;
  std::vector<Stack> stacks;
  std::unordered_map<model::UuidBytes, uint32_t, IdHash> stack_index;
  std::vector<Group> keywords, albums;
  bool groups_loaded = false;
  std::unordered_map<model::UuidBytes, uint32_t, IdHash> keyword_index, album_index;
  std::vector<uint32_t> by_capture, by_created;  // listable slots, ascending
  bool orders_dirty = true;
  // The file count and byte total the statements gave since the files last changed.
  std::optional<std::pair<int64_t, int64_t>> file_totals;

  // The saved file: whether the first catch-up looked for it and what it made of it, and the
  // state the file was last read at or written with (so that an unchanged index is not
  // written again).
  bool file_tried = false;
  std::string file_note;
  int64_t file_cursor = -1;
  std::optional<std::string> file_replaced;
  bool file_groups = false;
  // Which file that was: one removed or replaced since is no reason to skip a save.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  std::optional<FileStamp> file_stamp;
  size_t read_parts = 0;

  // Room for `n` photos without growing. The table, which is filled at once, is sized for at
  // most 2M of them, so that a gap in the rowids costs little.
  void reserve(size_t n) {
    base::reserve_huge(photos, n);
    size_t cap = table.size();
    while (cap < 2 * std::min(n, size_t(1) << 21)) cap <<= 1;
    if (cap > table.size()) {
      if (cap > table.capacity()) {
        std::vector<uint32_t> fresh;
        base::reserve_huge(fresh, cap);
        table.swap(fresh);
      }
      table.assign(cap, kNone);
      for (uint32_t s = 0; s < photos.size(); ++s) place(s);
    }
  }

  void clear() {
    loose_ids = false;
    photos.clear();
    table.assign(1024, kNone);
    arena.clear();
    arena_live = 0;
    develops.clear();
    stacks.clear();
    stack_index.clear();
    keywords.clear();
    albums.clear();
    keyword_index.clear();
    album_index.clear();
    groups_loaded = false;
    by_capture.clear();
    by_created.clear();
    orders_dirty = true;
    file_totals.reset();
  }

  std::optional<uint32_t> find(const model::UuidBytes& id) const {
    size_t mask = table.size() - 1;
    for (size_t h = IdHash{}(id)&mask;; h = (h + 1) & mask) {
      uint32_t slot = table[h];
      if (slot == kNone) return std::nullopt;
      if (same_id(photos[slot].id, id)) return slot;
    }
  }

  uint32_t slot_of(const model::UuidBytes& id) {
    if (auto s = find(id)) return *s;
    if ((photos.size() + 1) * 2 > table.size()) {
      table.assign(table.size() * 2, kNone);
      for (uint32_t s = 0; s < photos.size(); ++s) place(s);
    }
    photos.emplace_back();
    photos.back().id = id;
    auto slot = static_cast<uint32_t>(photos.size() - 1);
    place(slot);
    return slot;
  }

  // Like place, but false when a photo with the same id is there already.
  bool place_new(uint32_t slot) {
    size_t mask = table.size() - 1;
    for (size_t h = IdHash{}(photos[slot].id) & mask;; h = (h + 1) & mask) {
      if (table[h] == kNone) {
        table[h] = slot;
        return true;
      }
      if (same_id(photos[table[h]].id, photos[slot].id)) return false;
    }
  }

  void place(uint32_t slot) {
    size_t mask = table.size() - 1;
    for (size_t h = IdHash{}(photos[slot].id) & mask;; h = (h + 1) & mask) {
      if (table[h] == kNone) {
        table[h] = slot;
        return;
      }
    }
  }

  static uint32_t group_of(std::vector<Group>& groups, std::unordered_map<model::UuidBytes, uint32_t, IdHash>& index,
                           const model::UuidBytes& id) {
    auto [it, fresh] = index.try_emplace(id, static_cast<uint32_t>(groups.size()));
    if (fresh) {
      groups.emplace_back();
      groups.back().id = id;
    }
    return it->second;
  }

  uint32_t stack_of(const model::UuidBytes& id) {
    auto [it, fresh] = stack_index.try_emplace(id, static_cast<uint32_t>(stacks.size()));
    if (fresh) {
      stacks.emplace_back();
      stacks.back().id = id;
    }
    return it->second;
  }

  static void set_member(Group& g, uint32_t slot, bool present) {
    auto it = std::lower_bound(g.members.begin(), g.members.end(), slot);
    bool there = it != g.members.end() && *it == slot;
    if (present && !there) g.members.insert(it, slot);
    if (!present && there) g.members.erase(it);
  }

  std::string_view name_of(const Photo& p) const { return std::string_view(arena).substr(p.text_at, p.name_len); }
  std::string_view blake3_text_of(const Photo& p) const {
    return std::string_view(arena).substr(p.text_at + p.name_len, p.blake3_len);
  }

  // Takes in one row of kAssetColumns; false when the row holds a value the index can't mirror.
  bool absorb_asset(const Statement& s, query::DevelopCache* develop_texts) {
    bool listable = s.column_type(12) == SQLITE_TEXT && s.text(12) == library && s.column_type(13) != SQLITE_NULL;
    model::UuidBytes id;
    if (!canonical_id(s, 0, id)) {
      loose_ids = true;
      return !listable;
    }
    uint32_t slot = slot_of(id);
    Photo& p = photos[slot];
    bool was_listable = p.listable;
    p.exists = true;
    p.listable = listable;
    p.stamped = s.column_type(13) != SQLITE_NULL;
    p.untrashed = s.column_type(14) == SQLITE_INTEGER && s.int64(14) == 0;
    if (!listable) {
      if (was_listable) orders_dirty = true;
      return true;
    }
    if (s.column_type(13) != SQLITE_INTEGER || s.column_type(14) != SQLITE_INTEGER ||
        s.column_type(2) != SQLITE_INTEGER)
      return false;
    auto row = query::read_row(s, develop_texts);
    if (!row) return false;
    bool had_capture = p.has_capture;
    model::CaptureTime old_capture = p.capture;
    int64_t old_created = p.created;
    p.has_capture = false;
    if (s.column_type(1) == SQLITE_TEXT) {
      // Only the catalog's own form sorts as its fields do.
      if (!row->capture_time || !canonical_capture(s.text(1), *row->capture_time)) return false;
      p.has_capture = true;
      p.capture = *row->capture_time;
    }
    p.created = s.int64(13);
    if (!was_listable || had_capture != p.has_capture || (p.has_capture && !(old_capture == p.capture)) ||
        old_created != p.created)
      orders_dirty = true;
    int64_t trashed = s.int64(14);
    p.trashed = trashed == 0 ? 0 : trashed == 1 ? 1 : 2;
    p.rating = row->rating.value();
    p.flag = row->flag;
    // The label filter compares the stored text; the row reads it ignoring case.
    if (row->label && s.text(4) != model::name(*row->label)) return false;
    p.label = row->label ? static_cast<uint8_t>(*row->label) : kNoLabel;
    p.has_orientation = row->orientation.has_value();
    p.orientation = row->orientation.value_or(0);
    if (row->develop) {
      if (p.develop != kNone && same_bits(develops[p.develop], *row->develop)) {
        // unchanged
      } else if (!develops.empty() && same_bits(develops.back(), *row->develop)) {
        // as the photo read before (settings pasted onto many): shared, never changed in place
        p.develop = static_cast<uint32_t>(develops.size() - 1);
      } else {
        p.develop = static_cast<uint32_t>(develops.size());
        develops.push_back(*row->develop);
      }
    } else {
      p.develop = kNone;
    }
    p.stack = kNone;
    if (s.column_type(10) == SQLITE_TEXT) {
      model::UuidBytes stack;
      if (!canonical_id(s, 10, stack)) return false;
      p.stack = stack_of(stack);
    }
    return true;
  }

  // The primary-file rule over one photo's files, offered one at a time.
  struct Pick {
    uint8_t rank = 0xff;
    model::UuidBytes file{};
  };

  // One row of kFileColumns that may be its photo's primary file.
  struct FileRow {
    uint32_t slot = 0;
    uint8_t rank = 0;
    bool blake3_hex = false;
    model::UuidBytes file{};
    uint8_t blake3[32] = {};  // when blake3_hex
    std::string_view name, blake3_text;
  };
  enum class Read { skip, row, odd };

  // Reads one row of kFileColumns: `odd` when it holds a value the index can't mirror. Only
  // looks up photos, so several threads may read rows at once.
  Read read_file(const Statement& s, FileRow& out) const {
    model::UuidBytes asset;
    if (!canonical_id(s, 0, asset)) return Read::skip;  // equals no photo's id text
    auto slot = find(asset);
    if (!slot) return Read::skip;
    if (s.column_type(1) != SQLITE_TEXT) return Read::odd;
    std::string_view role = s.text(1);
    if (role == "sidecar" || role == "motion") return Read::skip;
    out.rank = role == "original" ? 0 : role == "alternate" ? 1 : role == "proxy" ? 2 : 3;
    if (!canonical_id(s, 2, out.file) || s.column_type(3) != SQLITE_TEXT || s.column_type(4) != SQLITE_TEXT)
      return Read::odd;
    out.slot = *slot;
    out.blake3_text = s.text(3);
    out.name = s.text(4);
    // Left zero otherwise, so that the bytes depend on the primary file alone.
    out.blake3_hex = lower_hex32(out.blake3_text, out.blake3);
    if (!out.blake3_hex) std::memset(out.blake3, 0, sizeof out.blake3);
    return Read::row;
  }

  // Offers a row read by read_file, in the table's order; false when it holds a value the index
  // can't mirror.
  bool take_file(const FileRow& f, Pick& pick) {
    Photo& p = photos[f.slot];
    if (f.rank <= 1) p.has_original = true;
    if (pick.rank != 0xff) {
      bool better =
          f.rank < pick.rank || (f.rank == pick.rank && (f.rank == 2 ? f.file > pick.file : f.file < pick.file));
      if (!better) return true;
    }
    pick.rank = f.rank;
    pick.file = f.file;
    if (f.name.size() > UINT16_MAX || f.blake3_text.size() > UINT16_MAX) return false;
    if (p.has_primary) arena_live -= p.name_len + p.blake3_len;
    p.has_primary = true;
    p.blake3_hex = f.blake3_hex;
    std::memcpy(p.blake3, f.blake3, sizeof p.blake3);
    p.text_at = static_cast<uint32_t>(arena.size());
    p.name_len = static_cast<uint16_t>(f.name.size());
    p.blake3_len = p.blake3_hex ? 0 : static_cast<uint16_t>(f.blake3_text.size());
    arena.append(f.name);
    if (!p.blake3_hex) arena.append(f.blake3_text);
    arena_live += p.name_len + p.blake3_len;
    return true;
  }

  // Takes in one row of kFileColumns; false when the row holds a value the index can't mirror.
  template <class PickOf>
  bool offer_file(const Statement& s, PickOf&& pick_of) {
    FileRow f;
    switch (read_file(s, f)) {
      case Read::skip: return true;
      case Read::odd: return false;
      case Read::row: break;
    }
    return take_file(f, pick_of(f.slot));
  }

  void reset_files(Photo& p) {
    if (p.has_primary) arena_live -= p.name_len + p.blake3_len;
    p.has_primary = p.has_original = p.blake3_hex = false;
    p.name_len = p.blake3_len = 0;
  }

  // Rewrites the arena when most of it is left over from replaced texts.
  void compact_arena() {
    if (arena.size() < (size_t(1) << 20) || arena.size() < 2 * arena_live) return;
    std::string fresh;
    fresh.reserve(arena_live);
    for (Photo& p : photos) {
      if (!p.has_primary) continue;
      uint32_t at = static_cast<uint32_t>(fresh.size());
      fresh.append(arena, p.text_at, p.name_len + p.blake3_len);
      p.text_at = at;
    }
    arena = std::move(fresh);
  }

  // Renumbers the photos in capture order, with their texts and settings beside each other in
  // that order too: a listing then reads memory front to back instead of at random, which on a
  // large library is most of its cost.
  void relayout() {
    sort_orders();
    std::vector<uint32_t> old_of;
    old_of.reserve(photos.size());
    std::vector<bool> placed(photos.size());
    for (uint32_t slot : by_capture) {
      old_of.push_back(slot);
      placed[slot] = true;
    }
    for (uint32_t slot = 0; slot < photos.size(); ++slot)
      if (!placed[slot]) old_of.push_back(slot);
    std::vector<uint32_t> new_of(photos.size());
    for (uint32_t i = 0; i < old_of.size(); ++i) new_of[old_of[i]] = i;

    std::vector<Photo> moved;
    base::reserve_prefaulted(moved, photos.size());
    moved.resize(photos.size());
    std::string texts;
    texts.reserve(arena_live);
    std::vector<model::Develop> settings;
    for (uint32_t i = 0; i < old_of.size(); ++i) {
      Photo p = photos[old_of[i]];
      if (p.has_primary) {
        uint32_t at = static_cast<uint32_t>(texts.size());
        texts.append(arena, p.text_at, p.name_len + p.blake3_len);
        p.text_at = at;
      }
      if (p.develop != kNone) {
        // Neighbours with the same settings share them.
        if (settings.empty() || !same_bits(settings.back(), develops[p.develop]))
          settings.push_back(develops[p.develop]);
        p.develop = static_cast<uint32_t>(settings.size() - 1);
      }
      moved[i] = p;
    }
    photos = std::move(moved);
    arena = std::move(texts);
    develops = std::move(settings);
    table.assign(table.size(), kNone);
    for (uint32_t slot = 0; slot < photos.size(); ++slot) place(slot);
    for (auto* groups : {&keywords, &albums})
      for (Group& g : *groups) {
        for (uint32_t& m : g.members) m = new_of[m];
        std::sort(g.members.begin(), g.members.end());
      }
    for (uint32_t& slot : by_capture) slot = new_of[slot];
    for (uint32_t& slot : by_created) slot = new_of[slot];
  }

  void sort_orders() {
    if (!orders_dirty) return;
    std::vector<SortKey> keys;
    base::reserve_prefaulted(keys, photos.size());
    for (uint32_t slot = 0; slot < photos.size(); ++slot) {
      const Photo& p = photos[slot];
      if (!p.listable) continue;
      SortKey k;
      k.slot = slot;
      k.created = p.created;
      if (p.has_capture) {
        k.capture = capture_key(p.capture);
        k.nanos = p.capture.nanos;
      }
      keys.push_back(k);
    }
    // Ties go by slot, so that every way of building the index gives one order. A large
    // library's two orders are sorted at once, the second on a thread of its own.
    auto by_import = [this](std::vector<SortKey> import_keys) {
      std::sort(import_keys.begin(), import_keys.end(), [](const SortKey& a, const SortKey& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.slot < b.slot;
      });
      by_created.resize(import_keys.size());
      for (size_t i = 0; i < import_keys.size(); ++i) by_created[i] = import_keys[i].slot;
    };
    std::thread second;
    if (keys.size() >= kSortApartFrom) {
      try {
        second = std::thread([&by_import, copy = keys]() mutable {
          base::set_thread_name("listing-sort");
          by_import(std::move(copy));
        });
      } catch (const std::system_error&) {
      }
    }
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
      if (a.capture != b.capture) return a.capture < b.capture;
      if (a.nanos != b.nanos) return a.nanos < b.nanos;
      if (a.created != b.created) return a.created < b.created;
      return a.slot < b.slot;
    });
    by_capture.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) by_capture[i] = keys[i].slot;
    if (second.joinable()) second.join();
    else by_import(std::move(keys));
    orders_dirty = false;
  }
};

namespace {

void on_update(void* arg, int, const char* db, const char* table, sqlite3_int64) {
  if (applying_depth > 0 || std::strcmp(db, "main") != 0) return;
  static constexpr std::string_view kMirrored[] = {
      "assets", "files", "asset_keywords", "collections", "collection_assets", "stacks"};
  for (std::string_view t : kMirrored) {
    if (t == table) {
      static_cast<HookState*>(arg)->stale = true;
      return;
    }
  }
}

// The connection owns what its change hook writes to (freed when it closes), so neither may
// outlive the other unsafely, whichever of the connection and the index goes first.
HookState* watch(sqlite3* db) {
  static constexpr const char* kKey = "brisolt.listing_index";
  if (auto* h = static_cast<HookState*>(sqlite3_get_clientdata(db, kKey))) return h;
  auto owned = std::make_unique<HookState>();
  HookState* h = owned.get();
  auto free_state = [](void* p) { std::unique_ptr<HookState>(static_cast<HookState*>(p)); };
  if (sqlite3_set_clientdata(db, kKey, owned.release(), free_state) != SQLITE_OK) return nullptr;
  sqlite3_update_hook(db, &on_update, h);
  return h;
}

}  // namespace

ListingIndex::ListingIndex(Connection& conn) : db_(conn.handle()), s_(std::make_unique<State>()) {
  s_->clear();
  s_->hook = watch(db_);
}

ListingIndex::~ListingIndex() = default;

void ListingIndex::invalidate() {
  if (s_->hook) s_->hook->stale = true;
  s_->built = false;
  s_->file_totals.reset();
}

std::optional<std::pair<int64_t, int64_t>> ListingIndex::file_totals() const { return s_->file_totals; }

void ListingIndex::keep_file_totals(int64_t files, int64_t bytes) { s_->file_totals.emplace(files, bytes); }

size_t ListingIndex::read_parts() const { return s_->read_parts; }

size_t ListingIndex::memory_bytes() const {
  const State& s = *s_;
  size_t n = s.photos.capacity() * sizeof(State::Photo) + s.table.capacity() * 4 + s.arena.capacity() +
             s.develops.capacity() * sizeof(model::Develop) + s.stacks.capacity() * sizeof(State::Stack) +
             (s.by_capture.capacity() + s.by_created.capacity()) * 4;
  for (const auto* groups : {&s.keywords, &s.albums})
    for (const auto& g : *groups) n += sizeof(g) + g.members.capacity() * 4;
  n += (s.keyword_index.size() + s.album_index.size() + s.stack_index.size()) * 48;
  return n;
}

namespace {

// What the incremental pass must read again after a run of operations.
struct Touched {
  std::unordered_set<model::AssetId> rows, files;
  std::vector<std::pair<model::AssetId, model::KeywordId>> tags;
  std::vector<std::pair<model::CollectionId, model::AssetId>> memberships;
  std::unordered_set<model::CollectionId> albums;
  std::unordered_set<model::StackId> stacks;
};

// Ids in the order of their text, which is the order of the tables' id indexes: neighbours
// share pages, so the lookups read fewer of them.
std::vector<model::AssetId> in_id_order(const std::unordered_set<model::AssetId>& ids) {
  std::vector<model::AssetId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end(),
            [](const model::AssetId& a, const model::AssetId& b) { return a.bytes() < b.bytes(); });
  return out;
}

void note(Touched& t, const model::OpBody& body) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, model::AssetCreate>) {
          t.rows.insert(b.asset);
          t.files.insert(b.asset);
        } else if constexpr (std::is_same_v<T, model::AssetSet>) {
          t.rows.insert(b.asset);
        } else if constexpr (std::is_same_v<T, model::FileAdd>) {
          t.files.insert(b.asset);
        } else if constexpr (std::is_same_v<T, model::Tag>) {
          t.tags.emplace_back(b.asset, b.keyword);
        } else if constexpr (std::is_same_v<T, model::Membership>) {
          t.memberships.emplace_back(b.collection, b.asset);
        } else if constexpr (std::is_same_v<T, model::CollectionCreate> || std::is_same_v<T, model::CollectionRename> ||
                             std::is_same_v<T, model::CollectionTrash>) {
          t.albums.insert(b.collection);
        } else if constexpr (std::is_same_v<T, model::StackCreate> || std::is_same_v<T, model::StackCover>) {
          t.stacks.insert(b.stack);
        } else {
          static_assert(std::is_same_v<T, model::KeywordCreate> || std::is_same_v<T, model::KeywordRename>);
        }
      },
      body);
}

}  // namespace

// --- The saved index ---
//
// One file: a header naming the catalog and the point of its history the index holds, the
// photos, their texts, develop settings, stacks, keyword and album members and the two sort
// orders, then the BLAKE3 hash of everything before it. Integers are little-endian. A file that
// is damaged, cut short, of another format or schema, of another catalog, or of a history this
// catalog no longer continues is passed over for the full read of the tables.
namespace {

constexpr char kSavedMagic[8] = {'B', 'R', 'L', 'I', 'S', 'T', '\r', '\n'};
constexpr uint32_t kSavedFormat = 2;
// Far above the index of any real library; a stray file there costs no more to look at.
constexpr uint64_t kSavedMaxBytes = uint64_t(16) << 30;
constexpr size_t kHashBytes = 32;
constexpr size_t kPhotoBytes = 16 + 13 + 8 + 32 + 4 + 8 + 7;
constexpr size_t kDevelopBytes = 15 * 4;
constexpr size_t kStackBytes = 16 + 1 + 16;
constexpr size_t kGroupBytes = 16 + 1 + 4;

enum PhotoBits : uint8_t {
  kExists = 1,
  kListable = 2,
  kHasCapture = 4,
  kHasOrientation = 8,
  kHasPrimary = 16,
  kHasOriginal = 32,
  kBlake3Hex = 64,
};
// The second byte of bits.
enum RowBits : uint8_t {
  kStamped = 1,
  kUntrashed = 2,
};

template <class T>
T little(T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) return std::byteswap(v);
  return v;
}

class Writer {
 public:
  std::string bytes;

  template <class T>
  void put(T v) {
    static_assert(std::is_integral_v<T>);
    v = little(v);
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    bytes.append(b, sizeof b);
  }
  void f32(float v) { put(std::bit_cast<uint32_t>(v)); }
  void raw(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void id(const model::UuidBytes& b) { raw(b.data(), b.size()); }
};

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return little(v);
}

// Reads the saved file front to back through a buffer of its own, hashing what it reads, and
// never past the bytes that come before the file's hash. After the first short or failed read
// everything reads as zero and ok() stays false.
class Reader {
 public:
  static constexpr size_t kChunk = size_t(1) << 20;

  Reader(int fd, uint64_t body) : fd_(fd), unread_(body), left_(body), buf_(kChunk) {}
  bool ok() const { return ok_; }
  bool failed_read() const { return failed_read_; }
  uint64_t left() const { return left_; }
  // Whether `count` records of `each` bytes are present: asked before anything is allocated.
  bool room(uint64_t count, size_t each) {
    if (count > left_ / each) ok_ = false;
    return ok_;
  }
  // The next `n` bytes (at most kChunk), then taken; null when they are not there.
  const uint8_t* take(size_t n) {
    if (!ok_ || n > left_ || (end_ - pos_ < n && !fill(n))) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = buf_.data() + pos_;
    pos_ += n;
    left_ -= n;
    return p;
  }
  template <class T>
  T get() {
    static_assert(std::is_integral_v<T>);
    const uint8_t* p = take(sizeof(T));
    return p ? load<T>(p) : T{};
  }
  float f32() { return std::bit_cast<float>(get<uint32_t>()); }
  model::UuidBytes id() {
    model::UuidBytes b{};
    if (const uint8_t* p = take(b.size())) std::memcpy(b.data(), p, b.size());
    return b;
  }
  // Appends the next `n` bytes to `out`.
  void append(std::string& out, uint64_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return;
    }
    while (n > 0) {
      if (pos_ == end_ && !fill(1)) {
        ok_ = false;
        return;
      }
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), k);
      pos_ += k;
      left_ -= k;
      n -= k;
    }
  }
  // Reads and hashes whatever is left, then compares the hash that ends the file: true when the
  // bytes are whole.
  bool whole() {
    while (unread_ > 0) {
      pos_ = end_ = 0;
      if (!fill(1)) return false;
    }
    pos_ = end_ = 0;
    left_ = 0;
    uint8_t stored[kHashBytes];
    if (!read_fully(stored, sizeof stored)) return false;
    auto sum = hash_.finish();
    return std::memcmp(sum.data(), stored, sizeof stored) == 0;
  }

 private:
  // At least `want` unconsumed bytes in the buffer.
  bool fill(size_t want) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < want) {
      if (unread_ == 0) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, unread_));
      if (!read_fully(buf_.data() + end_, k)) return false;
      hash_.update(buf_.data() + end_, k);
      end_ += k;
      unread_ -= k;
    }
    return true;
  }
  bool read_fully(uint8_t* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd_, out, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed_read_ = true;
        return false;
      }
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  uint64_t unread_;  // in the file, before its hash
  uint64_t left_;    // not yet taken
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  base::Blake3 hash_;
  bool ok_ = true;
  bool failed_read_ = false;
};

// Where in the catalog's history the saved index stands, and what it must match.
struct SavedHeader {
  int64_t schema = 0;
  model::UuidBytes library{};
  int64_t cursor = 0;
  model::UuidBytes cursor_op{};
  std::optional<std::string> replaced;
  int64_t trimmed = 0;
};

std::string encode(const ListingIndex::State& st, const SavedHeader& h) {
  using State = ListingIndex::State;
  Writer w;
  w.bytes.reserve(256 + st.photos.size() * (kPhotoBytes + 4 * 2 + 24) + st.arena_live +
                  st.develops.size() * kDevelopBytes);
  w.raw(kSavedMagic, sizeof kSavedMagic);
  w.put(kSavedFormat);
  w.put(h.schema);
  w.id(h.library);
  w.put(h.cursor);
  w.id(h.cursor_op);
  w.put<uint8_t>(h.replaced ? 1 : 0);
  w.put(static_cast<uint32_t>(h.replaced ? h.replaced->size() : 0));
  if (h.replaced) w.raw(h.replaced->data(), h.replaced->size());
  w.put(h.trimmed);
  w.put<uint8_t>(st.groups_loaded ? 1 : 0);

  // Settings and texts are written in photo order, leaving out those no photo refers to.
  std::vector<uint32_t> develop_order;
  uint64_t text_bytes = 0;
  w.put(static_cast<uint32_t>(st.photos.size()));
  for (const State::Photo& p : st.photos) {
    w.id(p.id);
    w.put(p.capture.year);
    for (uint8_t v : {p.capture.month, p.capture.day, p.capture.hour, p.capture.minute, p.capture.second}) w.put(v);
    w.put(p.capture.nanos);
    w.put(p.created);
    w.raw(p.blake3, sizeof p.blake3);
    uint16_t name_len = p.has_primary ? p.name_len : 0, blake3_len = p.has_primary ? p.blake3_len : 0;
    w.put(name_len);
    w.put(blake3_len);
    text_bytes += name_len + blake3_len;
    uint32_t develop = kNone;
    if (p.develop != kNone) {
      develop = static_cast<uint32_t>(develop_order.size());
      develop_order.push_back(p.develop);
    }
    w.put(develop);
    w.put(p.stack);
    uint8_t bits = (p.exists ? kExists : 0) | (p.listable ? kListable : 0) | (p.has_capture ? kHasCapture : 0) |
                   (p.has_orientation ? kHasOrientation : 0) | (p.has_primary ? kHasPrimary : 0) |
                   (p.has_original ? kHasOriginal : 0) | (p.blake3_hex ? kBlake3Hex : 0);
    uint8_t row_bits = (p.stamped ? kStamped : 0) | (p.untrashed ? kUntrashed : 0);
    for (uint8_t v : {p.rating, static_cast<uint8_t>(p.flag), p.label, p.orientation, p.trashed, bits, row_bits})
      w.put(v);
  }
  w.put(text_bytes);
  for (const State::Photo& p : st.photos)
    if (p.has_primary) w.raw(st.arena.data() + p.text_at, p.name_len + p.blake3_len);
  w.put(static_cast<uint32_t>(develop_order.size()));
  for (uint32_t d : develop_order) {
    const model::Develop& v = st.develops[d];
    for (float f : {v.exposure, v.contrast, v.highlights, v.shadows, v.whites, v.blacks, v.temperature, v.tint,
                    v.vibrance, v.saturation, v.angle, v.crop.x, v.crop.y, v.crop.w, v.crop.h})
      w.f32(f);
  }
  w.put(static_cast<uint32_t>(st.stacks.size()));
  for (const State::Stack& k : st.stacks) {
    w.id(k.id);
    w.put<uint8_t>(k.cover ? 1 : 0);
    w.id(k.cover ? k.cover->bytes() : model::UuidBytes{});
  }
  for (const auto* groups : {&st.keywords, &st.albums}) {
    w.put(static_cast<uint32_t>(groups->size()));
    for (const State::Group& g : *groups) {
      w.id(g.id);
      w.put<uint8_t>(g.counted ? 1 : 0);
      w.put(static_cast<uint32_t>(g.members.size()));
      for (uint32_t m : g.members) w.put(m);
    }
  }
  w.put<uint8_t>(st.orders_dirty ? 0 : 1);
  if (!st.orders_dirty) {
    for (const auto* order : {&st.by_capture, &st.by_created}) {
      w.put(static_cast<uint32_t>(order->size()));
      for (uint32_t slot : *order) w.put(slot);
    }
  }
  base::Blake3 hash;
  hash.update(w.bytes.data(), w.bytes.size());
  auto sum = hash.finish();
  w.raw(sum.data(), sum.size());
  return std::move(w.bytes);
}

// The header, leaving `r` at the photos; or why not.
std::optional<std::string> decode_header(Reader& r, SavedHeader& h) {
  char magic[sizeof kSavedMagic];
  for (char& c : magic) c = static_cast<char>(r.get<uint8_t>());
  if (!r.ok() || std::memcmp(magic, kSavedMagic, sizeof magic) != 0) return "not a listing index";
  if (uint32_t format = r.get<uint32_t>(); format != kSavedFormat) return fmt::format("format {}", format);
  h.schema = r.get<int64_t>();
  h.library = r.id();
  h.cursor = r.get<int64_t>();
  h.cursor_op = r.id();
  uint8_t has_replaced = r.get<uint8_t>();
  uint32_t replaced_len = r.get<uint32_t>();
  if (has_replaced > 1 || (!has_replaced && replaced_len)) return "damaged header";
  std::string replaced;
  r.append(replaced, replaced_len);
  if (has_replaced) h.replaced = std::move(replaced);
  h.trimmed = r.get<int64_t>();
  if (!r.ok()) return "cut short";
  return std::nullopt;
}

// The rest of the file into `st` (which holds nothing yet); or why not.
std::optional<std::string> decode_body(Reader& r, ListingIndex::State& st) {
  using State = ListingIndex::State;
  uint8_t groups_loaded = r.get<uint8_t>();
  uint32_t n = r.get<uint32_t>();
  if (groups_loaded > 1 || !r.room(n, kPhotoBytes)) return "damaged photos";
  base::reserve_huge(st.photos, n);
  uint64_t at = 0;  // where each photo's texts start in the texts that follow
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* b = r.take(kPhotoBytes);
    if (!b) return "cut short";
    State::Photo& p = st.photos.emplace_back();
    std::memcpy(p.id.data(), b, 16);
    int32_t year = load<int32_t>(b + 16);
    uint32_t nanos = load<uint32_t>(b + 25);
    p.created = load<int64_t>(b + 29);
    std::memcpy(p.blake3, b + 37, 32);
    uint16_t name_len = load<uint16_t>(b + 69), blake3_len = load<uint16_t>(b + 71);
    p.develop = load<uint32_t>(b + 73);
    p.stack = load<uint32_t>(b + 77);
    uint8_t rating = b[81], flag = b[82], label = b[83], trashed = b[85], bits = b[86], row_bits = b[87];
    p.orientation = b[84];
    if (rating > 5 || flag > static_cast<uint8_t>(model::Flag::reject) ||
        (label != kNoLabel && label > static_cast<uint8_t>(model::ColorLabel::purple)) || trashed > 2 || bits >= 128 ||
        row_bits >= 4)
      return "damaged photo";
    p.rating = rating;
    p.flag = static_cast<model::Flag>(flag);
    p.label = label;
    p.trashed = trashed;
    p.exists = bits & kExists;
    p.listable = bits & kListable;
    p.has_capture = bits & kHasCapture;
    p.has_orientation = bits & kHasOrientation;
    p.has_primary = bits & kHasPrimary;
    p.has_original = bits & kHasOriginal;
    p.blake3_hex = bits & kBlake3Hex;
    p.stamped = row_bits & kStamped;
    p.untrashed = row_bits & kUntrashed;
    if (p.listable && !p.exists) return "damaged photo";
    if (!p.exists && (p.stamped || p.untrashed)) return "damaged photo";
    if (p.has_capture) {
      auto t = model::CaptureTime::make(year, b[20], b[21], b[22], b[23], b[24], nanos);
      if (!t) return "damaged capture time";
      p.capture = *t;
    }
    if (!p.has_primary && (name_len || blake3_len)) return "damaged photo";
    if (p.blake3_hex && blake3_len) return "damaged photo";
    p.name_len = name_len;
    p.blake3_len = blake3_len;
    p.text_at = p.has_primary ? static_cast<uint32_t>(std::min<uint64_t>(at, kNone)) : kNone;
    at += name_len + blake3_len;
  }
  uint64_t text_bytes = r.get<uint64_t>();
  if (at != text_bytes || !r.room(text_bytes, 1) || text_bytes >= kNone) return "damaged texts";
  st.arena.reserve(static_cast<size_t>(text_bytes));
  r.append(st.arena, text_bytes);
  st.arena_live = static_cast<size_t>(text_bytes);

  uint32_t develops = r.get<uint32_t>();
  if (!r.room(develops, kDevelopBytes)) return "damaged develop settings";
  st.develops.resize(develops);
  for (model::Develop& v : st.develops) {
    for (float* f : {&v.exposure, &v.contrast, &v.highlights, &v.shadows, &v.whites, &v.blacks, &v.temperature, &v.tint,
                     &v.vibrance, &v.saturation, &v.angle, &v.crop.x, &v.crop.y, &v.crop.w, &v.crop.h}) {
      *f = r.f32();
      if (!std::isfinite(*f)) return "damaged develop settings";
    }
  }
  uint32_t stacks = r.get<uint32_t>();
  if (!r.room(stacks, kStackBytes)) return "damaged stacks";
  st.stacks.resize(stacks);
  for (uint32_t i = 0; i < stacks; ++i) {
    State::Stack& k = st.stacks[i];
    k.id = r.id();
    uint8_t has_cover = r.get<uint8_t>();
    model::UuidBytes cover = r.id();
    if (has_cover > 1) return "damaged stacks";
    if (has_cover) k.cover = model::AssetId::from_bytes(cover);
    st.stack_index.try_emplace(k.id, i);
  }
  for (State::Photo& p : st.photos)
    if ((p.develop != kNone && p.develop >= develops) || (p.stack != kNone && p.stack >= stacks))
      return "damaged photo";

  for (auto [groups, index] : {std::pair{&st.keywords, &st.keyword_index}, std::pair{&st.albums, &st.album_index}}) {
    uint32_t count = r.get<uint32_t>();
    if (!r.room(count, kGroupBytes)) return "damaged members";
    groups->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      State::Group& g = (*groups)[i];
      g.id = r.id();
      uint8_t counted = r.get<uint8_t>();
      uint32_t members = r.get<uint32_t>();
      if (counted > 1 || !r.room(members, 4)) return "damaged members";
      g.counted = counted;
      g.members.resize(members);
      for (uint32_t k = 0; k < members; ++k) {
        uint32_t m = r.get<uint32_t>();
        if (m >= n || (k > 0 && m <= g.members[k - 1])) return "damaged members";
        g.members[k] = m;
      }
      if (!index->try_emplace(g.id, i).second) return "damaged members";
    }
  }
  if (!groups_loaded && (!st.keywords.empty() || !st.albums.empty())) return "damaged members";
  st.groups_loaded = groups_loaded;

  uint8_t sorted = r.get<uint8_t>();
  if (sorted > 1) return "damaged orders";
  st.orders_dirty = !sorted;
  if (sorted) {
    // Each order holds every listed photo once.
    size_t listable = 0;
    for (const State::Photo& p : st.photos) listable += p.listable;
    for (auto* order : {&st.by_capture, &st.by_created}) {
      uint32_t count = r.get<uint32_t>();
      if (count != listable || !r.room(count, 4)) return "damaged orders";
      order->resize(count);
      std::vector<bool> seen(n);
      for (uint32_t& slot : *order) {
        slot = r.get<uint32_t>();
        if (slot >= n || !st.photos[slot].listable || seen[slot]) return "damaged orders";
        seen[slot] = true;
      }
    }
  }
  if (!r.ok() || r.left() != 0) return "damaged file";

  // The id table, with each photo once.
  size_t cap = 1024;
  while (cap < 2 * size_t(n)) cap <<= 1;
  base::reserve_huge(st.table, cap);
  st.table.assign(cap, kNone);
  for (uint32_t slot = 0; slot < n; ++slot)
    if (!st.place_new(slot)) return "damaged photos";
  return std::nullopt;
}

// The saved file, open for reading, with its size; or why there is none to read.
using FileStamp = ListingIndex::State::FileStamp;

FileStamp stamp_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The stamp of the file at `path` now, or none when there is none.
std::optional<FileStamp> stamp_at(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

struct SavedFile {
  int fd = -1;
  uint64_t size = 0;
  FileStamp stamp;
  SavedFile() = default;
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;
  ~SavedFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> open_saved(const std::filesystem::path& path, SavedFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return errno == ENOENT ? std::string("missing") : fmt::format("can't open: {}", std::strerror(errno));
  struct stat info{};
  if (::fstat(f.fd, &info) != 0 || !S_ISREG(info.st_mode)) return "not a file";
  f.size = static_cast<uint64_t>(info.st_size);
  f.stamp = stamp_of(info);
  if (f.size > kSavedMaxBytes) return "too large";
  if (f.size < kHashBytes) return "cut short";
  return std::nullopt;
}

// The op at `seq` in the log, by its id, or none.
Result<std::optional<model::UuidBytes>> op_at(Connection& conn, int64_t seq) {
  CATALOG_TRY(s, prepare(conn, "SELECT id FROM ops WHERE seq = ?1"));
  TRY_SQL(s->bind(1, seq));
  CATALOG_TRY(row, next(*s));
  model::UuidBytes id;
  if (!*row || !canonical_id(*s, 0, id)) return std::optional<model::UuidBytes>{};
  return std::optional<model::UuidBytes>(id);
}

Result<int64_t> schema_version_of(Connection& conn) {
  CATALOG_TRY(s, prepare(conn, "PRAGMA user_version"));
  CATALOG_TRY(row, next(*s));
  return *row ? s->int64(0) : 0;
}

const char* catalog_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name && *name ? name : nullptr;
}

}  // namespace

std::filesystem::path ListingIndex::saved_path(const std::filesystem::path& catalog_file) {
  auto path = catalog_file;
  path += ".listing";
  return path;
}

const std::string& ListingIndex::saved_note() const { return s_->file_note; }

// Inside the first catch-up's read transaction: starts the index from the saved file when it
// holds a state of this catalog's history; otherwise leaves the index unbuilt.
Result<void> ListingIndex::try_saved(Catalog& cat) {
  State& st = *s_;
  st.file_tried = true;
  const char* name = catalog_file(db_);
  if (!name) {
    st.file_note = "missing";
    return {};
  }
  auto note = [&](std::string why) {
    st.file_note = std::move(why);
    if (st.file_note != "missing")
      base::logger("brisolt_catalog")
          ->info("listing index file passed over ({}): the library is read whole", st.file_note);
  };
  SavedFile file;
  if (auto why = open_saved(saved_path(name), file)) {
    note(*why);
    return {};
  }
  // Once the bytes are read through to the hash, the reason given for passing over a file is
  // the damage when they are not whole, else what the first check found.
  Reader r(file.fd, file.size - kHashBytes);
  auto reject = [&](std::string why) {
    if (!r.whole()) why = r.failed_read() ? "can't read it" : "damaged: its hash does not match";
    note(std::move(why));
  };
  SavedHeader h;
  if (auto bad = decode_header(r, h)) {
    reject(*bad);
    return {};
  }
  CATALOG_TRY(schema, schema_version_of(cat.conn));
  if (h.schema != *schema) {
    reject(fmt::format("schema {}, the catalog's is {}", h.schema, *schema));
    return {};
  }
  if (h.library != cat.library.bytes()) {
    reject("another library's");
    return {};
  }
  // The op the index last took in, still at its place in the log: the log up to there is the
  // one the index was made from, and what came after can be followed from the log.
  CATALOG_TRY(op, h.cursor > 0 ? op_at(cat.conn, h.cursor) : Result<std::optional<model::UuidBytes>>{});
  if (!*op || **op != h.cursor_op) {
    reject("another history's");
    return {};
  }
  State loaded;
  if (auto bad = decode_body(r, loaded)) {
    reject(*bad);
    return {};
  }
  if (!r.whole()) {
    note(r.failed_read() ? "can't read it" : "damaged: its hash does not match");
    return {};
  }
  loaded.built = true;
  loaded.hook = st.hook;
  loaded.cursor = h.cursor;
  loaded.replaced = h.replaced;
  loaded.trimmed = h.trimmed;
  loaded.library = cat.library.to_string();
  loaded.file_tried = true;
  loaded.file_note = "used";
  loaded.file_cursor = h.cursor;
  loaded.file_replaced = h.replaced;
  loaded.file_groups = loaded.groups_loaded;
  loaded.file_stamp = file.stamp;
  st = std::move(loaded);
  // Writes on this connection before the index existed went through the op log or left a
  // marker, as every other connection's did.
  if (st.hook) st.hook->stale = false;
  return {};
}

Result<bool> ListingIndex::save(Catalog& cat, size_t min_photos, const std::function<bool()>& out_of_time) {
  State& st = *s_;
  const char* name = catalog_file(db_);
  // Inside the caller's transaction the tables may hold writes that roll back.
  if (!name || cat.conn.in_transaction()) return false;
  SavedHeader h;
  {
    auto txn = cat.conn.begin(Begin::Deferred);
    if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
    auto usable = catch_up(cat);
    if (!usable) {
      invalidate();
      return std::unexpected(std::move(usable.error()));
    }
    if (!*usable) return false;
    st.sort_orders();
    if (st.by_capture.size() < min_photos) return false;
    // The file does not carry this; such a library is read whole by each connection.
    if (st.loose_ids) return false;
    // What the file was last read or written with, when it is still that file (not removed or
    // replaced since).
    const bool file_current = st.file_cursor == st.cursor && st.file_replaced == st.replaced && st.file_stamp &&
                              stamp_at(saved_path(name)) == st.file_stamp;
    if (file_current && st.file_groups && st.groups_loaded) return false;
    // The keyword and album members go into the file too, so that the next start's sidebar reads
    // them from there instead of the tables; when they can't be mirrored the file goes without.
    CATALOG_TRY(grouped, load_groups(cat.conn));
    if (file_current && st.file_groups == st.groups_loaded) return false;
    CATALOG_TRY(schema, schema_version_of(cat.conn));
    CATALOG_TRY(op, op_at(cat.conn, st.cursor));
    if (!*op) return false;  // trimmed away: a later file could not be checked against the log
    TRY_SQL(txn->commit());
    h.schema = *schema;
    h.library = cat.library.bytes();
    h.cursor = st.cursor;
    h.cursor_op = **op;
    h.replaced = st.replaced;
    h.trimmed = st.trimmed;
  }
  if (out_of_time && out_of_time()) return false;
  std::string bytes = encode(st, h);
  if (out_of_time && out_of_time()) return false;
  if (auto written = base::write_file_atomic(saved_path(name), bytes); !written)
    return std::unexpected(Error::invalid("couldn't save the listing index: " + written.error().message));
  st.file_cursor = st.cursor;
  st.file_replaced = st.replaced;
  st.file_groups = st.groups_loaded;
  st.file_stamp = stamp_at(saved_path(name));
  return true;
}

namespace {

// Where the catalog's history stands, as the index follows it: the last op in the log and the
// markers of writes that leave no trace there.
struct LogState {
  int64_t max_seq = 0;
  std::optional<std::string> replaced;
  int64_t trimmed = 0;
  friend bool operator==(const LogState&, const LogState&) = default;
};

Result<LogState> log_state(Connection& conn) {
  CATALOG_TRY(s, prepare(conn,
                         "SELECT (SELECT max(seq) FROM ops), (SELECT value FROM meta WHERE key = ?1),"
                         " (SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?2)"));
  TRY_SQL(s->bind_all(kTablesReplacedKey, kOpsTrimmedKey));
  CATALOG_TRY(row, next(*s));
  LogState out;
  if (*row) {
    out.max_seq = s->int64(0);
    out.replaced = s->opt_text(1);
    out.trimmed = s->int64(2);
  }
  return out;
}

}  // namespace

namespace {

// --- The full read on several connections ---
//
// Each connection reads one stretch of rowids of a table in the state the caller's read
// transaction sees (a WAL snapshot), into a part of its own; the parts are then taken in in
// rowid order, so the index ends exactly as one pass over the table leaves it. Anything that
// stops a part (a connection that can't be opened or can't reach that state, an error, ids
// shared between parts) sends the read back to the single pass, which then answers as always.

using State = ListingIndex::State;

struct SnapshotHandle {
  sqlite3_snapshot* p = nullptr;
  SnapshotHandle() = default;
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  ~SnapshotHandle() {
    if (p) sqlite3_snapshot_free(p);
  }
};

// Runs body(k) for each k below n: k = 0 on this thread, the others on threads of their own
// (on this one too, after the rest, where the system starts no more threads).
void run_parts(size_t n, const std::function<void(size_t)>& body) {
  std::vector<std::thread> threads;
  std::vector<size_t> here{0};
  for (size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back([&body, k] {
        base::set_thread_name("listing-read");
        body(k);
      });
    } catch (const std::system_error&) {
      here.push_back(k);
    }
  }
  for (size_t k : here) body(k);
  for (auto& t : threads) t.join();
}

// A read-only connection to the file of `db` through the same VFS, in a read transaction at
// the state `db` reads: at its snapshot when it has one (SQLite makes none while the WAL holds
// no commit), else at a state whose history stands where `db`'s does; none when that can't be
// had.
std::optional<Connection> open_reader(sqlite3* db, sqlite3_snapshot* snapshot, const LogState& state) {
  const char* name = sqlite3_db_filename(db, "main");
  sqlite3_vfs* vfs = nullptr;
  if (!name || !*name || sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs)
    return std::nullopt;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs->zName);
  Connection conn = Connection::adopt(raw);  // closes it on every way out
  // A read before the transaction, so that the connection knows the file is in WAL mode, which
  // opening a snapshot needs.
  if (rc != SQLITE_OK || !harden(conn) || sqlite3_busy_timeout(raw, 5'000) != SQLITE_OK ||
      !conn.exec("PRAGMA application_id") || !conn.exec("BEGIN") ||
      (snapshot && sqlite3_snapshot_open(raw, "main", snapshot) != SQLITE_OK))
    return std::nullopt;
  auto there = log_state(conn);
  if (!there || *there != state) return std::nullopt;
  return conn;
}

// The first and last rowid of `table`, none when it is empty.
Result<std::optional<std::pair<int64_t, int64_t>>> rowid_span(Connection& conn, const char* table) {
  // Each alone, so that each is one seek rather than a scan.
  CATALOG_TRY(s,
              prepare(conn, fmt::format("SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})", table)));
  CATALOG_TRY(row, next(*s));
  if (!*row || s->column_type(0) != SQLITE_INTEGER) return std::optional<std::pair<int64_t, int64_t>>{};
  return std::optional(std::pair{s->int64(0), s->int64(1)});
}

// The k-th of n stretches of [first, last], as a first and last rowid.
std::pair<int64_t, int64_t> stretch(std::pair<int64_t, int64_t> span, size_t k, size_t n) {
  using Wide = __int128;
  Wide width = Wide(span.second) - span.first + 1;
  auto at = [&](size_t i) { return static_cast<int64_t>(span.first + width * Wide(i) / Wide(n)); };
  return {at(k), k + 1 == n ? span.second : at(k + 1) - 1};
}

// A file row kept by a part until the rows before it are taken in; its texts in the part's own.
struct KeptFile {
  State::FileRow row;
  size_t name_at = 0, blake3_at = 0;
};

struct Part {
  std::optional<Connection> conn;
  enum class End { done, failed, odd } end = End::done;
  State photos;  // the photos of its stretch, as a single pass leaves them
  std::vector<KeptFile> files;
  std::string texts;
};

// Hands each row of `columns` over the rowids in `span` to `take` (false: a value the index can't
// mirror); how the part's read ended.
template <class Take>
Part::End each_row(Connection& conn, std::string_view columns, std::pair<int64_t, int64_t> span, Take&& take) {
  auto s = conn.prepare(std::string(columns) + " WHERE rowid BETWEEN ?1 AND ?2");
  if (!s || !s->bind_all(span.first, span.second)) return Part::End::failed;
  for (;;) {
    auto row = s->step();
    if (!row) return Part::End::failed;
    if (!*row) return Part::End::done;
    if (!take(*s)) return Part::End::odd;
  }
}

// Reads the tables into `st` (cleared, its library and cursor set) on `n` connections. True when
// read, false when `st` holds values the index can't mirror (as the single pass would find),
// none when the single pass has to read them.
Result<std::optional<bool>> read_in_parts(sqlite3* db, Connection& conn, const LogState& state, State& st, size_t n) {
  using Out = std::optional<bool>;
  CATALOG_TRY(assets_span, rowid_span(conn, "assets"));
  CATALOG_TRY(files_span, rowid_span(conn, "files"));
  if (!*assets_span) return Out{};
  SnapshotHandle snapshot;
  // None while the WAL holds no commit: the state check below then stands alone.
  if (sqlite3_snapshot_get(db, "main", &snapshot.p) != SQLITE_OK) snapshot.p = nullptr;

  std::vector<Part> parts(n);
  auto failed = [&] {
    return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.end == Part::End::failed; });
  };
  auto odd = [&] {
    return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.end == Part::End::odd; });
  };
  run_parts(n, [&](size_t k) {
    Part& part = parts[k];
    try {
      part.conn = open_reader(db, snapshot.p, state);
      if (!part.conn) {
        part.end = Part::End::failed;
        return;
      }
      // A quit or a spent budget ends the helpers' reading as it ends the connection's own.
      part.conn->stop_with(conn);
      const auto span = stretch(**assets_span, k, n);
      State& into = part.photos;
      into.clear();
      into.library = st.library;
      into.reserve(
          static_cast<size_t>(std::clamp<int64_t>(span.second - span.first + 1, 0, (int64_t(1) << 24) / int64_t(n))));
      query::DevelopCache develop_texts;
      part.end = each_row(*part.conn, kAssetColumns, span, [&](Statement& s) {
        if (develop_texts.parsed.size() > 4096) develop_texts.parsed.clear();
        return into.absorb_asset(s, &develop_texts);
      });
    } catch (const std::exception&) {
      part.end = Part::End::failed;
    }
  });
  if (failed()) return Out{};
  if (odd()) return Out(false);

  // The photos in rowid order, with their settings and stacks numbered as one pass numbers them.
  size_t total = 0;
  for (const Part& part : parts) total += part.photos.photos.size();
  st.reserve(total);
  for (Part& part : parts) {
    State& from = part.photos;
    std::vector<uint32_t> stack_at(from.stacks.size());
    for (size_t i = 0; i < from.stacks.size(); ++i) stack_at[i] = st.stack_of(from.stacks[i].id);
    const auto develop_base = static_cast<uint32_t>(st.develops.size());
    st.develops.insert(st.develops.end(), from.develops.begin(), from.develops.end());
    st.loose_ids = st.loose_ids || from.loose_ids;
    for (State::Photo p : from.photos) {
      if (p.develop != kNone) p.develop += develop_base;
      if (p.stack != kNone) p.stack = stack_at[p.stack];
      st.photos.push_back(p);
      if (!st.place_new(static_cast<uint32_t>(st.photos.size() - 1))) return Out{};
    }
    from.clear();
    from.photos.shrink_to_fit();
    from.table.shrink_to_fit();
  }
  st.orders_dirty = true;

  if (*files_span) {
    run_parts(n, [&](size_t k) {
      Part& part = parts[k];
      try {
        const auto span = stretch(**files_span, k, n);
        part.files.reserve(static_cast<size_t>(std::clamp<int64_t>(span.second - span.first + 1, 0, int64_t(1) << 22)));
        part.end = each_row(*part.conn, kFileColumns, span, [&](Statement& s) {
          KeptFile kept;
          switch (st.read_file(s, kept.row)) {
            case State::Read::skip: return true;
            case State::Read::odd: return false;
            case State::Read::row: break;
          }
          kept.name_at = part.texts.size();
          part.texts.append(kept.row.name);
          kept.blake3_at = part.texts.size();
          if (!kept.row.blake3_hex) part.texts.append(kept.row.blake3_text);
          part.files.push_back(kept);
          return true;
        });
      } catch (const std::exception&) {
        part.end = Part::End::failed;
      }
    });
    if (failed()) return Out{};
    if (odd()) return Out(false);
    std::vector<State::Pick> picks;
    base::reserve_prefaulted(picks, st.photos.size());
    picks.resize(st.photos.size());
    for (Part& part : parts) {
      for (KeptFile& kept : part.files) {
        State::FileRow& row = kept.row;
        row.name = std::string_view(part.texts).substr(kept.name_at, row.name.size());
        if (!row.blake3_hex)
          row.blake3_text = std::string_view(part.texts).substr(kept.blake3_at, row.blake3_text.size());
        if (!st.take_file(row, picks[row.slot])) return Out(false);
      }
      part.files = {};
      part.texts = {};
    }
    st.compact_arena();
  }
  return Out(true);
}

}  // namespace

std::atomic<size_t> parallel_read_min_rows{40'000};
std::atomic<size_t> listing_whole_from{4096};
std::atomic<size_t> listing_fill_apart_from{200'000};

Result<bool> ListingIndex::catch_up(Catalog& cat) {
  State& st = *s_;
  Connection& conn = cat.conn;
  CATALOG_TRY(now, log_state(conn));
  const int64_t max_seq = now->max_seq;
  std::optional<std::string> replaced = now->replaced;
  const int64_t trimmed = now->trimmed;
  std::string library = cat.library.to_string();
  // Without a change hook (no memory for it), writes on this connection can't be told apart.
  if (!st.hook) return false;
  if (!st.built && !st.file_tried) {
    if (auto r = try_saved(cat); !r) return std::unexpected(std::move(r.error()));
  }
  bool rebuild = !st.built || st.hook->stale || replaced != st.replaced || trimmed > st.cursor ||
                 library != st.library || max_seq < st.cursor;
  if (!rebuild && max_seq == st.cursor) return !st.odd;
  // A long run of operations costs more to follow one by one than one pass over the tables.
  const int64_t most = std::max<int64_t>(2000, static_cast<int64_t>(st.photos.size() / 8));
  if (st.odd || max_seq - st.cursor > most) rebuild = true;
  st.replaced = std::move(replaced);
  st.trimmed = trimmed;
  st.hook->stale = false;

  if (!rebuild) {
    Touched touched;
    {
      CATALOG_TRY(s, prepare(conn, "SELECT body FROM ops WHERE seq > ?1 AND seq <= ?2"));
      TRY_SQL(s->bind_all(st.cursor, max_seq));
      for (;;) {
        CATALOG_TRY(row, next(*s));
        if (!*row) break;
        auto body = model::parse_op_body(s->column_type(0) == SQLITE_TEXT ? s->text(0) : std::string_view());
        if (!body) {
          rebuild = true;  // what it changed can't be told
          break;
        }
        note(touched, *body);
      }
    }
    if (!rebuild) {
      st.cursor = max_seq;
      bool ok = true;
      if (!touched.rows.empty()) {
        CATALOG_TRY(s, prepare(conn, std::string(kAssetColumns) + " WHERE id = ?1"));
        for (const auto& a : in_id_order(touched.rows)) {
          s->reset();
          TRY_SQL(s->bind(1, a.to_string()));
          CATALOG_TRY(row, next(*s));
          if (*row) {
            ok = ok && st.absorb_asset(*s, nullptr);
          } else if (auto slot = st.find(a.bytes())) {
            if (st.photos[*slot].listable) st.orders_dirty = true;
            State::Photo& gone = st.photos[*slot];
            gone.exists = gone.listable = gone.stamped = gone.untrashed = false;
          }
        }
      }
      if (!touched.files.empty()) {
        st.file_totals.reset();
        CATALOG_TRY(s, prepare(conn, std::string(kFileColumns) + " WHERE asset = ?1"));
        for (const auto& a : in_id_order(touched.files)) {
          auto slot = st.find(a.bytes());
          if (!slot) continue;
          st.reset_files(st.photos[*slot]);
          State::Pick pick;
          s->reset();
          TRY_SQL(s->bind(1, a.to_string()));
          for (;;) {
            CATALOG_TRY(row, next(*s));
            if (!*row) break;
            ok = ok && st.offer_file(*s, [&](uint32_t) -> State::Pick& { return pick; });
          }
        }
        st.compact_arena();
      }
      auto pairs = [&](const char* sql, auto& list, std::vector<State::Group>& groups,
                       std::unordered_map<model::UuidBytes, uint32_t, IdHash>& index,
                       bool asset_first) -> Result<void> {
        if (list.empty()) return {};
        CATALOG_TRY(s, prepare(conn, sql));
        for (const auto& [x, y] : list) {
          const model::UuidBytes& asset = asset_first ? x.bytes() : y.bytes();
          const model::UuidBytes& group = asset_first ? y.bytes() : x.bytes();
          s->reset();
          TRY_SQL(s->bind_all(x.to_string(), y.to_string()));
          CATALOG_TRY(row, next(*s));
          bool present = *row && s->column_type(0) == SQLITE_INTEGER && s->int64(0) == 1;
          uint32_t g = State::group_of(groups, index, group);
          State::set_member(groups[g], st.slot_of(asset), present);
        }
        return {};
      };
      if (!st.groups_loaded) {
        // Read whole when first asked for.
        touched.tags.clear();
        touched.memberships.clear();
        touched.albums.clear();
      }
      if (auto r = pairs("SELECT present = 1 FROM asset_keywords WHERE asset = ?1 AND keyword = ?2", touched.tags,
                         st.keywords, st.keyword_index, true);
          !r)
        return std::unexpected(std::move(r.error()));
      if (auto r = pairs("SELECT present = 1 FROM collection_assets WHERE collection = ?1 AND asset = ?2",
                         touched.memberships, st.albums, st.album_index, false);
          !r)
        return std::unexpected(std::move(r.error()));
      if (!touched.albums.empty()) {
        CATALOG_TRY(s, prepare(conn, "SELECT trashed = 0 FROM collections WHERE id = ?1"));
        for (const auto& c : touched.albums) {
          s->reset();
          TRY_SQL(s->bind(1, c.to_string()));
          CATALOG_TRY(row, next(*s));
          st.albums[State::group_of(st.albums, st.album_index, c.bytes())].counted = *row && s->int64(0) == 1;
        }
      }
      if (!touched.stacks.empty()) {
        CATALOG_TRY(s, prepare(conn, "SELECT cover FROM stacks WHERE id = ?1"));
        for (const auto& k : touched.stacks) {
          s->reset();
          TRY_SQL(s->bind(1, k.to_string()));
          CATALOG_TRY(row, next(*s));
          State::Stack& stack = st.stacks[st.stack_of(k.bytes())];
          stack.cover.reset();
          if (*row && s->column_type(0) != SQLITE_NULL) {
            if (s->column_type(0) != SQLITE_TEXT) {
              ok = false;
              continue;
            }
            auto cover = parse_id<model::AssetId>(s->text(0));
            if (!cover) ok = false;
            else stack.cover = *cover;
          }
        }
      }
      if (ok) return true;
      rebuild = true;  // start over: the pass below sets `odd` if the values stay
    }
  }

  // One pass over each table.
  st.clear();
  st.built = true;
  st.odd = false;
  st.library = library;
  st.cursor = max_seq;
  auto give_up = [&]() -> Result<bool> {
    st.clear();
    st.odd = true;
    return false;
  };
  size_t rows = 0;
  {
    // Room for every row at once: growing by doubling would copy the photos and touch fresh
    // memory at each step. The largest rowid bounds the count and costs one seek.
    CATALOG_TRY(s, prepare(conn, "SELECT max(rowid) FROM assets"));
    CATALOG_TRY(row, next(*s));
    if (*row && s->column_type(0) == SQLITE_INTEGER)
      rows = static_cast<size_t>(std::clamp<int64_t>(s->int64(0), 0, int64_t(1) << 24));
    st.reserve(rows);
    base::prefault(st.photos.data(), st.photos.capacity() * sizeof(State::Photo));
  }
  bool read = false;
  if (rows >= parallel_read_min_rows.load()) {
    const size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    CATALOG_TRY(parted, read_in_parts(db_, conn, *now, st, parts));
    if (*parted && !**parted) return give_up();
    read = parted->has_value();
    if (read) st.read_parts = parts;
    if (!read) {
      st.clear();
      st.reserve(rows);
    }
  }
  if (!read) {
    st.read_parts = 1;
    CATALOG_TRY(s, prepare(conn, kAssetColumns));
    query::DevelopCache develop_texts;
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      // Bounded: a library where every photo has its own settings gains nothing from it.
      if (develop_texts.parsed.size() > 4096) develop_texts.parsed.clear();
      if (!st.absorb_asset(*s, &develop_texts)) return give_up();
    }
  }
  if (!read) {
    CATALOG_TRY(s, prepare(conn, kFileColumns));
    std::vector<State::Pick> picks;
    base::reserve_huge(picks, st.photos.size());
    picks.resize(st.photos.size());
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      if (!st.offer_file(*s, [&](uint32_t slot) -> State::Pick& { return picks[slot]; })) return give_up();
    }
    st.compact_arena();
  }
  {
    CATALOG_TRY(s, prepare(conn, "SELECT id, cover FROM stacks"));
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      model::UuidBytes id;
      if (!canonical_id(*s, 0, id)) continue;  // equals no photo's stack text
      State::Stack& stack = st.stacks[st.stack_of(id)];
      if (s->column_type(1) == SQLITE_NULL) continue;
      if (s->column_type(1) != SQLITE_TEXT) return give_up();
      auto cover = parse_id<model::AssetId>(s->text(1));
      if (!cover) return give_up();
      stack.cover = *cover;
    }
  }
  // Sorting a million photos takes a while: a stop asked meanwhile ends the build here instead.
  if (conn.stop_asked()) {
    st.clear();
    st.built = false;
    return std::unexpected(stopped());
  }
  st.relayout();
  return true;
}

// Keyword and album members, read the first time a listing or count asks for them after a
// full read: the first listing of a library needs none of them. Inside the caller's read
// transaction; false when a stored value can't be mirrored (the index then reads everything
// again at its next change, and the statements answer until then).
Result<bool> ListingIndex::load_groups(Connection& conn) {
  State& st = *s_;
  if (st.groups_loaded) return true;
  auto give_up = [&]() -> Result<bool> {
    st.keywords.clear();
    st.albums.clear();
    st.keyword_index.clear();
    st.album_index.clear();
    return false;
  };
  // What an earlier read left when it was cut short (a quit, a spent budget) is not read on.
  give_up();
  auto memberships = [&](const char* sql, std::vector<State::Group>& groups,
                         std::unordered_map<model::UuidBytes, uint32_t, IdHash>& index) -> Result<bool> {
    CATALOG_TRY(s, prepare(conn, sql));
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      model::UuidBytes asset, group;
      if (!canonical_id(*s, 0, asset)) continue;  // equals no bound id text
      if (!canonical_id(*s, 1, group)) return false;
      groups[State::group_of(groups, index, group)].members.push_back(st.slot_of(asset));
    }
    for (auto& g : groups) {
      std::sort(g.members.begin(), g.members.end());
      g.members.erase(std::unique(g.members.begin(), g.members.end()), g.members.end());
    }
    return true;
  };
  {
    CATALOG_TRY(ok, memberships("SELECT asset, keyword FROM asset_keywords NOT INDEXED WHERE present = 1", st.keywords,
                                st.keyword_index));
    if (!*ok) return give_up();
  }
  {
    CATALOG_TRY(ok, memberships("SELECT asset, collection FROM collection_assets NOT INDEXED WHERE present = 1",
                                st.albums, st.album_index));
    if (!*ok) return give_up();
  }
  {
    CATALOG_TRY(s, prepare(conn, "SELECT id, trashed = 0 FROM collections"));
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      model::UuidBytes id;
      if (!canonical_id(*s, 0, id)) continue;  // joins with no membership's text
      st.albums[State::group_of(st.albums, st.album_index, id)].counted = s->int64(1) == 1;
    }
  }
  st.groups_loaded = true;
  return true;
}

namespace {

// One listing's conditions, gathered the way the statement's WHERE clause ANDs them.
struct Conditions {
  uint8_t min_rating = 0;
  std::vector<model::Flag> flags;
  std::vector<uint32_t> label_sets;         // a bit per label
  std::vector<std::vector<uint64_t>> sets;  // members of a keyword, album or search
  std::vector<std::string> searches;        // full-text queries, run after the album lookups
};

}  // namespace

Result<std::optional<query::AssetFilter>> smart_filter_of(Catalog& cat, const model::CollectionId& id) {
  auto c = cat.collection(id);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) return std::unexpected(Error::invalid("no collection " + id.to_string()));
  const query::CollectionRow& row = **c;
  if (row.kind == model::CollectionKind::smart && row.query) {
    if (row.query->collection) return std::unexpected(Error::invalid("smart collections can't reference collections"));
    return row.query;
  }
  return std::optional<query::AssetFilter>{};
}

namespace {

std::vector<uint64_t> bitmap_of(const std::vector<uint32_t>& slots, size_t n) {
  std::vector<uint64_t> bits((n + 63) / 64);
  for (uint32_t s : slots) bits[s / 64] |= uint64_t(1) << (s % 64);
  return bits;
}

bool has_bit(const std::vector<uint64_t>& bits, uint32_t s) {
  return s / 64 < bits.size() && (bits[s / 64] >> (s % 64) & 1);
}

}  // namespace

namespace {

const std::array<model::Rating, 6> kRatings = [] {
  std::array<model::Rating, 6> r;
  for (uint8_t v = 0; v < r.size(); ++v) r[v] = *model::Rating::try_from(v);
  return r;
}();

// Gives the rows at `nameless` (positions into `picked`, ascending) the name of their photo's first
// expected original, as the per-photo subquery takes it; rows of photos without one keep theirs.
template <class IdAt, class SetName, class CopyName>
Result<void> name_from_expected(Catalog& cat, const ListingIndex::State& st, std::span<const uint32_t> picked,
                                const std::vector<size_t>& nameless, IdAt&& id_at, SetName&& set_name,
                                CopyName&& copy_name) {
  if (nameless.empty()) return {};
  if (nameless.size() <= query::listing_lookup_limit.load()) {
    CATALOG_TRY(s, prepare(cat.conn, "SELECT e.name FROM expected_originals e WHERE e.asset = ?1 LIMIT 1"));
    for (size_t i : nameless) {
      s->reset();
      TRY_SQL(s->bind(1, id_at(i).to_string()));
      CATALOG_TRY(row, next(*s));
      if (*row) {
        CATALOG_TRY(name, query::col_opt_text(*s, 0));
        if (*name) set_name(i, std::move(**name));
      }
    }
    return {};
  }
  // The first row per photo in index order, as the per-photo subquery takes it.
  // A photo may stand in more than one row (the cover of two albums): its first row takes
  // the name, the others copy it.
  constexpr size_t kNoRow = SIZE_MAX;
  std::vector<size_t> row_of(st.photos.size(), kNoRow);
  std::vector<std::pair<size_t, size_t>> repeats;  // a row, and the earlier row of its photo
  for (size_t i : nameless) {
    size_t& first = row_of[picked[i]];
    if (first == kNoRow) first = i;
    else repeats.emplace_back(i, first);
  }
  CATALOG_TRY(s, prepare(cat.conn,
                         "SELECT asset, name FROM expected_originals INDEXED BY expected_originals_asset"
                         " ORDER BY asset"));
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    model::UuidBytes id;
    if (!canonical_id(*s, 0, id)) continue;
    auto slot = st.find(id);
    if (!slot || row_of[*slot] == kNoRow) continue;
    size_t i = std::exchange(row_of[*slot], kNoRow);  // later rows of the photo are not its name
    CATALOG_TRY(name, query::col_opt_text(*s, 1));
    if (*name) set_name(i, std::move(**name));
  }
  for (auto [i, first] : repeats) copy_name(i, first);
  return {};
}

// The listing rows of the photos at `slots`, in that order.
Result<std::vector<query::AssetRow>> rows_of(Catalog& cat, const ListingIndex::State& st,
                                             std::span<const uint32_t> picked) {
  using State = ListingIndex::State;
  // Each row is built on the stack and moved into reserved room (no zeroed array written once
  // and then again), while the photo and the room a few rows ahead are fetched: most of a long
  // listing's cost is memory, not work.
  std::vector<query::AssetRow> rows;
  base::reserve_prefaulted(rows, picked.size());
  std::vector<size_t> nameless;  // rows of photos without a primary file
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < picked.size(); ++i) {
    // A long listing ends early when its connection is told to stop.
    if (i % 65536 == 65535 && cat.conn.stop_asked()) return std::unexpected(stopped());
    if (i + kAhead < picked.size()) {
      const State::Photo& ahead = st.photos[picked[i + kAhead]];
      __builtin_prefetch(&ahead);
      __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + sizeof(State::Photo) - 1);
      // The row's memory too, for writing (reserved above, not yet a row).
      const char* to = reinterpret_cast<const char*>(rows.data() + i + kAhead);
      for (size_t b = 0; b < sizeof(query::AssetRow); b += 64) __builtin_prefetch(to + b, 1);
      __builtin_prefetch(to + sizeof(query::AssetRow) - 1, 1);
    }
    const State::Photo& p = st.photos[picked[i]];
    query::AssetRow r;  // not value-initialised: no zeroing of the whole row first
    r.id = model::AssetId::from_bytes(p.id);
    if (p.has_capture) r.capture_time = p.capture;
    r.rating = p.rating < kRatings.size() ? kRatings[p.rating] : *model::Rating::try_from(p.rating);
    r.flag = p.flag;
    if (p.label != kNoLabel) r.label = static_cast<model::ColorLabel>(p.label);
    if (p.has_primary) {
      if (p.blake3_hex) {
        r.blake3.emplace().resize_and_overwrite(64, [&](char* out, size_t) {
          for (int k = 0; k < 32; ++k) std::memcpy(out + 2 * k, kHexPairs[p.blake3[k]].data(), 2);
          return size_t(64);
        });
      } else {
        r.blake3.emplace(st.blake3_text_of(p));
      }
      r.name.assign(st.name_of(p));
    } else {
      nameless.push_back(i);
    }
    if (p.has_orientation) r.orientation = p.orientation;
    r.proxy_only = !p.has_original;
    if (p.develop != kNone) r.develop = st.develops[p.develop];
    if (p.stack != kNone) {
      const State::Stack& stack = st.stacks[p.stack];
      r.stack = model::StackId::from_bytes(stack.id);
      r.cover = stack.cover;
    }
    rows.push_back(std::move(r));
  }

  // Display names of photos without a primary file come from their expected originals.
  CATALOG_TRY(named, name_from_expected(
                         cat, st, picked, nameless, [&](size_t i) { return rows[i].id; },
                         [&](size_t i, std::string name) { rows[i].name = std::move(name); },
                         [&](size_t i, size_t first) { rows[i].name = rows[first].name; }));
  return rows;
}

}  // namespace

Result<std::optional<std::vector<query::AssetRow>>> ListingIndex::list(Catalog& cat, const query::AssetFilter& filter) {
  using Out = std::optional<std::vector<query::AssetRow>>;
  std::vector<uint32_t> picked;
  CATALOG_TRY(answered, pick(cat, filter, picked));
  if (!*answered) return Out{};
  CATALOG_TRY(rows, rows_of(cat, *s_, picked));
  return Out(std::move(*rows));
}

Result<bool> ListingIndex::list_into(Catalog& cat, const query::AssetFilter& filter, query::Listing& out) {
  // Rows and ids are overwritten in place, every field of them.
  out.texts.clear();
  out.develops.clear();
  out.stacks.clear();
  CATALOG_TRY(answered, pick(cat, filter, out.scratch));
  if (!*answered) return false;
  const State& st = *s_;
  const std::span<const uint32_t> picked(out.scratch);
  const size_t n = picked.size();
  out.ids.resize(n);
  out.rows.resize(n);
  out.stacks.reserve(st.stacks.size());
  for (const State::Stack& k : st.stacks) out.stacks.push_back({model::StackId::from_bytes(k.id), k.cover});
  // A long listing takes the texts and settings whole, so that its rows point where the index's
  // do and can be filled by several threads at once; a short one copies only its own.
  const bool whole = n >= listing_whole_from.load() && n * 4 >= st.photos.size();
  if (whole) {
    out.texts.assign(st.arena);
    out.develops.assign(st.develops.begin(), st.develops.end());
  }
  auto fill = [&](size_t begin, size_t end, std::vector<size_t>& nameless) {
    constexpr size_t kAhead = 8;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) {
        const State::Photo& ahead = st.photos[picked[i + kAhead]];
        __builtin_prefetch(&ahead);
        __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + sizeof(State::Photo) - 1);
      }
      const State::Photo& p = st.photos[picked[i]];
      query::ListedRow& r = out.rows[i];
      out.ids[i] = model::AssetId::from_bytes(p.id);
      r.has_capture = p.has_capture;
      r.capture = p.capture;
      r.rating = p.rating < kRatings.size() ? kRatings[p.rating] : *model::Rating::try_from(p.rating);
      r.flag = p.flag;
      r.label = p.label != kNoLabel ? std::optional(static_cast<model::ColorLabel>(p.label)) : std::nullopt;
      r.orientation = p.has_orientation ? std::optional(p.orientation) : std::nullopt;
      r.proxy_only = !p.has_original;
      r.has_blake3 = p.has_primary;
      r.blake3_hex = p.has_primary && p.blake3_hex;
      std::memcpy(r.blake3, p.blake3, sizeof r.blake3);
      r.name_len = p.has_primary ? p.name_len : 0;
      r.blake3_len = p.has_primary ? p.blake3_len : 0;
      r.text_at = whole ? p.text_at : static_cast<uint32_t>(out.texts.size());
      if (!p.has_primary) {
        r.text_at = 0;
        nameless.push_back(i);
      } else if (!whole) {
        out.texts.append(st.arena, p.text_at, p.name_len + p.blake3_len);
      }
      r.develop = query::ListedRow::kNone;
      if (p.develop != kNone) {
        if (whole) {
          r.develop = p.develop;
        } else {
          r.develop = static_cast<uint32_t>(out.develops.size());
          out.develops.push_back(st.develops[p.develop]);
        }
      }
      r.stack = p.stack == kNone ? query::ListedRow::kNone : p.stack;
    }
  };
  std::vector<size_t> nameless;
  // Most of a long listing's cost is memory: several threads fetch more of it at once.
  const size_t parts =
      whole && n >= listing_fill_apart_from.load() ? std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8) : 1;
  if (parts > 1) {
    std::vector<std::vector<size_t>> nameless_of(parts);
    std::vector<std::thread> threads;
    auto range = [&](size_t k) { return std::pair(n * k / parts, n * (k + 1) / parts); };
    for (size_t k = 1; k < parts; ++k) {
      try {
        threads.emplace_back([&, k] {
          auto [b, e] = range(k);
          fill(b, e, nameless_of[k]);
        });
      } catch (const std::system_error&) {
        auto [b, e] = range(k);
        fill(b, e, nameless_of[k]);
      }
    }
    auto [b, e] = range(0);
    fill(b, e, nameless_of[0]);
    for (auto& t : threads) t.join();
    for (auto& part : nameless_of) nameless.insert(nameless.end(), part.begin(), part.end());
  } else {
    fill(0, n, nameless);
  }
  CATALOG_TRY(named, name_from_expected(
                         cat, st, picked, nameless, [&](size_t i) { return out.ids[i]; },
                         [&](size_t i, std::string name) {
                           query::ListedRow& r = out.rows[i];
                           r.text_at = static_cast<uint32_t>(out.texts.size());
                           r.name_len = static_cast<uint32_t>(name.size());
                           out.texts.append(name);
                         },
                         [&](size_t i, size_t first) {
                           out.rows[i].text_at = out.rows[first].text_at;
                           out.rows[i].name_len = out.rows[first].name_len;
                         }));
  return true;
}

Result<bool> ListingIndex::pick(Catalog& cat, const query::AssetFilter& filter, std::vector<uint32_t>& picked) {
  State& st = *s_;
  Conditions c;
  bool unanswerable = false;
  // Loading the groups may add photos that are only members: sets are sized when made.
  auto members = [&](const std::vector<State::Group>& groups,
                     const std::unordered_map<model::UuidBytes, uint32_t, IdHash>& index,
                     const model::UuidBytes& id) -> Result<void> {
    CATALOG_TRY(loaded, load_groups(cat.conn));
    if (!*loaded) {
      unanswerable = true;
      return {};
    }
    auto it = index.find(id);
    static const std::vector<uint32_t> kEmpty;
    c.sets.push_back(bitmap_of(it == index.end() ? kEmpty : groups[it->second].members, st.photos.size()));
    return {};
  };
  // The conditions of the filter, and once more of a smart album's stored filter.
  auto gather = [&](auto& self, const query::AssetFilter& f) -> Result<void> {
    if (f.min_rating && *f.min_rating > 0) c.min_rating = std::max(c.min_rating, *f.min_rating);
    if (f.flag) c.flags.push_back(*f.flag);
    if (!f.labels.empty()) {
      uint32_t bits = 0;
      for (auto l : f.labels) bits |= uint32_t(1) << static_cast<unsigned>(l);
      c.label_sets.push_back(bits);
    }
    if (f.keyword)
      if (auto r = members(st.keywords, st.keyword_index, f.keyword->bytes()); !r) return r;
    if (f.text)
      if (auto q = query::fts_query(*f.text)) c.searches.push_back(std::move(*q));
    if (f.collection) {
      CATALOG_TRY(smart, smart_filter_of(cat, *f.collection));
      if (*smart) return self(self, **smart);
      return members(st.albums, st.album_index, f.collection->bytes());
    }
    return {};
  };
  if (auto r = gather(gather, filter); !r) return std::unexpected(std::move(r.error()));
  if (unanswerable) return false;
  const size_t n = st.photos.size();
  for (const std::string& q : c.searches) {
    CATALOG_TRY(s, prepare(cat.conn, "SELECT asset FROM assets_fts WHERE assets_fts MATCH ?1"));
    TRY_SQL(s->bind(1, q));
    std::vector<uint64_t> bits((n + 63) / 64);
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      model::UuidBytes id;
      if (!canonical_id(*s, 0, id)) continue;
      if (auto slot = st.find(id)) bits[*slot / 64] |= uint64_t(1) << (*slot % 64);
    }
    c.sets.push_back(std::move(bits));
  }

  st.sort_orders();
  const uint8_t want_trashed = filter.trashed ? 1 : 0;
  const std::vector<uint32_t>& order = filter.sort == query::Sort::import_desc ? st.by_created : st.by_capture;
  const bool backwards = filter.sort != query::Sort::capture_asc;
  picked.resize(order.size());
  size_t count = 0;
  // One tight loop per kind of condition: without flags, labels or sets (most clicks) the test
  // is two compares, written without a branch.
  auto collect = [&](auto&& passes) {
    const size_t n = order.size();
    for (size_t k = 0; k < n; ++k) {
      uint32_t slot = order[backwards ? n - 1 - k : k];
      picked[count] = slot;
      count += passes(slot);
    }
  };
  if (c.flags.empty() && c.label_sets.empty() && c.sets.empty()) {
    collect([&](uint32_t slot) {
      const State::Photo& p = st.photos[slot];
      return (p.trashed == want_trashed) & (p.rating >= c.min_rating);
    });
  } else {
    // The member bitmaps first: they stay in cache where the photos of a large library don't,
    // and an album or keyword leaves out most photos.
    collect([&](uint32_t slot) {
      for (const auto& set : c.sets)
        if (!has_bit(set, slot)) return false;
      const State::Photo& p = st.photos[slot];
      if (p.trashed != want_trashed || p.rating < c.min_rating) return false;
      for (auto f : c.flags)
        if (p.flag != f) return false;
      for (uint32_t bits : c.label_sets)
        if (p.label == kNoLabel || !(bits >> p.label & 1)) return false;
      return true;
    });
  }

  picked.resize(count);
  return true;
}

namespace {

template <class IdT>
std::vector<std::pair<IdT, int64_t>> count_groups(const ListingIndex::State& st,
                                                  const std::vector<ListingIndex::State::Group>& groups,
                                                  std::span<const model::AssetId> ids, bool albums) {
  std::vector<uint64_t> selected((st.photos.size() + 63) / 64);
  for (const auto& id : ids)
    if (auto slot = st.find(id.bytes())) selected[*slot / 64] |= uint64_t(1) << (*slot % 64);
  std::vector<std::pair<IdT, int64_t>> out;
  for (const auto& g : groups) {
    if (albums && !g.counted) continue;
    int64_t count = 0;
    for (uint32_t slot : g.members) count += has_bit(selected, slot);
    if (count > 0) out.emplace_back(IdT::from_bytes(g.id), count);
  }
  return out;
}

}  // namespace

Result<std::optional<std::vector<std::pair<model::KeywordId, int64_t>>>> ListingIndex::keyword_counts(
    Catalog& cat, std::span<const model::AssetId> ids) {
  using Out = std::optional<std::vector<std::pair<model::KeywordId, int64_t>>>;
  CATALOG_TRY(loaded, load_groups(cat.conn));
  if (!*loaded) return Out{};
  return Out(count_groups<model::KeywordId>(*s_, s_->keywords, ids, false));
}

Result<std::optional<std::vector<std::pair<model::CollectionId, int64_t>>>> ListingIndex::collection_counts(
    Catalog& cat, std::span<const model::AssetId> ids) {
  using Out = std::optional<std::vector<std::pair<model::CollectionId, int64_t>>>;
  CATALOG_TRY(loaded, load_groups(cat.conn));
  if (!*loaded) return Out{};
  return Out(count_groups<model::CollectionId>(*s_, s_->albums, ids, true));
}

Result<std::optional<std::vector<std::pair<model::UuidBytes, int64_t>>>> ListingIndex::member_totals(Catalog& cat,
                                                                                                     bool albums) {
  using Out = std::optional<std::vector<std::pair<model::UuidBytes, int64_t>>>;
  CATALOG_TRY(loaded, load_groups(cat.conn));
  const State& st = *s_;
  if (!*loaded || st.loose_ids) return Out{};
  std::vector<std::pair<model::UuidBytes, int64_t>> out;
  const auto& groups = albums ? st.albums : st.keywords;
  out.reserve(groups.size());
  for (const State::Group& g : groups) {
    int64_t count = 0;
    for (uint32_t slot : g.members) {
      const State::Photo& p = st.photos[slot];
      count += p.exists && p.untrashed;
    }
    out.emplace_back(g.id, count);
  }
  return Out(std::move(out));
}

Result<std::optional<std::vector<std::pair<model::CollectionId, query::AssetRow>>>> ListingIndex::covers(Catalog& cat) {
  using Out = std::optional<std::vector<std::pair<model::CollectionId, query::AssetRow>>>;
  CATALOG_TRY(loaded, load_groups(cat.conn));
  const State& st = *s_;
  if (!*loaded) return Out{};
  // The order of the cover statement: picks first, then rating, capture time (none last) and
  // creation stamp, each descending.
  auto before = [&](const State::Photo& a, const State::Photo& b) {
    bool ap = a.flag == model::Flag::pick, bp = b.flag == model::Flag::pick;
    if (ap != bp) return ap;
    if (a.rating != b.rating) return a.rating > b.rating;
    if (a.has_capture != b.has_capture) return a.has_capture;
    if (a.has_capture) {
      uint64_t ka = capture_key(a.capture), kb = capture_key(b.capture);
      if (ka != kb) return ka > kb;
      if (a.capture.nanos != b.capture.nanos) return a.capture.nanos > b.capture.nanos;
    }
    return a.created > b.created;
  };
  std::vector<model::CollectionId> ids;
  std::vector<uint32_t> picked;
  for (const State::Group& g : st.albums) {
    uint32_t best = kNone;
    for (uint32_t slot : g.members) {
      const State::Photo& p = st.photos[slot];
      if (!p.listable || p.trashed != 0) continue;
      if (best == kNone || before(p, st.photos[best])) best = slot;
    }
    if (best == kNone) continue;
    ids.push_back(model::CollectionId::from_bytes(g.id));
    picked.push_back(best);
  }
  CATALOG_TRY(rows, rows_of(cat, st, picked));
  std::vector<std::pair<model::CollectionId, query::AssetRow>> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], std::move((*rows)[i]));
  return Out(std::move(out));
}

bool ListingIndex::groups_in_memory() const { return s_->groups_loaded; }

std::optional<int64_t> ListingIndex::live_photos() const {
  const State& st = *s_;
  if (st.loose_ids) return std::nullopt;
  int64_t n = 0;
  for (const State::Photo& p : st.photos) n += p.exists && p.stamped && p.untrashed;
  return n;
}

}  // namespace brisolt::catalog::internal
