#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "app/commands.h"
#include "app/folders.h"
#include "app/key_handler.h"
#include "app/menu.h"
#include "app/screenshot.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "lightroom/lrcat.h"
#include "runners/updater.h"
#include "sync/snapshot.h"
#include "sync/store.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> app_log() { return base::logger("brisolt_desktop::app"); }

std::string_view glass_name(Glass g) {
  switch (g) {
    case Glass::Vibrancy: return "vibrancy";
    case Glass::Liquid: return "liquid";
    case Glass::Solid: return "solid";
  }
  return "liquid";
}

Glass read_glass(const std::optional<std::string>& text) {
  if (text == "solid") return Glass::Solid;
  if (text == "vibrancy") return Glass::Vibrancy;
  return Glass::Liquid;
}

// The stored thumbnail size, kept within what the grid's arithmetic can take.
float read_thumb_size(const std::optional<std::string>& text) {
  constexpr float kDefault = 180, kMin = 110, kMax = 380;
  if (!text) return kDefault;
  auto v = json::parse(*text);
  if (!v || !v->is_number()) return kDefault;
  auto f = json::read_f32(*v);
  if (!f || !std::isfinite(*f)) return kDefault;
  return std::clamp(*f, kMin, kMax);
}

// A stored pane width, within the widest range any window allows it; none when absent or unreadable.
std::optional<float> read_pane_width(const std::optional<std::string>& text, float lo, float hi) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_number()) return std::nullopt;
  auto f = json::read_f32(*v);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return std::clamp(*f, lo, hi);
}

