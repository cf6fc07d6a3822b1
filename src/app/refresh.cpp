// The one place where the listing, the sidebar's lists and counts and the focused photo's detail
// are re-read, as the flags ask.
#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <type_traits>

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
    hand_on_focus(old_focus, had_focus);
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
      // Which rows are selected changes only with the selection and the listing: an edit taken
      // in place reads the same rows again, without a lookup per listed photo.
      const std::tuple rows_at{selection.generation(), listing_generation_, rows.size()};
      if (!selected_at_ || selected_at_->first != rows_at) {
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (selection.contains(rows[i].id)) at.push_back(i);
        }
        selected_at_.emplace(rows_at, std::move(at));
      }
      std::vector<const catalog::query::AssetRow*> picked;
      picked.reserve(selected_at_->second.size());
      for (std::size_t i : selected_at_->second) picked.push_back(&rows[i]);
      MultiSummary m = summarise(picked);
      m.count = picked.size();
      // The keyword and album counts change only with the selection, the listing or an edit of
      // memberships: a rating given to many selected photos does not count them again.
      const std::tuple at{selection.generation(), listing_generation_, group_edits_};
      if (group_counts_ && group_counts_->first == at) {
        m.keywords = group_counts_->second.keywords;
        m.albums = group_counts_->second.albums;
      } else {
        std::vector<model::AssetId> chosen;
        chosen.reserve(picked.size());
        for (const auto* r : picked) chosen.push_back(r->id);
        if (auto k = catalog.keyword_counts(chosen)) {
          for (const auto& [id, n] : *k) m.keywords.emplace_back(id, static_cast<std::uint64_t>(n));
        }
        if (auto c = catalog.collection_counts(chosen)) {
          for (const auto& [id, n] : *c) m.albums.emplace_back(id, static_cast<std::uint64_t>(n));
        }
        group_counts_.emplace(at, m);
      }
      multi = std::move(m);
    }
  }
}

namespace {

// Whether a listed row still passes the filter's conditions on the fields an edit sets (the
// trash state is judged by the caller).
bool passes(const catalog::query::AssetRow& r, const catalog::query::AssetFilter& f) {
  if (f.min_rating && *f.min_rating > 0 && r.rating.value() < *f.min_rating) return false;
  if (f.flag && r.flag != *f.flag) return false;
  if (!f.labels.empty() && (!r.label || std::find(f.labels.begin(), f.labels.end(), *r.label) == f.labels.end()))
    return false;
  return true;
}

// The settings a listing reads back after the catalog stored `d`: none for neutral settings, else
// the clamped ones as their stored text reads. None at all when that text does not read back.
std::optional<std::optional<model::Develop>> listed_develop(const model::Develop& d) {
  if (d.is_identity()) return std::optional<model::Develop>{};
  auto back = model::parse_develop(model::to_json(d.clamped()));
  if (!back) return std::nullopt;
  return std::optional<model::Develop>(*back);
}

}  // namespace

