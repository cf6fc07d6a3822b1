/*
 * Carries out menu commands by changing the App or calling its methods. menu_frame() publishes a
 * snapshot from menu_state(), then takes the waiting commands and passes each to apply(). The
 * panel toggles and the snapshot share info_shown(), so the menu and the commands agree on whether
 * the info panel is visible. In both sidebar_mode and info_mode, 1 shows the panel and 2 hides it.
 */
#include "app/commands.h"

#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "app/import_state.h"
#include "app/launch.h"
#include "base/log.h"

namespace brisolt::desktop::commands {

namespace {

std::shared_ptr<spdlog::logger> commands_log() { return base::logger("brisolt_desktop::commands"); }

// Thumbnail steps are clamped, so a step out doesn't always undo a step in: 350 grows to 380, not
// 420, and the next step out gives about 317.
constexpr float kThumbMin = 110, kThumbMax = 380, kThumbStep = 1.2f;

// The Grid and Loupe commands both leave Develop through here, because setting view alone would
// not end the develop session.
void leave_develop_to(App& a, View v) {
  a.end_develop_session();
  a.view = v;
  a.scroll_to_focus = true;
}

}  // namespace

// Mode 0 follows the window: the panel shows at a width of 1180 but not at 1179.
bool info_shown(const App& a) { return a.info_mode == 1 || (a.info_mode == 0 && a.window_width >= 1180); }

// Flips what is visible, not the stored mode: from 0 in a wide window it goes to 2. It never sets
// 0 again, so the width no longer matters afterwards.
void toggle_info(App& a) { a.info_mode = info_shown(a) ? 2 : 1; }

// Hides both if either is visible and shows both only when neither is.
void toggle_panels(App& a) {
  const std::uint8_t mode = a.sidebar_mode != 2 || info_shown(a) ? 2 : 1;
  a.sidebar_mode = mode;
  a.info_mode = mode;
}

void next_glass(App& a) {
  switch (a.glass) {
    case Glass::Vibrancy:
      a.glass = Glass::Liquid;
      a.flash("Glass: liquid");
      return;
    case Glass::Liquid:
      a.glass = Glass::Solid;
      a.flash("Glass: off");
      return;
    case Glass::Solid:
      a.glass = Glass::Vibrancy;
      a.flash("Glass: vibrancy");
      return;
  }
}

void select_first(App& a) {
  if (a.focus || a.ids.empty()) return;
  a.select(0);
}

menu::State menu_state(const App& a, bool text_focus) {
  menu::State s;
  s.assets = a.rows.size();
  // With a focus there is at least one target, even if target_count() gives 0; without one there
  // are none.
  s.targets = a.focus ? std::max<std::uint64_t>(1, a.target_count()) : 0;
  s.view = a.view;
  s.busy = text_focus || a.sync_dialog || a.lr_dialog_open || a.share_sheet || a.folder_chooser || a.import_dialog ||
           a.onboarding_step < 2 || a.keep_sheet_open;
  s.info = info_shown(a);
  // The same test as in toggle_panels(). Change the two together, or the menu will disagree with
  // what the command does.
  s.panels = a.sidebar_mode != 2 || info_shown(a);
  s.clipboard = a.develop_clipboard.has_value();
  return s;
}

void apply(App& a, menu::Command c) {
  using menu::Kind;
  switch (c.kind) {
    case Kind::Import: panels::open_import(a, false); return;
    case Kind::Lightroom: a.open_lightroom(); return;
    case Kind::NewAlbum:
      if (a.sidebar_mode == 2) {
        a.sidebar_mode = 1;
        a.info_mode = 1;
      }
      a.album_field_open = true;
      return;
    case Kind::Export: a.start_export(); return;
    case Kind::Sync: a.open_sync_dialog(); return;
    case Kind::SelectAll: a.select_all(); return;
    case Kind::DeselectAll:
      a.selection.collapse();
      a.detail_stale = true;
      return;
    case Kind::CopyEdits: a.develop_copy(); return;
    case Kind::PasteEdits: a.develop_paste(); return;
    case Kind::Find: a.focus_search = true; return;
    case Kind::Trash: a.trash_selected(); return;
    case Kind::Grid:
      if (a.view == View::Loupe) {
        loupe::close(a);
      } else if (a.view == View::Develop) {
        leave_develop_to(a, View::Grid);
      }
      return;
    case Kind::Loupe:
      if (a.view == View::Grid) {
        select_first(a);
        loupe::open(a);
      } else if (a.view == View::Loupe) {
        loupe::close(a);
      } else {
        leave_develop_to(a, View::Loupe);
      }
      return;
    case Kind::Develop:
      select_first(a);
      // select_first() does nothing when ids is empty, so the focus can still be missing here.
      if (a.rows.empty() || !a.focus) return;
      a.view = View::Develop;
      a.zoom_anim.state = grid::ZoomState::Idle;
      a.sync_develop();
      return;
    case Kind::Info: toggle_info(a); return;
    case Kind::Panels: toggle_panels(a); return;
    case Kind::ZoomIn:
      if (a.view == View::Loupe) loupe::request_zoom(a, 1.5f);
      else a.thumb_size = std::min(a.thumb_size * kThumbStep, kThumbMax);
      return;
    case Kind::ZoomOut:
      if (a.view == View::Loupe) loupe::request_zoom(a, 2.0f / 3.0f);
      else a.thumb_size = std::max(a.thumb_size / kThumbStep, kThumbMin);
      return;
    case Kind::OpenStack: a.toggle_stack(); return;
    case Kind::OpenAllStacks: a.toggle_all_stacks(); return;
    case Kind::NextGlass: next_glass(a); return;
    case Kind::Rate:
      // An argument above 5 counts as 5; a value that try_from() refuses changes nothing.
      if (auto r = model::Rating::try_from(std::min<std::uint8_t>(c.arg, 5))) a.edit_selected(model::RatingValue{*r});
      return;
    case Kind::Pick: a.edit_selected(model::FlagValue{model::Flag::pick}); return;
    case Kind::Reject: a.edit_selected(model::FlagValue{model::Flag::reject}); return;
    case Kind::Unflag: a.edit_selected(model::FlagValue{model::Flag::none}); return;
    case Kind::Label: {
      static constexpr model::ColorLabel labels[] = {model::ColorLabel::red, model::ColorLabel::yellow,
                                                     model::ColorLabel::green, model::ColorLabel::blue};
      // Arguments 0 to 3 index the table, so 2 is green; larger ones are ignored.
      if (c.arg < 4) a.toggle_label(labels[c.arg]);
      return;
    }
    case Kind::Stack: a.stack_selection(); return;
    case Kind::Unstack: a.unstack(); return;
    case Kind::MergeHdr: a.merge_hdr(); return;
    case Kind::Straighten:
      if (a.view == View::Develop) a.straighten_develop();
      else a.level_selected();
      return;
    case Kind::Crop: a.crop_start(); return;
    case Kind::ShowOriginal:
      if (a.session) a.session->before = !a.session->before;
      return;
    case Kind::AutoTone: a.develop_auto(); return;
    case Kind::Website:
      if (auto started = launch::open_with("xdg-open", launch::kWebsite); !started)
        commands_log()->warn("website: {}", started.error());
      return;
    // Going back to step 0 also makes menu_state() report busy until onboarding reaches step 2.
    case Kind::GettingStarted: a.onboarding_step = 0; return;
  }
}

void menu_frame(App& a) {
  menu::set_text_editing(ImGui::GetIO().WantTextInput);
  // Published before the commands below run, so their effects reach the menu with the next call's
  // snapshot.
  menu::publish(menu_state(a, ImGui::GetIO().WantTextInput));
  for (const menu::Command c : menu::take()) {
    apply(a, c);
    if (a.host().repaint) a.host().repaint();
  }
  launch::reap();
}

}  // namespace brisolt::desktop::commands
