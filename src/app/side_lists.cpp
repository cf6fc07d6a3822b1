/*
 * Builds the sidebar's data from the catalog on a background thread and hands it over as one
 * finished Lists. A Loader owns the thread: request() wakes it, load() reads the catalog and
 * arranges albums and keywords as trees, and take() or take_for() moves the result out. Requests
 * made while a read is running lead to one further read, and counters tell which requests a result
 * answers. The trees hold row indices, so they belong to the row vectors they were built from. The
 * shared state is guarded by one mutex, apart from an atomic flag that cuts a running read short
 * at shutdown.
 */
#include "app/side_lists.h"

#include <locale.h>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "base/thread.h"

namespace brisolt::desktop::side {

namespace {

std::shared_ptr<spdlog::logger> side_lists_log() { return base::logger("brisolt_desktop::sidebar"); }

// glibc's full Unicode case table, independent of the process locale.
locale_t utf8_locale() {
  // Created once and never freed. If it cannot be made it is null, and lower() then changes ASCII
  // letters only.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Picks the length by the size of the code point: U+00E9 is below 0x800 and becomes C3 A9. The
// caller has to pass a value that UTF-8 can hold, as nothing is checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Never fails: bytes that do not form a sequence are copied unchanged, so a damaged name still
// gets a usable sort key.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // A stray continuation byte (0x80 to 0xBF) gets length 0 and is treated as malformed.
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // The length is checked against the end before the loop reads the continuation bytes.
    bool ok = n > 0 && i + n <= text.size();
    char32_t c = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    // Skips one byte rather than `n`, so a valid character right after a broken lead byte is still
    // recognised.
    if (!ok) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (loc) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    append_utf8(out, c);
    i += n;
  }
  return out;
}

// Compares bytes, which for UTF-8 is code point order and not a language's own: "Zoo" comes before
// "école", since 'z' is 0x7A and 'é' starts with 0xC3.
bool name_before(std::string_view a, std::string_view b) { return lower(a) < lower(b); }

namespace {

// Lets of() return a reference for an id without children, without adding an entry to the map.
const std::vector<std::size_t> kNone;

// Sorts indices by a key computed once per row.
template <class Key>
void sort_by(std::vector<std::size_t>& v, const std::vector<Key>& keys) {
  // `keys` is indexed by row number, not by position in `v`, so it must cover all rows. Rows with
  // equal keys stay in the order they were read.
  std::stable_sort(v.begin(), v.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
}

}  // namespace

const std::vector<std::size_t>& AlbumTree::of(const model::CollectionId& id) const {
  auto it = children.find(id);
  return it == children.end() ? kNone : it->second;
}

const std::vector<std::size_t>& KeywordTree::of(const model::KeywordId& id) const {
  auto it = children.find(id);
  return it == children.end() ? kNone : it->second;
}

// Each row lands in exactly one group. A row whose parent is absent or is the row itself becomes a
// root, so it stays visible.
AlbumTree album_tree(const std::vector<catalog::query::CollectionRow>& albums) {
  AlbumTree t;
  std::unordered_set<model::CollectionId> ids;
  // Collected beforehand because a parent may come later in the list than its child.
  for (const auto& a : albums) ids.insert(a.id);
  std::vector<std::pair<bool, std::string>> keys;
  keys.reserve(albums.size());
  for (std::size_t i = 0; i < albums.size(); ++i) {
    const auto& a = albums[i];
    // False sorts before true, so sets come first, then the other kinds, each by lower-case name.
    keys.emplace_back(a.kind != model::CollectionKind::set, lower(a.name));
    if (a.parent && *a.parent != a.id && ids.contains(*a.parent)) t.children[*a.parent].push_back(i);
    else t.roots.push_back(i);
  }
  sort_by(t.roots, keys);
  for (auto& [parent, group] : t.children) sort_by(group, keys);
  return t;
}

// Adds up the direct children alone, without going into nested folders. Missing and negative
// counts add nothing, and a photo in two of the albums counts twice.
std::uint64_t folder_count(const std::vector<catalog::query::CollectionRow>& albums, const AlbumTree& tree,
                           const model::CollectionId& folder) {
  std::uint64_t n = 0;
  for (std::size_t i : tree.of(folder)) {
    if (albums[i].count && *albums[i].count > 0) n += static_cast<std::uint64_t>(*albums[i].count);
  }
  return n;
}

// Groups rows as album_tree() does, by name alone, then adds the counts of descendants to each
// keyword reached from a root.
KeywordTree keyword_tree(const std::vector<catalog::query::KeywordRow>& keywords) {
  KeywordTree t;
  std::unordered_map<model::KeywordId, std::size_t> index;
  for (std::size_t i = 0; i < keywords.size(); ++i) index.emplace(keywords[i].id, i);
  std::vector<std::string> keys;
  keys.reserve(keywords.size());
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const auto& k = keywords[i];
    keys.push_back(lower(k.name));
    if (k.count > 0) t.any_counted = true;
    if (k.parent && *k.parent != k.id && index.contains(*k.parent)) t.children[*k.parent].push_back(i);
    else t.roots.push_back(i);
  }
  sort_by(t.roots, keys);
  for (auto& [parent, group] : t.children) sort_by(group, keys);

