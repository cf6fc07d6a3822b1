// The application state: one record built before the first frame, owned by the frame loop on the
// main thread and handed to every view. Background threads never touch it; they report through
// channels, atomic flags and status records that the frame loop reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/chooser.h"
#include "app/develop_session.h"
#include "app/develop_worker.h"
#include "app/grid_state.h"
#include "app/import_state.h"
#include "app/listing.h"
#include "app/loupe_state.h"
#include "app/place.h"
#include "app/previews.h"
#include "app/selection.h"
#include "app/settings.h"
#include "app/share_sheet.h"
#include "app/side_lists.h"
#include "app/sync_link.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/idle.h"
#include "catalog/catalog.h"
#include "import/library.h"
#include "jobs/jobs.h"
#include "model/develop.h"
#include "runners/lightroom_job.h"
#include "runners/media.h"
#include "runners/sync_runner.h"
#include "sync/auth.h"
#include "sync/store.h"
#include "toolkit/chrome.h"
#include "toolkit/theme.h"

namespace brisolt::desktop {

namespace devshot {
class DevShot;
}

// The pieces of start-up that later parts of the application install. Each runs once in
// App::create, in this order; an empty one does nothing.
struct Hooks {
  std::function<void()> install_theme;  // fonts, accent colour, style on the current ImGui context
  std::function<void()> install_menu;   // the menu bar's model and its command queue
  std::function<void()> start_updater;
  std::function<void(class App&)> start_screenshot_mode;  // reads BRISOLT_SCREENSHOT
  std::function<void(class App&)> start_develop_worker;
};

// How the application starts its background jobs; tests replace them to hold the channels.
struct JobStarts {
  std::function<jobs::SimilarJob(import::LibraryPaths, jobs::Repaint)> similar = jobs::SimilarJob::start;
  std::function<jobs::LevelJob(import::LibraryPaths, jobs::Repaint)> level = jobs::LevelJob::start;
  std::function<jobs::MergeJob(import::LibraryPaths, std::vector<model::AssetId>, std::filesystem::path, jobs::Repaint)>
      merge = jobs::MergeJob::start;
  std::function<jobs::ExportJob(std::vector<jobs::ExportItem>, std::filesystem::path, jobs::Repaint)> export_ =
      jobs::ExportJob::start;
  // The Lightroom migration job (resume flag second).
  std::function<lightroom::LrJob(lightroom::Paths, bool, jobs::Repaint)> lightroom =
      [](lightroom::Paths paths, bool resume, jobs::Repaint repaint) {
        return lightroom::LrJob::open(std::move(paths), resume, std::move(repaint));
      };
};

// What the window (or a test) gives the application.
// What a toast reports, shown by its icon.
enum class ToastKind : std::uint8_t { Done, Failed, Note };

// What a folder chooser is for: each purpose starts where it was last left.
// Library: the folder copied originals are filed in (its memory is `copy_dest`).
enum class FolderUse : std::uint8_t { Export, Import, Library };

struct Host {
  jobs::Repaint repaint;                              // from any thread
  std::function<void(double seconds)> repaint_after;  // main thread; a later frame within that time
  SettingsStore* store = nullptr;                     // none: nothing is read or written
  unsigned parallelism = 0;                           // processors; 0 when unknown
  Gpu gpu;                                            // texture uploads (a fake one headless)
  previews::Options preview_options;                  // test seams of the preview loader
  base::Steady steady = base::Steady::system();       // the frame loop's timers
  Hooks hooks;
  JobStarts jobs;
  WindowOps window;  // close, minimize, zoom and move the window
  // The user's Pictures folder (runs xdg-user-dir); none without one.
  std::function<std::optional<std::filesystem::path>()> pictures;
  // Opens a web page (the link approval page); tests record it instead.
  std::function<void(std::string_view url)> open_page = open_page_or_log;
  // The clock of the link poll worker's waits.
  base::Steady link_clock = base::Steady::system();
  // Starts the sync, live and media runners once credentials are known; tests give their clocks.
  std::function<sync::Syncer(std::filesystem::path, media::MediaPaths, brisolt::sync::Credentials, jobs::Repaint)>
      start_syncer = [](std::filesystem::path catalog, media::MediaPaths media, brisolt::sync::Credentials credentials,
                        jobs::Repaint repaint) {
        return sync::Syncer::start(std::move(catalog), std::move(media), std::move(credentials), std::move(repaint));
      };
  // The sidebar's lists are read on the frame loop instead of their own thread (tests).
  bool lists_on_frame = false;
  // The user's interaction, which background work at start steps aside for; must outlive the App's
  // threads.
  base::Interaction* interaction = &base::interaction();
  // The whole check of the catalog file; `go_on` is asked at every step (it may pause the check).
  std::function<catalog::Result<std::vector<std::string>>(const std::filesystem::path&, const std::function<bool()>&)>
      check_catalog = [](const std::filesystem::path& catalog, const std::function<bool()>& go_on) {
        return catalog::check_catalog_file(catalog, 10, go_on);
      };
};

// The grid's turn of a photo's old preview while its straighten angle changes.
struct StraightenAnim {
  std::string key;         // the preview cache key before the change; empty without one
  double start = 0;        // `now` of the change
  float from = 0, to = 0;  // degrees
  friend bool operator==(const StraightenAnim&, const StraightenAnim&) = default;
};

// How long the notice of a damaged catalog stays up, in seconds of frame time.
inline constexpr double kDamagedNoticeSeconds = 30;
// The toast shown when the catalog file fails SQLite's integrity check: what is wrong, what to do.
std::string damaged_catalog_notice(const std::filesystem::path& catalog);

// The ledger kind of the start's upkeep: "window" is "open" while a window has the library open and
// "closed" after a clean quit; "catalog-check" is "sound" when the last whole check found nothing.
inline constexpr std::string_view kUpkeepKind = "upkeep";
// A sound catalog is checked again after this long (or after a run that ended without closing).
inline constexpr std::int64_t kCatalogCheckEveryMs = std::int64_t{7} * 24 * 3600 * 1000;
// Whether the start's check of the catalog file is due, from the upkeep ledger and the wall time.
bool catalog_check_due(const std::unordered_map<std::string, catalog::LedgerEntry>& upkeep, std::int64_t now_ms);
// What the check's outcome tells the user: the problems found, or the check's own failure when the
// file is so damaged that SQLite refuses to read it; nothing for a sound file or another failure
// (logged).
std::vector<std::string> catalog_finding(const catalog::Result<std::vector<std::string>>& outcome);

// How long the notice of an unreadable sign-in record or settings file stays up, in seconds.
inline constexpr double kUnreadableNoticeSeconds = 12;
// What the window says once when this library's sign-in record (sync.json) is there but could not
// be read, and what was done about it.
std::string unreadable_sign_in_notice(const std::filesystem::path& record);
// The same for the settings file: the defaults were taken; the file is replaced at the next save
// unless it was refused for its size (then it is left as it is).
std::string unreadable_settings_notice(const std::filesystem::path& file, bool left_alone);

// The place's filter for the catalog's listing.
catalog::query::AssetFilter listing_filter(const Scope& scope, const Filters& filters);

// A listing made before the App, with what it was made from: the App takes it for its first
// listing when its filter is the same and the catalog has not changed since.
struct FirstListing {
  catalog::query::AssetFilter filter;
  std::vector<catalog::query::AssetRow> rows;
  std::int64_t data_version = 0;   // of the catalog, when listed: commits of other connections
  std::int64_t total_changes = 0;  // of the connection, when listed: its own writes
};

// The catalog opened ahead of App::create, with its first listing when that could be made.
struct Opened {
  catalog::Catalog catalog;
  std::optional<FirstListing> first;
  // The start's upkeep done (its note, one-time clean-ups) and whether the catalog check is due;
  // none when not done yet.
  std::optional<bool> check_due;
};

// Opens the catalog as App::create would and lists the place that `saved_place` (the "place"
// setting) names, or every photo. Touches nothing but the catalog, so it may run on a thread of
// its own while the window and its fonts start; a 100,000-photo listing takes as long as they do.
// The error is the catalog's display text. A quit of the process ends the reading at its next step.
// `before_listing` runs before the listing, given the flag a quit raises (tests hold the start there).
[[nodiscard]] std::expected<Opened, std::string> open_ahead(
    const import::LibraryPaths& paths, const std::optional<std::string>& saved_place,
    const std::function<void(const std::atomic<bool>&)>& before_listing = {});

class App {
 public:
  // Opens the library's catalog (or takes the one opened ahead) and builds the state; the error is
  // the catalog's display text.
  [[nodiscard]] static std::expected<std::unique_ptr<App>, std::string> create(
      Host host, import::LibraryPaths paths, std::optional<Opened> opened = std::nullopt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window is closing: the import and the similar pass end at their next step, their results
  // unread. What they committed stays; what they had not begun is done by the next start.
  void stop_passes();
  // The window closes normally: the next start knows this run ended cleanly.
  void note_clean_exit();
  // Writes the saved settings into the store (the caller writes the store's file).
  void save(SettingsStore& store) const;
  // The user answered how much this computer keeps (the keep sheet or the Sync window): stored in
  // the shared flag, the question withdrawn, the media runner woken, and the settings file
  // written now (a crash before the next periodic save would ask again).
  void keep_chosen(bool optimize);

  // A toast: replaces the current one, shown for 4 seconds of frame time, and logged. Its icon
  // says what happened: flash for something done, flash_failure for something that failed,
  // flash_note for a hint where nothing was done.
  void flash(std::string text) { show_toast(ToastKind::Done, std::move(text)); }
  template <class... Args>
  void flash(fmt::format_string<Args...> f, Args&&... args) {
    flash(fmt::format(f, std::forward<Args>(args)...));
  }
  void flash_failure(std::string text) { show_toast(ToastKind::Failed, std::move(text)); }
  template <class... Args>
  void flash_failure(fmt::format_string<Args...> f, Args&&... args) {
    flash_failure(fmt::format(f, std::forward<Args>(args)...));
  }
  void flash_note(std::string text) { show_toast(ToastKind::Note, std::move(text)); }
  void show_toast(ToastKind kind, std::string text);

  // Selection wrappers: update the selection, then `focus` and `detail_stale`.
  void click(std::size_t i, bool command, bool shift);
  void select(std::size_t i);
  void move_to(std::size_t i, bool extend);
  // Recomputes `focus` from the selection.
  void sync_focus();

  // The current place as the catalog's filter.
  catalog::query::AssetFilter filter() const;
  // Re-reads what the flags ask for.
  void refresh();
  // Outside the grid: records the focused photo as opened, and every half second while it stays
  // checks whether its original is on this machine (asking the media runner for it when not).
  void rest_focus();

  // Sets the folder for copied originals; a path whose bytes are not UTF-8 cannot be saved and
  // read back as the same folder, so it is refused with the reason.
  [[nodiscard]] std::expected<void, std::string> set_copy_dest(const std::filesystem::path& folder);

  // --- Lightroom (lightroom.cpp) ---
  // Shows the Lightroom tab, opening a new migration job unless one is still at work.
  void open_lightroom();
  // The frame loop's once-per-run start of a job in resume mode: when the catalog still expects
  // originals and a Lightroom library exists.
  void resume_lightroom();
  // Each frame: the job's committed changes refresh the listing and retry failed previews.
  void drain_lightroom();
  // Opens the folder the Lightroom library was found in with the desktop's file manager.
  void show_lightroom_library();

  // --- the account (account.cpp) ---
  // A fresh Sync window: the server of this library's credentials file (never the secret
  // store), else the default server.
  void open_sync_dialog();
  // Joins the approved account: adopts the chosen library here (a local write), then registers
  // this one and keeps the credentials on a worker (`connecting`), whose answer `take_connect`
  // carries out in a later frame. The error is the adoption's, or that a join is under way.
  [[nodiscard]] std::expected<void, std::string> sync_connect(brisolt::sync::Credentials credentials,
                                                              LibraryChoice choice);
  // Once a frame: the connect worker's answer, if it came, carried out by `finish_connect`; the
  // sign-out worker's end let go once it finished.
  void take_connect();
  // Success: the runners start in place of any, the listing reloads, a toast says so and the Sync
  // window closes. Failure: nothing was kept and running runners run on; the window (else a
  // toast) shows the text.
  void finish_connect(ConnectMsg answer);
  // Stops the runners; a worker (`signing_out`) clears this library's credentials and another
  // tells the server (its answer ignored). `finish_sign_out` says how the clearing went.
  void sync_sign_out();
  // The toast of a finished sign-out: done, or that the sign-in stayed and why (the next start
  // would sign in with it).
  void finish_sign_out(SignOutMsg answer);

  // --- place and listing ---
  Scope scope = scope::All{};
  Filters filters;
  View view = View::Grid;
  std::optional<std::pair<model::AssetId, View>> restore;
  std::optional<Scope> listed_scope;
  std::vector<catalog::query::AssetRow> rows;
  std::vector<model::AssetId> ids;
  std::vector<catalog::query::KeywordRow> keywords;
  std::vector<catalog::query::CollectionRow> albums;
  std::unordered_set<model::CollectionId> stored_albums;
  catalog::query::CatalogStats stats;
  std::optional<std::size_t> focus;  // index of the selection's focus in `ids`
  Selection selection;
  std::optional<catalog::query::AssetDetail> detail;
  std::vector<std::vector<model::AssetId>> duplicates;
  std::unordered_set<model::StackId> open_stacks;
  bool all_stacks_open = false;
  std::unordered_map<model::StackId, std::size_t> stack_counts;
  std::size_t stacked_hidden = 0;
  std::unordered_map<model::AssetId, double> edit_pulses;

  // --- frame-loop flags and timers ---
  bool needs_refresh = true;
  bool lists_stale = true;
  bool detail_stale = true;
  bool media_changed = false;
  std::optional<base::SteadyTime> last_media_refresh;  // when media_changed was last acted on
  bool similar_pending = true;
  bool lr_resume_checked = false;
  std::optional<model::AssetId> opened_mark;      // last photo recorded as opened
  std::optional<model::AssetId> focus_rest;       // photo whose resting focus is being timed
  base::SteadyTime focus_since{};                 // when focus_rest was set or last checked
  std::optional<model::AssetId> original_wanted;  // focused photo whose original is not here
  double now = 0;                                 // the input time of the current frame, seconds
  std::uint64_t frames = 0;                       // frames drawn so far

  // --- jobs, account and dialogs ---
  std::optional<jobs::ImportJob> import_job;
  std::optional<jobs::ExportJob> export_job;
  std::optional<jobs::MergeJob> merge_job;
  std::optional<jobs::SimilarJob> similar_job;
  std::optional<jobs::LevelJob> level_job;
  std::optional<base::Receiver<brisolt::sync::Store::Loaded>> keychain_rx;
  // What the integrity check of the catalog file found, once, from its own thread.
  std::optional<base::Receiver<std::vector<std::string>>> catalog_check_rx;
  std::optional<sync::Syncer> syncer;    // the running sync, live and media runners
  bool sync_damage_told = false;         // the damage a snapshot write found has been shown
  std::optional<ConnectRx> connecting;   // the connect worker's answer, while it works
  std::optional<SignOutRx> signing_out;  // the sign-out worker's end, while it works
  bool linked = false;                   // the keychain found this library's credentials
  std::shared_ptr<std::atomic<bool>> optimize_storage = std::make_shared<std::atomic<bool>>(true);
  bool keep_decided = false;
  bool keep_sheet_open = false;
  bool keep_choice = true;
  bool onboarded = false;
  std::uint8_t onboarding_step = 2;  // 2: no first-run sheet
  std::uint8_t lr_library_found = 2;
  std::optional<lightroom::LrJob> lr_job;
  bool lr_dialog_open = false;
  std::uint8_t resizing_frames = 0;  // frames in a row in which a sheet's size was still changing
  std::optional<SyncDialog> sync_dialog;
  std::optional<desktop::share_sheet::ShareSheet> share_sheet;  // the open share sheet (views draw it)
  std::string share_from_name;
  std::optional<std::filesystem::path> copy_dest;
  std::optional<std::filesystem::path> export_folder;  // last chosen for an export
  std::optional<std::filesystem::path> import_folder;  // last chosen to import from
  std::optional<ImportDialog> import_dialog;           // the import dialog, while open (app/import_state.h)
  std::vector<std::filesystem::path> dropped_files;    // dropped on the window for this frame
  ImRect import_rect;                                  // where the import button was drawn last

  // --- services and look ---
  catalog::Catalog catalog;
  import::LibraryPaths paths;
  std::unique_ptr<previews::Previews> previews;  // preview textures and the preview workers
  std::optional<model::Develop> develop_clipboard;
  std::optional<std::string> toast;
  ToastKind toast_kind = ToastKind::Done;
  double toast_left = 0;
  float thumb_size = 180;
  float window_width = 1440;
  Glass glass = Glass::Liquid;
  std::vector<ImRect> pane_rects;                    // panes drawn this frame, for the glass look
  std::optional<chrome::native::Layer> glass_layer;  // the backdrops behind the panes
  std::uint8_t sidebar_mode = 0;
  std::uint8_t info_mode = 0;
  // The side panes' widths as the user dragged them (outer margins included); each frame clamps
  // them into the range the window allows. Kept in the saved settings.
  float sidebar_width = 252;
  float info_width = 284;
  float develop_width = 300;
  bool scroll_to_focus = false;
  bool scroll_to_top = false;
  bool empty_cell_frame = false;
  bool zoom_back = false;

  // --- grid (views/grid.cpp): written by the grid every frame ---
  std::size_t columns = 1;               // of the last grid frame, for the arrow keys
  std::optional<grid::Rect> focus_cell;  // the focused cell's image, when it was painted
  std::optional<grid::Rect> grid_rect;   // the central area
  float scroll_offset = 0;               // the grid's, after the last frame
  float viewport_height = 0;             // the grid's visible height, after the last frame
  grid::ZoomAnim zoom_anim;

  // --- loupe and info panel (views/loupe.cpp, views/info.cpp) ---
  loupe::LoupeZoom loupe_zoom;
  std::optional<grid::Rect> loupe_rect;  // the loupe's image of its last frame
  std::optional<grid::Rect> image_rect;  // the same, cut to the loupe; the develop canvas's photo
  std::string keyword_input;             // the info panel's keyword field

  // --- develop (develop_actions.cpp) ---
  void open_develop();
  // Makes the session follow the focused photo.
  void sync_develop();
  void close_develop();
  // False when a commit was asked for and its save failed.
  bool develop_set(const model::Develop& settings, bool commit_now);
  // The session's pending edit as an operation; false when its save failed (it is tried again at
  // the next commit point).
  bool commit_develop();
  void develop_copy();
  void develop_paste();
  void develop_auto();
  void crop_start();
  // The Straighten command in Develop: levels by the worker's finding; the same command again with
  // nothing changed in between restores the settings from before exactly.
  void straighten_develop();
  // Once a frame: commits and drops the session when the develop view was left; in Develop, follows
  // the focus, takes the worker's results and applies automatic settings.
  void develop_frame();
  // Commits and drops the session; an edit whose save failed waits in `develop_unsaved`.
  void end_develop_session();
  // Before the window closes: saves the develop session's edit and any settings still waiting; false
  // (logged) when some could not be saved.
  bool save_before_close();
  std::optional<develop_view::Session> session;
  // Settings of photos left while their save failed, in order; saved at the next commit point.
  std::vector<std::pair<model::AssetId, model::Develop>> develop_unsaved;
  std::optional<develop_view::Worker> develop_worker;  // started by Hooks::start_develop_worker
  std::uint64_t develop_seq = 0;

  // --- listing bookkeeping, library actions, stack and HDR actions, job results and launchers
  //     (refresh.cpp, actions.cpp, results.cpp, launchers.cpp) ---

  // The photos an edit applies to: outside the grid the focused photo alone; otherwise the selected
  // photos in list order.
  std::vector<model::AssetId> edit_targets() const;
  // edit_targets().size(), and the selected photos of the listing that are tilted: counted again
  // only after the selection, the listing or the tilted photos changed, so that no frame is
  // linear in the selection.
  std::size_t target_count() const;
  std::size_t tilted_selected() const;
  // Where the row's photo is read from on this machine; none when its files cannot be listed.
  std::optional<jobs::Source> source_for(const catalog::query::AssetRow& row);
  // Commits the operations as one local edit: true on success (flags raised, sync nudged); false
  // after showing "Couldn't save: {}". An empty batch does nothing and succeeds.
  // A batch that may change a shared album's manifest also wakes the media runner, which
  // publishes it at once rather than at its next cycle.
  bool commit_batch(std::vector<model::OpBody> batch);
  // Whether the batch may change the manifest of an album shared by the runners' last listing:
  // a membership or trash of such an album, a change of one of its photos; of any photo when a
  // shared album is smart.
  bool touches_shared_album(std::span<const model::OpBody> batch);
  bool edit_selected(model::AssetValue value);
  void toggle_label(model::ColorLabel label);
  void tag_targets(const model::KeywordId& keyword, bool present);
  void member_targets(const model::CollectionId& album, bool present);
  void trash_selected();
  void select_all();
  void stack_selection();
  void toggle_stack();
  void toggle_all_stacks();
  void make_cover();
  void keep_duplicate();
  void set_stored(const model::CollectionId& album, bool keep);
  void unstack();
  void merge_hdr();
  // The straighten command outside the develop view: levels the targets by their findings, or
  // puts them back when all are already levelled here.
  void level_selected();
  void dismiss_tilt();
  void load_levels();
  // Asks for a folder (in-window chooser), then start_export_to.
  void start_export();
  // Where a folder chooser for `use` starts: the folder last chosen for it while it is still one,
  // else the Pictures folder, else the home folder; never the process's working folder.
  std::filesystem::path chooser_start(FolderUse use) const;
  // Remembers `folder` as the last one chosen for an export or an import (kept in the saved
  // settings); the library folder is kept by set_copy_dest.
  void folder_chosen(FolderUse use, const std::filesystem::path& folder);
  void start_export_to(const std::filesystem::path& folder);
  // Without a running sync: the sign-in toast. Otherwise a fresh sheet for the album (replacing one open).
  void open_share_sheet(const model::CollectionId& album);
  // Frame-loop steps: the export, merge, similar and level results; the import's.
  void drain_jobs();
  void drain_import();

  std::unordered_map<model::CollectionId, catalog::query::AssetRow> album_covers;
  std::uint64_t stats_extra = 0;         // picks
  std::uint64_t expected_originals = 0;  // still expected from a Lightroom migration
  std::unordered_map<model::StackId, model::StackKind> stacks;
  std::unordered_map<model::AssetId, std::size_t> duplicate_group;  // Duplicates scope: group of each row
  std::optional<MultiSummary> multi;
  LevelFindings levels;
  std::unordered_set<model::AssetId> tilted;  // changed through set_tilted
  void set_tilted(std::unordered_set<model::AssetId> found);
  LevelUndo level_undo;
  std::unordered_map<model::AssetId, StraightenAnim> straighten_anims;
  std::optional<base::SteadyTime> last_refresh;  // of the sidebar lists
  std::optional<jobs::LevelProgress> level_progress;
  std::optional<FolderChooser> folder_chooser;
  std::function<void(App&, const std::filesystem::path&)> on_folder_chosen;

  // --- menu commands and the screenshot mode (commands.cpp, screenshot.cpp) ---
  bool album_field_open = false;              // the sidebar shows its new-album name field
  bool focus_search = false;                  // the toolbar's search field takes the keyboard focus
  std::unique_ptr<devshot::DevShot> devshot;  // set by Hooks::start_screenshot_mode

  // --- sidebar and toolbar (views/sidebar.cpp, views/toolbar.cpp, side_lists.cpp) ---
  // Takes the sidebar lists read by the loader (or on the frame loop), with their trees.
  void apply_lists(side::Lists lists);
  bool lists_read = false;  // the sidebar's lists arrived once: before, their emptiness means nothing
  side::AlbumTree album_tree;
  side::KeywordTree keyword_tree;
  std::unique_ptr<side::Loader> side_loader;  // started at the first read of the lists
  std::string new_album_name;
  std::vector<std::string> open_sections;  // sections the screenshot mode opens ("open:")

  const Host& host() const { return host_; }

 private:
  App(Host host, catalog::Catalog catalog, import::LibraryPaths paths);
  // Threads the App starts (some detached) ask for repaints through this line; the App cuts it
  // when it goes, so a late answer never calls into a window or test that is gone.
  struct RepaintLine;
  std::shared_ptr<RepaintLine> repaint_line_;
  Host host_;
  // Ends the start's upkeep (the catalog check) when the App goes.
  std::stop_source upkeep_stop_;
  // Counts over the selection and what they were counted at.
  struct SelectionCounts {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> at;  // selection and listing generations
    std::size_t listed = 0;
    std::size_t tilted = 0;
  };
  const SelectionCounts& selection_counts() const;
  mutable SelectionCounts counts_;
  std::uint64_t listing_generation_ = 0;       // the listed ids or the tilted photos changed
  std::optional<FirstListing> first_listing_;  // from open_ahead, until the first listing
  // The positions of the selected rows, with the selection and listing generations (and the row
  // count) they hold at.
  std::optional<std::pair<std::tuple<std::uint64_t, std::uint64_t, std::size_t>, std::vector<std::size_t>>>
      selected_at_;
  // Commits of anything but a photo's own fields (memberships, keywords, albums, stacks).
  std::uint64_t group_edits_ = 0;
  // The multi-selection's keyword and album counts, with the selection and listing generations and
  // group_edits_ they were counted at.
  std::optional<std::pair<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, MultiSummary>> group_counts_;
  // The first listing made ahead when it still holds, else the catalog's.
  catalog::Result<std::vector<catalog::query::AssetRow>> list_assets();
  // A batch of this user's own edits as changes to the listed rows: what each sets on its row and
  // which rows leave the listing. None when only a new listing shows it right (a photo that is
  // not listed, a stack that would fold otherwise, a smart album or search the edit may change).
  struct ListingPatch {
    std::vector<std::pair<std::size_t, model::AssetValue>> sets;                  // row position, value
    std::vector<std::pair<std::size_t, std::optional<model::Develop>>> develops;  // as listed
    std::vector<std::size_t> leaving;                                             // row positions, ascending
  };
  std::optional<ListingPatch> plan_patch(std::span<const model::OpBody> batch) const;
  // Takes a planned patch in: rows, ids, the Duplicates groups, the selection and the focus, as a
  // new listing would have left them.
  void apply_patch(ListingPatch patch);
  // After photos left the listing: a focus that went with them passes to the photo now at its place.
  void hand_on_focus(std::optional<std::size_t> old_focus, bool had_focus);
};

}  // namespace brisolt::desktop
