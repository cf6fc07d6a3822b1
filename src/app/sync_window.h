// The Sync window's logic without drawing: taking a worker's answer, what the account screens
// offer, starting the workers, and carrying out what the user did in a frame. The view
// (views/sync_window.cpp) draws from these and reports the clicks back in `Actions`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/overview.h"
#include "app/sync_link.h"
#include "base/log.h"

namespace brisolt::desktop {

class App;

namespace syncwin {

inline constexpr const char* kExpiredText = "The code expired before it was approved. Try again.";

// The log of the window's comings, goings and choices.
std::shared_ptr<spdlog::logger> window_log();

// What the user did in one frame of the window.
struct Actions {
  bool close = false;
  bool sign_out = false;
  bool sync_now = false;
  bool cancel = false;  // stage 1: stop waiting for approval
  std::optional<LibraryChoice> choice;
  std::optional<std::uint8_t> tab;  // 1: the Lightroom tab
};

// Read from the App once a frame.
struct FrameValues {
  bool signed_in = false;      // a Syncer runs
  bool library_empty = false;  // no visible photo in the last statistics
  bool on_account = false;     // the approved libraries include this catalog's
  std::uint8_t keep_mode = 0;  // 1 Optimize, 0 Keep all
};
FrameValues frame_values(const App& a, const SyncDialog& d);

// Step one of a frame: a worker's answer, if one came, acted on. True while an answer is still
// awaited afterwards (the frame is "working").
bool take_reply(App& a, SyncDialog& d);

// What stage 2 offers.
enum class Choose : std::uint8_t { JoinList, PutOnAccount, OnAccount };
Choose choose_view(const FrameValues& f, const SyncDialog& d);
// "Start a new library" beside the join list, else "Start syncing".
const char* start_label(Choose c);
// The first 8 characters of a library identifier's text.
std::string short_id(const model::LibraryId& id);
// The identifier text shown on each library's join button, in list order: the first 8
// characters, or, where another library of the same name shows the same ones (two made within a
// minute), as many of the identifier's groups as tell them apart.
std::vector<std::string> join_ids(const std::vector<brisolt::sync::LibraryInfo>& libraries);

// Stage 0: whether linking starts this frame (a click, or the first-run request once the server
// field holds text); reads and clears `link_now` only when it can act on it.
bool should_link(SyncDialog& d, bool clicked, bool working);
// Starts the link-start worker with the trimmed server text.
void start_linking(const App& a, SyncDialog& d);
// "Approve": with a Syncer, the approve worker with the trimmed, upper-cased code.
void approve(const App& a, SyncDialog& d);
// "Cancel" in stage 1.
void cancel(SyncDialog& d);

// The overview shown this frame: the screenshot figures, else made afresh from the runners.
OverviewData overview_data(const App& a, const SyncDialog& d);

// The rest of the frame, after drawing: keep mode, sync now, sign out, joining, the tab switch
// and closing. The state goes back into the App unless the window closed.
void finish(App& a, SyncDialog d, const Actions& act, std::uint8_t keep_before, std::uint8_t keep_after);

// The screenshot mode's demonstration figures ("", "busy" or "plain").
OverviewData demo_overview(std::string_view variant, base::WallTime now);

}  // namespace syncwin
}  // namespace brisolt::desktop