  // Totals bottom-up, iteratively: a deep chain must not exhaust the stack. Rows caught in a
  // cycle of parent links are never reached from the roots and keep their own counts.
  t.totals.assign(keywords.size(), 0);
  for (std::size_t i = 0; i < keywords.size(); ++i)
    t.totals[i] = keywords[i].count > 0 ? static_cast<std::uint64_t>(keywords[i].count) : 0;
  std::vector<std::size_t> order;  // parents before children
  order.reserve(keywords.size());
  // Reversed so that the first root is popped first. The order among siblings does not matter for
  // the totals, only that a parent is listed before its children.
  std::vector<std::size_t> stack(t.roots.rbegin(), t.roots.rend());
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    order.push_back(i);
    for (std::size_t c : t.of(keywords[i].id)) stack.push_back(c);
  }
  // Going backwards, a child's total is complete before its parent adds it. For a chain with own
  // counts 1, 2 and 4 the totals become 4, then 6, then 7 at the root.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    for (std::size_t c : t.of(keywords[*it].id)) t.totals[*it] += t.totals[c];
  }
  return t;
}

// No value means the findings could not be read. If only the photo list fails, the result is
// present but empty.
std::optional<Levels> read_levels(catalog::Catalog& catalog) {
  auto found = catalog.levels();
  if (!found) {
    side_lists_log()->warn("couldn't read the level findings: {}", found.error().display());
    return std::nullopt;
  }
  Levels out;
  auto assets = catalog.level_assets();
  if (!assets) {
    side_lists_log()->warn("couldn't read the photos with level findings: {}", assets.error().display());
    return out;
  }
  for (const auto& a : *assets) {
    auto it = found->find(a.key);
    if (it == found->end() || !it->second.found || it->second.dismissed) continue;
    const catalog::LevelFound& f = *it->second.found;
    out.levels[a.id] = f;
    const bool untouched = !a.develop || a.develop->angle == 0;
    // The sign of the angle does not matter: -0.6 at confidence 0.8 counts as tilted, 0.4 does
    // not. A photo already given an angle in develop keeps its finding in `levels` but is left out
    // of `tilted`.
    if (untouched && std::abs(f.angle) >= 0.5f && f.confidence >= 0.7f) out.tilted.insert(a.id);
  }
  return out;
}

// Most reads stand alone: one that fails is logged and leaves its part empty while the others go
// on. After a stop the result may be partial, with no trees, and the Loader discards it.
Lists load(catalog::Catalog& catalog, const std::atomic<bool>* stop) {
  Lists l;
  auto stopped = [&] { return stop && stop->load(); };
  l.levels = read_levels(catalog);
  // Silent once stopped, because statements cut short are then expected to fail.
  auto note = [&](std::string_view what, const auto& error) {
    if (!stopped()) side_lists_log()->warn("couldn't read the {}: {}", what, error.display());
  };
  if (auto k = catalog.keywords()) l.keywords = std::move(*k);
  else note("keywords", k.error());
  if (auto c = catalog.collections()) l.albums = std::move(*c);
  else note("albums", c.error());
  if (auto c = catalog.collection_covers()) l.album_covers = std::move(*c);
  else note("album covers", c.error());
  if (stopped()) return l;
  if (auto n = catalog.photo_count()) l.stats.assets = *n;
  else note("photo count", n.error());
  catalog::query::AssetFilter picks;
  picks.flag = model::Flag::pick;
  if (auto p = catalog.list_assets(picks)) l.picks = p->size();
  else note("picks", p.error());
  // A failure here is not logged; like a count of zero, it leaves the value unset.
  if (auto e = catalog.expected_count(); e && *e > 0) l.expected_originals = static_cast<std::uint64_t>(*e);
  if (auto s = catalog.stacks()) {
    for (const auto& row : *s) l.stacks[row.id] = row.kind;
  } else {
    note("stacks", s.error());
  }
  // Built after both lists are in place. The trees store positions in them, so the rows must not
  // be reordered or removed afterwards.
  l.album_tree = album_tree(l.albums);
  l.keyword_tree = keyword_tree(l.keywords);
  return l;
}

