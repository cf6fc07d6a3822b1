#include "views/frame.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/app.h"
#include "app/commands.h"
#include "app/folders.h"
#include "app/key_handler.h"
#include "app/menu.h"
#include "app/screenshot.h"
#include "base/log.h"
#include "runners/updater.h"
#include "toolkit/chrome.h"
#include "toolkit/panels.h"
#include "toolkit/popups.h"
#include "toolkit/probe.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "views/central.h"
#include "views/develop_view.h"
#include "views/grid.h"
#include "views/import_button.h"
#include "views/import_dialog.h"
#include "views/info.h"
#include "views/lightroom_tab.h"
#include "views/loupe.h"
#include "views/menu_bar.h"
#include "views/onboarding.h"
#include "views/share_sheet.h"
#include "views/sidebar.h"
#include "views/sync_window.h"
#include "views/toolbar.h"

namespace brisolt::desktop {

namespace chrome {

namespace {

WidthRange range(float window_width, float lo, float share, float hi) {
  return {lo, std::clamp(share * window_width, lo, hi)};
}

float clamped(float width, WidthRange r) { return std::clamp(width, r.lo, r.hi); }

}  // namespace

WidthRange sidebar_range(float window_width) { return range(window_width, 210, 0.24f, 380); }
WidthRange info_range(float window_width) { return range(window_width, 270, 0.26f, 420); }
WidthRange develop_range(float window_width) { return range(window_width, 260, 0.3f, 420); }

Panes pane_layout(ImVec2 window, std::uint8_t sidebar_mode, std::uint8_t info_mode, View view,
                  const PaneWidths& widths) {
  // Panel widths include their outer margins: 8 from the window's edge, 8 top and bottom.
  Panes p;
  const float top = TOP + 8;
  if (sidebar_mode != 2) p.sidebar = ImRect(8, top, clamped(widths.sidebar, sidebar_range(window.x)), window.y - 8);
  if (view == View::Develop) {
    p.right = ImRect(window.x - clamped(widths.develop, develop_range(window.x)), top, window.x - 8, window.y - 8);
    p.develop = true;
  } else if (info_shown(info_mode, window.x)) {
    p.right = ImRect(window.x - clamped(widths.info, info_range(window.x)), top, window.x - 8, window.y - 8);
  }
  return p;
}

Panes pane_layout(const App& app, ImVec2 window) {
  return pane_layout(window, app.sidebar_mode, app.info_mode, app.view,
                     {app.sidebar_width, app.info_width, app.develop_width});
}

void pane_edge(const char* id, float x, const ImRect& pane, float sign, WidthRange r, float& width) {
  // Inside the pane, whose window alone takes the pointer there.
  const float inner = sign > 0 ? x - 8 : x;
  const ImRect strip(inner, pane.Min.y + 20, inner + 8, pane.Max.y - 20);
  const ImGuiID item = ImGui::GetID(id);
  // The pane's content is clipped short of its border.
  ImGui::PushClipRect(strip.Min, strip.Max, false);
  const widgets::Response resp = widgets::interact(strip, item);
  probe::note(id, strip);
  ImGui::PopClipRect();
  ImGuiStorage* st = ImGui::GetStateStorage();
  if (resp.hovered || resp.held) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (!resp.held) {
    st->SetFloat(item, NAN);
    return;
  }
  // The width at the press, kept for the drag: each frame's width comes from it and the pointer's
  // way from the press, never from the last frame's width (which would add the way up each frame).
  float start = st->GetFloat(item, NAN);
  if (std::isnan(start)) {
    start = clamped(width, r);
    st->SetFloat(item, start);
  }
  const float moved = ImGui::GetIO().MousePos.x - ImGui::GetIO().MouseClickedPos[0].x;
  width = clamped(start + sign * moved, r);
}

void begin_frame(App& app) {
  theme::GLASS_ON = app.glass != Glass::Solid;
  TOP = menu::bar_height();
  app.pane_rects.clear();
  // Widgets still moving in the last frame: one more.
  if (widgets::ANIMATING) {
    widgets::ANIMATING = false;
    if (app.host().repaint) app.host().repaint();
  }
}

void end_frame(App& app) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const WindowOps& ops = app.host().window;

  // Stand-ins for the side panels this build does not draw yet.
  const Panes planned = pane_layout(app, display);
  const std::vector<ImRect> drawn = app.pane_rects;
  if (planned.sidebar && !overlaps_any(*planned.sidebar, drawn))
    app.pane_rects.push_back(placeholder_pane("sidebar-pane", *planned.sidebar, ImVec2(10, 8), &ops));
  if (planned.right && !overlaps_any(*planned.right, drawn))
    app.pane_rects.push_back(
        placeholder_pane(planned.develop ? "develop-pane" : "info-pane", *planned.right, ImVec2(14, 12), nullptr));

  // The glass background: backdrops behind the panes, the canvas around them, their shadows.
  const std::vector<ImRect> glass_panes = app.glass == Glass::Solid ? std::vector<ImRect>{} : app.pane_rects;
  native::place(app.glass_layer, app.glass, glass_panes);
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  for (const native::View& v : app.glass_layer->views)
    if (!v.hidden) paint_material(bg, v.rect, app.glass_layer->style);
  theme::paint(bg, theme::canvas_shapes(ImRect(ImVec2(0, 0), display), glass_panes));
  theme::paint(bg, theme::pane_shadows(app.pane_rects));

