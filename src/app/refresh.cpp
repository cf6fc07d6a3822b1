// The one place where the listing, the sidebar's lists and counts and the focused photo's detail
// are re-read, as the flags ask.
#include "app/app.h"

#include <chrono>

#include "base/log.h"

namespace brisolt::desktop {

namespace {

bool same_scope(const std::optional<Scope>& listed, const Scope& scope) { return listed && *listed == scope; }

}  // namespace

void App::refresh() {
  // 1. Lists due at most every 2 seconds; the first frame shows the grid before them.
  bool lists_due = false;
  if (lists_stale) {
    const auto t = host_.steady.now();
    if (frames == 0) {
      // The Tilted scope needs the findings for its very first listing.
      if (std::holds_alternative<scope::Tilted>(scope)) load_levels();
    } else if (!last_refresh || t - *last_refresh >= std::chrono::seconds(2)) {
      // Off the frame loop the findings come with the lists.
      if (host_.lists_on_frame) load_levels();
      lists_due = true;
    } else if (host_.repaint_after) {
      host_.repaint_after(2.0);
    }
  }

  // 2. The listing.
  if (needs_refresh) {
    needs_refresh = false;
    if (!same_scope(listed_scope, scope)) {
      listed_scope = scope;
      scroll_to_top = true;
      level_undo.clear();
    }
    if (auto listed = list_assets()) {
      if (std::holds_alternative<scope::Duplicates>(scope)) {
        stack_counts.clear();
        duplicate_group.clear();
        stacked_hidden = 0;
        rows = duplicate_rows(*listed, duplicates, duplicate_group);
      } else if (std::holds_alternative<scope::Tilted>(scope)) {
        stack_counts.clear();
        duplicate_group.clear();
        stacked_hidden = 0;
        rows = tilted_rows(std::move(*listed), tilted, levels, level_undo);
      } else {
        stack_counts = count_stacks(*listed);
        stacked_hidden = all_stacks_open ? 0 : count_hidden(stack_counts, open_stacks);
        rows = collapse_stacks(std::move(*listed), stack_counts, open_stacks, all_stacks_open);
      }
    } else {
      flash_failure("Query failed: {}", listed.error().display());
    }
    ids.clear();
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    ++listing_generation_;

    const std::optional<std::size_t> old_focus = focus;
    const bool had_focus = selection.focus.has_value();
    selection.retain(ids);
    if (had_focus && !selection.focus && !ids.empty()) {
      // The focused photo left the listing: the photo now at its place takes over.
      const std::size_t i = std::min(old_focus.value_or(0), ids.size() - 1);
      selection.add(ids[i]);
      selection.focus = ids[i];
      if (!selection.anchor) selection.anchor = ids[i];
    }
    sync_focus();
    // Until the sidebar's own read arrives, its photo count comes from this connection's
    // listing index, which already knows it.
    if (!lists_read) {
      if (auto n = catalog.photo_count()) stats.assets = *n;
      // Likewise its albums and keywords, when the saved index brought their members along:
      // the sidebar's first frame then lists them with their counts instead of nothing.
      if (albums.empty() && keywords.empty() && catalog.groups_at_hand()) {
        if (auto c = catalog.collections()) {
          albums = std::move(*c);
          album_tree = side::album_tree(albums);
        }
        if (auto k = catalog.keywords()) {
          keywords = std::move(*k);
          keyword_tree = side::keyword_tree(keywords);
        }
      }
    }

    if (restore) {
      const auto [id, restore_view] = *restore;
      restore.reset();
      if (auto i = index_of(ids, id)) {
        selection.click(ids, *i, false, false);
        sync_focus();
        scroll_to_focus = true;
        // The grid and loupe transition and the develop session follow the view.
        if (restore_view != View::Grid && focus) view = restore_view;
      }
    }
  }

  // 3. The sidebar's lists and counts: read on their own thread, taken when they arrive.
  if (lists_due) {
    lists_stale = false;
    last_refresh = host_.steady.now();
    if (host_.lists_on_frame) {
      side::Lists l = side::load(catalog);
      l.levels.reset();  // read above, before the listing
      apply_lists(std::move(l));
    } else {
      if (!side_loader) side_loader = std::make_unique<side::Loader>(paths, host_.repaint);
      side_loader->request();
    }
  }
  if (side_loader) {
    if (auto lists = side_loader->take()) apply_lists(std::move(*lists));
  }

  // 4. The detail and what a multi-selection shares.
  if (detail_stale) {
    detail_stale = false;
    detail.reset();
    if (selection.focus) {
      if (auto d = catalog.asset(*selection.focus); d && *d) detail = std::move(**d);
    }
    multi.reset();
    if (selection.selected().size() >= 2) {
      const auto picked = selected_rows(rows, selection.selected());
      MultiSummary m = summarise(picked);
      std::vector<model::AssetId> chosen;
      chosen.reserve(picked.size());
      for (const auto* r : picked) chosen.push_back(r->id);
      m.count = chosen.size();
      if (auto k = catalog.keyword_counts(chosen)) {
        for (const auto& [id, n] : *k) m.keywords.emplace_back(id, static_cast<std::uint64_t>(n));
      }
      if (auto c = catalog.collection_counts(chosen)) {
        for (const auto& [id, n] : *c) m.albums.emplace_back(id, static_cast<std::uint64_t>(n));
      }
      multi = std::move(m);
    }
  }
}

void App::apply_lists(side::Lists l) {
  lists_read = true;
  keywords = std::move(l.keywords);
  albums = std::move(l.albums);
  album_covers = std::move(l.album_covers);
  stats = l.stats;
  stats_extra = l.picks;
  expected_originals = l.expected_originals;
  stacks = std::move(l.stacks);
  album_tree = std::move(l.album_tree);
  keyword_tree = std::move(l.keyword_tree);
  if (l.levels) {
    // The Tilted listing is made from the findings: list it again with the new ones.
    if (std::holds_alternative<scope::Tilted>(scope) && l.levels->tilted != tilted) needs_refresh = true;
    levels = std::move(l.levels->levels);
    set_tilted(std::move(l.levels->tilted));
  }
}

}  // namespace brisolt::desktop