// Shared by the Loader and its thread. `mu` guards the plain fields that both sides use; `cut` is
// atomic because it is read during a query, when the lock is not held.
struct Loader::State {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  bool stop = false;
  std::uint64_t asked = 0;       // requests so far
  std::uint64_t done_for = 0;    // the requests `done` answers: those made before its read began
  std::atomic<bool> cut{false};  // set with `stop`: the connection's statements end early
  std::optional<Lists> done;
  std::thread thread;
};

// If the thread cannot be started the Loader still exists: requests are counted, but take() never
// has anything to give.
Loader::Loader(import::LibraryPaths paths, jobs::Repaint repaint) : state_(std::make_shared<State>()) {
  try {
    state_->thread = std::thread([s = state_, paths = std::move(paths), repaint = std::move(repaint)] {
      base::set_thread_name("sidebar-lists");
      // Opened by the thread on the first request and kept for the following ones.
      std::optional<catalog::Catalog> catalog;
      while (true) {
        std::uint64_t answers = 0;
        {
          std::unique_lock lock(s->mu);
          // The condition also catches a request made before the wait began. Stopping is checked
          // first, so a request still open at shutdown is dropped.
          s->cv.wait(lock, [&] { return s->wanted || s->stop; });
          if (s->stop) return;
          // Cleared before the read, so a request arriving during it sets the flag again and
          // causes another round. If three requests were made, `answers` is 3; a fourth during the
          // read is left for the next result.
          s->wanted = false;
          answers = s->asked;
        }
        if (!catalog) {
          auto opened = paths.open();
          if (!opened) {
            // The sidebar keeps what it shows; the next request tries again.
            side_lists_log()->warn("couldn't open the catalog for the sidebar: {}", opened.error().display());
            // `wanted` is already cleared, so the thread sleeps until the next request instead of
            // trying again in a loop.
            continue;
          }
          catalog.emplace(std::move(opened->first));
          catalog->conn.stop_when(&s->cut);
        }
        Lists l = load(*catalog, &s->cut);
        // A read cut short looks like one with failures, so its lists are not published.
        if (s->cut.load()) return;
        {
          std::lock_guard lock(s->mu);
          // Replaces a result nobody has taken yet; the newer one answers at least as many
          // requests.
          s->done = std::move(l);
          s->done_for = answers;
        }
        s->cv.notify_all();
        // Called without the lock, so a repaint that leads to take() does not block on this
        // thread.
        if (repaint) repaint();
      }
    });
  } catch (const std::system_error& e) {
    side_lists_log()->error("couldn't start the sidebar-lists thread: {}", e.what());
  }
}

// The flags are set under the lock so that the thread cannot miss them between testing its
// condition and going to sleep. The lock is released before the join, since the thread needs it to
// see `stop` and finish.
Loader::~Loader() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cut = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

// Returns at once. `asked_` remembers the number of this request, to be compared with what take()
// later reports as answered.
void Loader::request() {
  {
    std::lock_guard lock(state_->mu);
    state_->wanted = true;
    asked_ = ++state_->asked;
  }
  state_->cv.notify_all();
}

std::optional<Lists> Loader::take() {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  std::optional<Lists> out = std::move(state_->done);
  // Moving from an optional leaves it holding a value, so without the reset the next call would
  // hand out an emptied Lists.
  state_->done.reset();
  // A read that began before the newest request leaves that request still to answer.
  taken_ = state_->done_for;
  return out;
}

// As take(), but blocks the caller until a result is there or the time is up. The wait releases
// the lock, so the thread can publish meanwhile.
std::optional<Lists> Loader::take_for(double seconds) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done.has_value(); });
  if (!state_->done) return std::nullopt;
  std::optional<Lists> out = std::move(state_->done);
  state_->done.reset();
  // A read that began before the newest request leaves that request still to answer.
  taken_ = state_->done_for;
  return out;
}

}  // namespace brisolt::desktop::side