// The shortest text that reads back as the same 32-bit float ("180", not "180.0").
std::string thumb_size_text(float v) {
  std::string s = json::f32_text(v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// A saved place that still names something the library has; none otherwise.
std::optional<Place> checked_place(catalog::Catalog& catalog, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto place = parse_place(*text);
  if (!place) {
    app_log()->info("saved place dropped: {}", place.error());
    return std::nullopt;
  }
  if (const auto* c = std::get_if<scope::Collection>(&place->scope)) {
    auto albums = catalog.collections();
    if (!albums || std::none_of(albums->begin(), albums->end(), [&](const auto& a) { return a.id == c->id; }))
      return std::nullopt;
  }
  if (const auto* k = std::get_if<scope::Keyword>(&place->scope)) {
    auto keywords = catalog.keywords();
    if (!keywords || std::none_of(keywords->begin(), keywords->end(), [&](const auto& w) { return w.id == k->id; }))
      return std::nullopt;
  }
  return std::move(*place);
}

}  // namespace

struct App::RepaintLine {
  std::mutex mutex;
  jobs::Repaint target;
};

App::App(Host host, catalog::Catalog catalog_, import::LibraryPaths paths_)
    : catalog(std::move(catalog_)), paths(std::move(paths_)), host_(std::move(host)) {
  if (host_.repaint) {
    repaint_line_ = std::make_shared<RepaintLine>();
    repaint_line_->target = std::move(host_.repaint);
    host_.repaint = [line = repaint_line_] {
      const std::lock_guard lock(line->mutex);
      if (line->target) line->target();
    };
  }
}

App::~App() {
  upkeep_stop_.request_stop();
  stop_passes();
  if (repaint_line_) {
    const std::lock_guard lock(repaint_line_->mutex);
    repaint_line_->target = nullptr;
  }
}

void App::stop_passes() {
  upkeep_stop_.request_stop();
  // The import reads its flag between batches; the process joins its thread before it ends.
  if (import_job && import_job->cancel) import_job->cancel->store(true);
  // Nobody reads the similar pass's result any more: it ends early rather than run on.
  if (similar_job && similar_job->cancel) similar_job->cancel->store(true);
}

namespace {

// Rows this connection has changed since it opened (SQLite's total_changes()); none when unread.
std::optional<std::int64_t> own_changes(catalog::Catalog& cat) {
  auto s = cat.conn.prepare("SELECT total_changes()");
  if (!s) return std::nullopt;
  auto row = s->step();
  if (!row || !*row) return std::nullopt;
  return s->int64(0);
}

// About the cells of a large window's first screen of the grid.
constexpr std::size_t kThumbnailsAhead = 48;

int64_t wall_millis() {
  const base::WallTime t = base::wall_now();
  return t.seconds * 1000 + static_cast<int64_t>(t.nanos / 1'000'000);
}

// Snapshot folders of transfers killed before they ended (their own sweep runs only when the next
// transfer starts, which may be never).
void sweep_leftovers() {
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return;
  if (const std::size_t swept = brisolt::sync::sweep_snapshot_folders(temp); swept != 0)
    app_log()->info("removed {} snapshot folders of transfers that never ended", swept);
}

// Notes that a window has the library open; true when the catalog check is due. A catalog whose
// upkeep cannot be read is checked.
bool note_start(catalog::Catalog& cat) {
  auto upkeep = cat.media_ledger(kUpkeepKind);
  if (!upkeep) app_log()->warn("couldn't read the catalog's upkeep: {}", upkeep.error().display());
  const bool due = !upkeep || catalog_check_due(*upkeep, wall_millis());
  const std::string keys[] = {"window"};
  if (auto r = cat.media_mark(kUpkeepKind, keys, "open"); !r)
    app_log()->warn("couldn't note the start: {}", r.error().display());
  return due;
}

bool note_start(const fs::path& path) {
  auto cat = catalog::Catalog::open(path);
  if (!cat) {
    app_log()->warn("couldn't read the catalog's upkeep: {}", cat.error().display());
    return true;
  }
  return note_start(*cat);
}

void note_sound(const fs::path& path) {
  auto cat = catalog::Catalog::open(path);
  const std::string keys[] = {"catalog-check"};
  catalog::Result<void> r = cat ? cat->media_mark(kUpkeepKind, keys, "sound") : std::unexpected(cat.error());
  if (!r) app_log()->warn("couldn't note the catalog check: {}", r.error().display());
}

}  // namespace

std::expected<Opened, std::string> open_ahead(const import::LibraryPaths& paths,
                                              const std::optional<std::string>& saved_place,
                                              const std::function<void(const std::atomic<bool>&)>& before_listing) {
  auto opened = paths.open({.checkpoint_in_background = true});
  if (!opened) return std::unexpected(opened.error().display());
  Opened out{std::move(opened->first), std::nullopt, std::nullopt};
  catalog::Catalog& cat = out.catalog;
  // The start's writes come before the listing, which a later write would make stale.
  out.check_due = note_start(cat);
  previews::cleanup_stand_in_large_previews(cat, imaging::PreviewCache(paths.previews));
  // A large library without its saved listing index reads every photo here: a quit meanwhile
  // ends the reading at its next step instead of waiting for it.
  std::atomic<bool> quitting{false};
  const std::stop_callback on_quit(base::process_threads().stop_token(), [&quitting] { quitting = true; });
  cat.conn.stop_when(&quitting);
  if (before_listing) before_listing(quitting);
  const auto place = checked_place(cat, saved_place);
  FirstListing first;
  first.filter = place ? listing_filter(place->scope, place->filters) : listing_filter(scope::All{}, Filters{});
  auto version = cat.data_version();
  auto rows = cat.list_assets(first.filter);
  const auto changes = own_changes(cat);
  cat.conn.stop_when(nullptr);
  if (quitting) {
    // A quit, not a crash: the next start owes the library no check for it.
    const std::string keys[] = {"window"};
    if (auto r = cat.media_mark(kUpkeepKind, keys, "closed"); !r)
      app_log()->warn("couldn't note the clean exit: {}", r.error().display());
    return std::unexpected(std::string("the window closed while the library was opening"));
  }
  // A failure is the App's to report, at its own first listing.
  if (version && rows && changes) {
    first.data_version = *version;
    first.total_changes = *changes;
    first.rows = std::move(*rows);
    out.first = std::move(first);
  }
  return out;
}

std::expected<std::unique_ptr<App>, std::string> App::create(Host host, import::LibraryPaths paths,
                                                             std::optional<Opened> opened) {
  if (host.hooks.install_theme) host.hooks.install_theme();
  if (host.hooks.install_menu) host.hooks.install_menu();
  if (host.hooks.start_updater) host.hooks.start_updater();

  if (!opened) {
    auto made = paths.open({.checkpoint_in_background = true});
    if (!made) return std::unexpected(made.error().display());
    opened.emplace(Opened{std::move(made->first), std::nullopt, std::nullopt});
  }
  std::unique_ptr<App> app(new App(std::move(host), std::move(opened->catalog), std::move(paths)));
  App& a = *app;
  a.first_listing_ = std::move(opened->first);
  const std::optional<bool> noted = opened->check_due;

  if (auto stored = a.catalog.media_ledger("stored")) {
    for (const auto& [key, entry] : *stored) {
      if (entry.state != "on") continue;
      if (auto id = model::CollectionId::from_str(key)) a.stored_albums.insert(*id);
    }
  } else {
    app_log()->warn("couldn't read the kept albums: {}", stored.error().display());
  }

  // Large previews once made from proxies of photos whose originals are now here, then the
  // preview loader.
  if (!noted) previews::cleanup_stand_in_large_previews(a.catalog, imaging::PreviewCache(a.paths.previews));
  a.previews = std::make_unique<previews::Previews>(a.paths.previews, previews::worker_count(a.host_.parallelism),
                                                    a.host_.gpu, a.host_.repaint, a.host_.preview_options);

  // Saved settings.
  const SettingsStore* store = a.host_.store;
  auto setting = [store](std::string_view key) -> std::optional<std::string> {
    return store ? store->get(key) : std::nullopt;
  };
  const auto optimize = setting("optimize_storage");
  media::KEEP_UNDECIDED.store(!optimize);
  a.keep_decided = optimize.has_value();
  a.optimize_storage->store(optimize != "false");
  if (auto place = checked_place(a.catalog, setting("place"))) {
    a.scope = place->scope;
    a.filters = place->filters;
    if (place->focus) a.restore = std::pair(*place->focus, place->view);
  }
  a.onboarded = setting("onboarded") == "true";
  a.thumb_size = read_thumb_size(setting("thumb_size"));
  if (auto w = read_pane_width(setting("sidebar_width"), 210, 380)) a.sidebar_width = *w;
  if (auto w = read_pane_width(setting("info_width"), 270, 420)) a.info_width = *w;
  if (auto w = read_pane_width(setting("develop_width"), 260, 420)) a.develop_width = *w;
  a.share_from_name = setting("share_from_name").value_or("");
  if (auto dest = setting("copy_dest"); dest && !dest->empty()) a.copy_dest = fs::path(*dest);
  for (auto [key, kept] : {std::pair{"export_folder", &a.export_folder}, std::pair{"import_folder", &a.import_folder}})
    if (auto folder = setting(key); folder && fs::path(*folder).is_absolute()) *kept = fs::path(*folder);
  a.glass = read_glass(setting("glass"));
  if (store && (store->unreadable() || store->refused())) {
    a.flash(unreadable_settings_notice(store->file(), store->refused()));
    a.toast_left = kUnreadableNoticeSeconds;
  }

  // The "keychain" thread: the stored credentials, read off the interface thread because the
  // secret store may block.
  auto [tx, rx] = base::channel<brisolt::sync::Store::Loaded>();
  a.keychain_rx.emplace(std::move(rx));
  auto asked = base::process_threads().spawn(
      "keychain", [store = brisolt::sync::Store::for_catalog(a.paths.catalog, a.catalog.library), tx = std::move(tx),
                   repaint = a.host_.repaint]() {
        if (!tx.send(store.load_record())) {
          // The window closed before the answer: nobody is waiting for it.
        }
        if (repaint) repaint();
      });
  if (!asked) return std::unexpected(std::string("spawn keychain thread"));

  // The "catalog-check" thread: the start's upkeep. Leftovers of killed runs go; then, when one is
  // due, the whole check of the catalog file (a damaged file can open and list while its indexes
  // and rows disagree). It reads the whole file, so it runs at idle priority, pauses while the user
  // interacts, and ends at its next step once the window closes or the process stops.
  auto [check_tx, check_rx] = base::channel<std::vector<std::string>>();
  a.catalog_check_rx.emplace(std::move(check_rx));
  auto checking = base::process_threads().spawn(
      "catalog-check",
      [path = a.paths.catalog, tx = std::move(check_tx), repaint = a.host_.repaint, interaction = a.host_.interaction,
       check = a.host_.check_catalog, closed = a.upkeep_stop_.get_token(), noted]() mutable {
        std::stop_source stop;
        const std::stop_callback on_quit(base::process_threads().stop_token(), [&stop] { stop.request_stop(); });
        const std::stop_callback on_close(closed, [&stop] { stop.request_stop(); });
        // The sending end goes with this closure, before the repaint below.
        [&, tx = std::move(tx)] {
          sweep_leftovers();
          if (!(noted ? *noted : note_start(path))) return;
          base::run_at_idle_priority();
          const auto go_on = [&] { return interaction->wait_quiet(stop.get_token()); };
          if (!go_on()) return;
          auto outcome = check(path, go_on);
          if (stop.stop_requested()) return;
          std::vector<std::string> found = catalog_finding(outcome);
          // Only a sound file waits a week: a damaged one is checked, and told, at every start.
          if (outcome && found.empty()) note_sound(path);
          if (!tx.send(std::move(found))) {
            // The window closed before the answer.
          }
        }();
        // The frame loop also learns of an end without an answer (no check was due).
        if (repaint) repaint();
      });
  if (!checking) return std::unexpected(std::string("spawn catalog-check thread"));

  // The first cells' thumbnails, asked for now: they load while the window makes its first frame,
  // which then shows them instead of empty cells.
  if (a.first_listing_ && !a.restore) {
    const auto& first = a.first_listing_->rows;
    for (std::size_t i = 0; i < std::min(first.size(), kThumbnailsAhead); ++i) {
      const auto& row = first[i];
      if (auto key = row.cache_key())
        a.previews->get(*key, previews::PreviewSize::Thumb, [&a, &row] { return a.source_for(row); });
    }
  }

  a.focus_since = a.host_.steady.now();
  if (a.host_.hooks.start_screenshot_mode) a.host_.hooks.start_screenshot_mode(a);
  if (a.host_.hooks.start_develop_worker) a.host_.hooks.start_develop_worker(a);
  return app;
}

bool catalog_check_due(const std::unordered_map<std::string, catalog::LedgerEntry>& upkeep, std::int64_t now_ms) {
  if (auto window = upkeep.find("window"); window != upkeep.end() && window->second.state == "open") return true;
  const auto checked = upkeep.find("catalog-check");
  if (checked == upkeep.end() || checked->second.state != "sound") return true;
  // A clock set back is no reason to wait longer.
  return now_ms < checked->second.at || now_ms - checked->second.at >= kCatalogCheckEveryMs;
}

std::vector<std::string> catalog_finding(const catalog::Result<std::vector<std::string>>& outcome) {
  if (outcome) return *outcome;
  const catalog::Error& e = outcome.error();
  if (e.damaged_file()) return {e.display()};
  app_log()->warn("couldn't check the catalog: {}", e.display());
  return {};
}

void App::note_clean_exit() {
  const std::string keys[] = {"window"};
  if (auto r = catalog.media_mark(kUpkeepKind, keys, "closed"); !r)
    app_log()->warn("couldn't note the clean exit: {}", r.error().display());
}

std::string unreadable_sign_in_notice(const std::filesystem::path& record) {
  return fmt::format(
      "Brisolt couldn't read this library's sign-in record {}, so the library is signed out on this computer. "
      "Sign in again in the Sync window.",
      record.string());
}

std::string unreadable_settings_notice(const std::filesystem::path& file, bool left_alone) {
  return fmt::format("Brisolt couldn't read its settings file {}, so it started with the default settings{}.",
                     file.string(),
                     left_alone ? " and leaves that file as it is" : "; they replace the file when saved");
}

std::string damaged_catalog_notice(const std::filesystem::path& catalog) {
  return fmt::format(
      "The library's catalog is damaged, so some photos may list wrongly. Quit Brisolt and put back {} from a "
      "backup; a library kept in your account can start again from it once that file is moved aside.",
      catalog.string());
}

void App::show_toast(ToastKind kind, std::string text) {
  app_log()->info("{}", text);
  toast = std::move(text);
  toast_kind = kind;
  toast_left = 4.0;
}

void App::sync_focus() {
  focus = index_of(ids, selection.focus);
  detail_stale = true;
}

void App::click(std::size_t i, bool command, bool shift) {
  selection.click(ids, i, command, shift);
  sync_focus();
}

void App::select(std::size_t i) {
  selection.click(ids, i, false, false);
  sync_focus();
}

void App::move_to(std::size_t i, bool extend) {
  selection.move_to(ids, i, extend);
  sync_focus();
}

std::expected<void, std::string> App::set_copy_dest(const fs::path& folder) {
  if (!base::valid_utf8(folder.native()))
    return std::unexpected(
        fmt::format("The folder's name {} is not UTF-8 text, so Brisolt could not find it again. "
                    "Choose or rename a folder.",
                    base::lossy_utf8(folder.native())));
  copy_dest = folder;
  return {};
}

catalog::query::AssetFilter App::filter() const { return listing_filter(scope, filters); }

catalog::Result<std::vector<catalog::query::AssetRow>> App::list_assets() {
  auto wanted = filter();
  if (auto first = std::exchange(first_listing_, std::nullopt); first && first->filter == wanted) {
    // Commits since, of this connection or another, make it stale.
    auto version = catalog.data_version();
    if (version && *version == first->data_version && own_changes(catalog) == first->total_changes)
      return std::move(first->rows);
  }
  return catalog.list_assets(wanted);
}

catalog::query::AssetFilter listing_filter(const Scope& scope, const Filters& filters) {
  catalog::query::AssetFilter f;
  f.labels = filters.labels;
  if (filters.text.find_first_not_of(" \t\r\n") != std::string::npos) f.text = filters.text;
  f.min_rating = filters.min_rating;
  f.sort = filters.sort;
  f.flag = std::holds_alternative<scope::Picks>(scope) ? std::optional(model::Flag::pick) : filters.flag;
  if (const auto* c = std::get_if<scope::Collection>(&scope)) f.collection = c->id;
  if (const auto* k = std::get_if<scope::Keyword>(&scope)) f.keyword = k->id;
  f.trashed = std::holds_alternative<scope::Trash>(scope);
  return f;
}

void App::rest_focus() {
  std::optional<model::AssetId> p;
  if (view != View::Grid && focus && *focus < rows.size()) p = rows[*focus].id;
  if (p && p != opened_mark) {
    opened_mark = p;
    const std::string key = p->to_string();
    if (auto marked = catalog.media_mark("opened", std::span(&key, 1), ""); !marked)
      app_log()->warn("couldn't note the photo as opened: {}", marked.error().display());
  }
  const auto t = host_.steady.now();
  const auto wanted_before = original_wanted;
  bool arrived = false;
  if (focus_rest != p || t - focus_since > std::chrono::milliseconds(500)) {
    focus_rest = p;
    focus_since = t;
    if (!p) original_wanted.reset();
    if (p) {
      bool missing = false;
      if (auto files = catalog.asset_files(*p)) {
        bool originals = false, here = false;
        for (const auto& f : *files) {
          if (f.role != model::FileRole::original && f.role != model::FileRole::alternate) continue;
          originals = true;
          here = here || f.path.has_value();
        }
        missing = originals && !here;
      }
      original_wanted = missing ? p : std::nullopt;
      arrived = !missing && wanted_before == p;
    }
  }
  if (original_wanted && syncer && syncer->requests) syncer->requests->want_original(*original_wanted);
  if (arrived) {
    if (auto key = rows[*focus].cache_key()) previews->reload(*key);
  }
}

void App::save(SettingsStore& store) const {
  Place place{scope, filters, view, selection.focus};
  store.set("place", place_json(place));
  store.set("share_from_name", share_from_name);
  store.set("thumb_size", thumb_size_text(thumb_size));
  store.set("sidebar_width", thumb_size_text(sidebar_width));
  store.set("info_width", thumb_size_text(info_width));
  store.set("develop_width", thumb_size_text(develop_width));
  store.set("glass", std::string(glass_name(glass)));
  if (copy_dest) {
    if (base::valid_utf8(copy_dest->native())) store.set("copy_dest", copy_dest->native());
    else app_log()->warn("not saving the copy folder: its name is not UTF-8");
  }
  for (auto [key, kept] : {std::pair{"export_folder", &export_folder}, std::pair{"import_folder", &import_folder}})
    if (*kept && base::valid_utf8((*kept)->native())) store.set(key, (*kept)->native());
  if (keep_decided) store.set("optimize_storage", optimize_storage->load() ? "true" : "false");
  if (onboarded) store.set("onboarded", "true");
}

void App::keep_chosen(bool optimize) {
  optimize_storage->store(optimize);
  keep_decided = true;
  keep_sheet_open = false;
  media::KEEP_UNDECIDED.store(false);
  if (syncer && syncer->requests) syncer->requests->wake();
  if (!host_.store || host_.store->refused()) return;
  save(*host_.store);
  if (auto written = host_.store->write(); !written)
    app_log()->warn("couldn't save the keep choice: {}", written.error());
}

}  // namespace brisolt::desktop