  window_buttons(ops);
  resize_grip(ops, display);
  popups::keep_in_front();
}

}  // namespace chrome

namespace frame {

namespace {

std::shared_ptr<spdlog::logger> app_log() { return base::logger("brisolt_desktop::app"); }

}  // namespace

void ui(App& app) {
  ImGuiIO& io = ImGui::GetIO();
  // Background work at start steps aside while the user presses, moves, scrolls or types.
  bool input = io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MouseWheel != 0 || io.MouseWheelH != 0 ||
               !io.InputQueueCharacters.empty() || ImGui::IsAnyMouseDown();
  for (const bool down : io.KeysDown) input = input || down;
  if (input && app.host().interaction) app.host().interaction->touched();
  // Before anything reads the frame's keys and clicks.
  popups::begin_frame();
  // Without an updater a raised flag is dropped here.
  if (updater::check_now()) app_log()->info("update check started");

  // The keychain's answer, then the first-run decision.
  if (app.keychain_rx) {
    if (auto answer = app.keychain_rx->try_recv()) {
      app.keychain_rx.reset();
      if (answer->unreadable) {
        app.flash(
            unreadable_sign_in_notice(brisolt::sync::Store::for_catalog(app.paths.catalog, app.catalog.library).path));
        app.toast_left = kUnreadableNoticeSeconds;
      }
      if (answer->credentials && !app.syncer) {
        app.linked = true;
        const auto pictures = app.host().pictures ? app.host().pictures() : std::nullopt;
        app.syncer.emplace(app.host().start_syncer(
            app.paths.catalog, media_paths(app.paths, app.copy_dest, app.optimize_storage, pictures),
            std::move(*answer->credentials), app.host().repaint));
      }
    } else if (app.keychain_rx->finished()) {
      app.keychain_rx.reset();
    }
  }
  // Joining the account after a link: the worker's answer starts the runners.
  app.take_connect();
  if (app.catalog_check_rx) {
    if (auto problems = app.catalog_check_rx->try_recv()) {
      app.catalog_check_rx.reset();
      if (!problems->empty()) {
        for (const auto& p : *problems) app_log()->error("catalog {} is damaged: {}", app.paths.catalog.string(), p);
        app.flash_failure(damaged_catalog_notice(app.paths.catalog));
        app.toast_left = kDamagedNoticeSeconds;
      }
    } else if (app.catalog_check_rx->finished()) {
      app.catalog_check_rx.reset();
    }
  }
  if (!app.onboarded && !app.keychain_rx) {
    app.onboarded = true;
    if (!app.syncer && !app.linked) {
      if (auto empty = app.catalog.is_empty(); empty && *empty) app.onboarding_step = 0;
    }
  }
  // An account with a backup asks once how much this machine keeps.
  if (!app.keep_decided && !app.keep_sheet_open && app.onboarding_step == 2 && !app.sync_dialog && app.syncer) {
    std::uint64_t archive_gb = 0;
    {
      const std::lock_guard lock(*app.syncer->media_mutex);
      archive_gb = app.syncer->media_status->archive_gb;
    }
    if (archive_gb != 0) app.keep_sheet_open = true;
  }

  chrome::begin_frame(app);
  app.now = ImGui::GetTime();
  app.drain_jobs();
  app.drain_lightroom();

  // What the runners changed: the sync's operations now, fresh media at most every 2 seconds.
  if (app.syncer) {
    if (app.syncer->changed->exchange(false)) {
      app.needs_refresh = true;
      app.lists_stale = true;
      app.detail_stale = true;
    }
    if (app.syncer->media_changed->exchange(false)) app.media_changed = true;
    // Writing a snapshot found the catalog damaged: told once, as the catalog check tells it.
    if (!app.sync_damage_told && app.syncer->sync_status) {
      if (auto found = app.syncer->status().catalog_damaged) {
        app.sync_damage_told = true;
        app_log()->error("catalog {} is damaged: {}", app.paths.catalog.string(), *found);
        app.flash(damaged_catalog_notice(app.paths.catalog));
        app.toast_left = kDamagedNoticeSeconds;
      }
    }
  }
  if (app.media_changed) {
    const auto t = app.host().steady.now();
    if (!app.last_media_refresh || t - *app.last_media_refresh >= std::chrono::seconds(2)) {
      app.media_changed = false;
      app.last_media_refresh = t;
      app.previews->clear_failed();
      app.previews->clear_requested();
      app.needs_refresh = true;
      app.detail_stale = true;
    } else if (app.host().repaint_after) {
      app.host().repaint_after(2.0);
    }
  }

  app.previews->begin_frame(app.now);
  if (app.syncer) {
    app.previews->arrived(app.syncer->requests->landed());
    app.previews->set_requests(app.syncer->requests);
  } else {
    app.previews->set_requests(nullptr);
  }
  app.drain_import();
  panels::take_dropped(app);

  commands::menu_frame(app);
  app.rest_focus();
  keys::handle(app);
  app.refresh();
  app.develop_frame();
  app.resume_lightroom();
  app.window_width = io.DisplaySize.x;

  // The central view: between the side panes, transparent, for the grid and loupe to draw into.
  const chrome::Panes panes = chrome::pane_layout(app, io.DisplaySize);
  const float central_left = panes.sidebar ? panes.sidebar->Max.x : 0;
  const float central_right = panes.right ? panes.right->Min.x : io.DisplaySize.x;
  app.image_rect.reset();
  sidebar::draw(app);
  if (panes.right && !panes.develop) info::info(app, *panes.right);
  if (app.view == View::Develop && panes.right) develop_view::panel(app, *panes.right);
  ImGui::SetNextWindowPos(ImVec2(central_left, chrome::TOP));
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, central_right - central_left), io.DisplaySize.y - chrome::TOP));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  central_view(app);
  ImGui::End();
  ImGui::PopStyleVar(2);
  const bool toolbar_settled =
      toolbar::toolbar(app, ImRect(central_left, chrome::TOP, central_right, io.DisplaySize.y));
  chrome::end_frame(app);

  const ImRect central(ImVec2(central_left, 0), ImVec2(central_right, io.DisplaySize.y));
  const bool toast_shown = toolbar::toast(app, central);

  show_folder_chooser(app);

  if (app.empty_cell_frame) {
    app.empty_cell_frame = false;
    if (!app.zoom_back && app.view == View::Grid && std::getenv("BRISOLT_DEBUG_FRAMES"))
      std::fprintf(stderr, "EMPTY-CELL FRAME at t=%.3f\n", app.now);
  }
  app.zoom_back = false;

  if (app.toast && toast_shown) {
    app.toast_left -= io.DeltaTime;
    if (app.toast_left <= 0) app.toast.reset();
    else if (app.host().repaint_after) app.host().repaint_after(0.25);
  }
  menu::draw_bar();
  // The sheets come last: a window first shown after a modal in the modal's first frame would
  // trip the toolkit.
  panels::import_dialog(app);
  // The Sync window shows one tab a frame (they share one modal): a tab chosen in this frame is
  // drawn in the next.
  if (app.lr_dialog_open) panels::lightroom_dialog(app);
  else panels::sync_dialog(app);
  onboarding::onboarding(app);
  onboarding::keep_sheet(app);
  share_sheet::share_sheet(app);
  if (app.devshot) {
    auto shot = std::move(app.devshot);
    shot->tick(app);
    app.devshot = std::move(shot);
  }
  // A sheet that appeared this frame is measured now and shown in the next one: ask for it, or an
  // idle window would show it only at the next input.
  bool appearing = false;
  // A sheet sized to its content takes a new size (and is centred again) only in the frame after
  // its content changed: that frame is asked for, and this one's controls are not where they stay.
  bool resizing = false;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    appearing = appearing || (w->Active && (w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0));
    if (w->Active && !w->Hidden && (w->Flags & ImGuiWindowFlags_AlwaysAutoResize)) {
      const ImVec2 next = ImGui::CalcWindowNextAutoFitSize(w);
      resizing = resizing || std::abs(next.x - w->SizeFull.x) >= 1 || std::abs(next.y - w->SizeFull.y) >= 1;
    }
  }
  // The toolbar takes another level in the next frame: asked for now, or an idle window would keep
  // the row laid out for the old width until the next input.
  resizing = panels::sheet_body_resized() || !toolbar_settled || resizing;
  // Content whose size never settles must not hold the frames (or the controls) for ever.
  app.resizing_frames = resizing ? app.resizing_frames + 1 : 0;
  resizing = resizing && app.resizing_frames <= 3;
  if ((appearing || resizing || app.needs_refresh || app.detail_stale || app.lists_stale) && app.host().repaint)
    app.host().repaint();
  chrome::settle_move(app.host().window);
  popups::end_frame();
  probe::end_frame(!resizing);
  ++app.frames;
}

void central_view(App& app) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::GetContentRegionAvail();
  app.grid_rect = grid::Rect{at, ImVec2(at.x + size.x, at.y + size.y)};
  if (app.view == View::Grid || (app.view == View::Loupe && app.zoom_anim.state == grid::ZoomState::Opening))
    grid::grid(app);
  // The loupe and the develop canvas take the area under the toolbar's band.
  if (app.view != View::Grid) app.grid_rect->min.y += chrome::BAND;
  if (app.view == View::Loupe) loupe::draw(app, *app.grid_rect);
  if (app.view == View::Develop) {
    ImGui::SetCursorScreenPos(app.grid_rect->min);
    develop_view::view(app);
  }
  central::original_pill(app);
}

void show_folder_chooser(App& app) {
  if (!app.folder_chooser) return;
  auto answer = app.folder_chooser->show();
  if (!answer) return;
  app.folder_chooser.reset();
  auto then = std::exchange(app.on_folder_chosen, nullptr);
  if (*answer && then) then(app, **answer);
}

}  // namespace frame

}  // namespace brisolt::desktop