std::optional<App::ListingPatch> App::plan_patch(std::span<const model::OpBody> batch) const {
  const catalog::query::AssetFilter f = filter();
  // A smart album's stored filter is not at hand here, nor what a search matches.
  bool smart = false;
  if (f.collection) {
    auto it = std::find_if(albums.begin(), albums.end(), [&](const auto& c) { return c.id == *f.collection; });
    smart = it == albums.end() || it->kind == model::CollectionKind::smart;
  }
  const bool searching = f.text.has_value();
  // Positions by id: a scan per edit for a few, one map for many.
  std::unordered_map<model::AssetId, std::size_t> at;
  if (batch.size() > 16) {
    at.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  }
  auto position = [&](const model::AssetId& id) -> std::optional<std::size_t> {
    if (batch.size() <= 16) return index_of(ids, id);
    auto it = at.find(id);
    return it == at.end() ? std::nullopt : std::optional(it->second);
  };
  ListingPatch patch;
  std::unordered_map<std::size_t, catalog::query::AssetRow> edited;  // position: the row as patched
  std::unordered_map<std::size_t, bool> trashed;                     // position: the trash state set
  std::vector<std::size_t> left;
  const model::Develop* last_develop = nullptr;         // the settings `listed` was made for
  std::optional<std::optional<model::Develop>> listed;  // as the listing reads them back
  for (const model::OpBody& body : batch) {
    if (const auto* set = std::get_if<model::AssetSet>(&body)) {
      const auto field = model::field_of(set->value);
      switch (field) {
        case model::AssetField::rating:
        case model::AssetField::flag:
        case model::AssetField::label:
        case model::AssetField::trashed:
          if (smart) return std::nullopt;
          break;
        case model::AssetField::develop: {
          // Pasted settings are the same for every photo: read back once.
          const model::Develop& d = std::get<model::DevelopValue>(set->value).value;
          if (!(last_develop && std::memcmp(last_develop, &d, sizeof d) == 0)) {
            listed = listed_develop(d);
            if (!listed) return std::nullopt;
            last_develop = &d;
          }
          break;
        }
        case model::AssetField::title:
        case model::AssetField::caption:
          if (searching || smart) return std::nullopt;
          continue;  // not a field of the row
        case model::AssetField::stack: return std::nullopt;
      }
      const auto i = position(set->asset);
      if (!i) return std::nullopt;
      auto [row, fresh] = edited.try_emplace(*i);
      if (fresh) row->second = rows[*i];
      catalog::query::AssetRow& r = row->second;
      switch (field) {
        case model::AssetField::rating: r.rating = std::get<model::RatingValue>(set->value).value; break;
        case model::AssetField::flag: r.flag = std::get<model::FlagValue>(set->value).value; break;
        case model::AssetField::label: r.label = std::get<model::LabelValue>(set->value).value; break;
        case model::AssetField::trashed: trashed[*i] = std::get<model::TrashedValue>(set->value).value; break;
        case model::AssetField::develop:
          r.develop = *listed;
          patch.develops.emplace_back(*i, *listed);
          continue;
        case model::AssetField::title:
        case model::AssetField::caption:
        case model::AssetField::stack: break;
      }
      patch.sets.emplace_back(*i, set->value);
    } else if (const auto* tag = std::get_if<model::Tag>(&body)) {
      if (searching || smart) return std::nullopt;
      const auto i = position(tag->asset);
      if (!i) return std::nullopt;
      if (f.keyword == tag->keyword && !tag->present) left.push_back(*i);
    } else if (const auto* member = std::get_if<model::Membership>(&body)) {
      if (smart) return std::nullopt;
      const auto i = position(member->asset);
      if (!i) return std::nullopt;
      if (f.collection == member->collection && !member->present) left.push_back(*i);
    } else {
      switch (model::kind_of(body)) {
        case model::OpKind::keyword_create:
        case model::OpKind::collection_create:
        case model::OpKind::collection_rename:
        case model::OpKind::collection_trash: break;  // lists no photo otherwise
        case model::OpKind::keyword_rename:
          if (searching) return std::nullopt;
          break;
        case model::OpKind::asset_create:
        case model::OpKind::file_add:
        case model::OpKind::stack_create:
        case model::OpKind::stack_cover:
        case model::OpKind::asset_set:
        case model::OpKind::tag:
        case model::OpKind::membership: return std::nullopt;
      }
    }
  }
  for (const auto& [i, r] : edited) {
    const auto t = trashed.find(i);
    if (!passes(r, f) || (t != trashed.end() && t->second != f.trashed)) left.push_back(i);
  }
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  // A stacked photo that leaves may hand its stack's place to a member the fold hides.
  for (std::size_t i : left) {
    if (rows[i].stack) return std::nullopt;
  }
  patch.leaving = std::move(left);
  return patch;
}

void App::apply_patch(ListingPatch patch) {
  for (auto& [i, value] : patch.sets) {
    catalog::query::AssetRow& r = rows[i];
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, model::RatingValue>) r.rating = v.value;
          else if constexpr (std::is_same_v<V, model::FlagValue>) r.flag = v.value;
          else if constexpr (std::is_same_v<V, model::LabelValue>) r.label = v.value;
        },
        value);
  }
  for (auto& [i, develop] : patch.develops) rows[i].develop = std::move(develop);
  if (patch.leaving.empty()) return;
  std::vector<model::AssetId> gone;
  gone.reserve(patch.leaving.size());
  std::size_t kept = 0, next = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (next < patch.leaving.size() && patch.leaving[next] == i) {
      ++next;
      gone.push_back(ids[i]);
      continue;
    }
    if (kept != i) {
      rows[kept] = std::move(rows[i]);
      ids[kept] = ids[i];
    }
    ++kept;
  }
  rows.resize(kept);
  ids.resize(kept);
  for (const auto& id : gone) duplicate_group.erase(id);
  ++listing_generation_;

  const std::optional<std::size_t> old_focus = focus;
  const bool had_focus = selection.focus.has_value();
  selection.forget(gone);
  hand_on_focus(old_focus, had_focus);
}

void App::hand_on_focus(std::optional<std::size_t> old_focus, bool had_focus) {
  if (had_focus && !selection.focus && !ids.empty()) {
    // The focused photo left the listing: the photo now at its place takes over.
    const std::size_t i = std::min(old_focus.value_or(0), ids.size() - 1);
    selection.add(ids[i]);
    selection.focus = ids[i];
    if (!selection.anchor) selection.anchor = ids[i];
  }
  sync_focus();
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
