// The account actions: opening the Sync window, joining the account after a link, signing out.
#include <fmt/format.h>

#include "app/app.h"
#include "app/folders.h"
#include "app/sync_window.h"
#include "base/log.h"
#include "sync/store.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> account_log() { return base::logger("brisolt_desktop::account"); }

}  // namespace

void App::open_sync_dialog() {
  const auto store = brisolt::sync::Store::for_catalog(paths.catalog, catalog.library);
  SyncDialog d;
  d.server = store.server().value_or(default_server());
  sync_dialog = std::move(d);
  syncwin::window_log()->info("Sync window: asked for");
  // The Sync window takes the place of the first-run sheet (whose own link choice comes here).
  onboarding_step = 2;
}

std::expected<void, std::string> App::sync_connect(brisolt::sync::Credentials credentials, LibraryChoice choice) {
  if (connecting) return std::unexpected(std::string("Still joining the account; one moment."));
  if (choice.join) {
    if (auto adopted = catalog.adopt_library(*choice.join); !adopted) return std::unexpected(adopted.error().display());
  }
  // Under the library this catalog is now: a joined library's identity, not the one it had.
  connecting = connect_account(std::move(credentials), std::move(choice), catalog.library,
                               brisolt::sync::Store::for_catalog(paths.catalog, catalog.library), host_.repaint);
  return {};
}

void App::take_connect() {
  if (signing_out) {
    if (auto done = signing_out->try_recv()) {
      signing_out.reset();
      finish_sign_out(std::move(*done));
    } else if (signing_out->finished()) {
      signing_out.reset();
    }
  }
  if (!connecting) return;
  if (auto answer = connecting->try_recv()) {
    connecting.reset();
    finish_connect(std::move(*answer));
  } else if (connecting->finished()) {
    connecting.reset();
  }
}

void App::finish_connect(ConnectMsg answer) {
  if (!answer) {
    account_log()->info("joining the account failed: {}", answer.error());
    if (sync_dialog) sync_dialog->message = answer.error();
    else flash_failure(answer.error());
    return;
  }
  const auto pictures = host_.pictures ? host_.pictures() : std::nullopt;
  sync::Syncer started = host_.start_syncer(paths.catalog, media_paths(paths, copy_dest, optimize_storage, pictures),
                                            std::move(answer->credentials), host_.repaint);
  // Assigning over a running syncer stops and joins its runners first.
  if (syncer) *syncer = std::move(started);
  else syncer.emplace(std::move(started));
  linked = true;
  needs_refresh = true;
  lists_stale = true;
  detail_stale = true;
  flash(answer->choice.join ? "Joined; your photos' edits are on their way" : "Sync is on");
  if (sync_dialog) {
    sync_dialog->stop->store(true);
    sync_dialog.reset();
  }
}

void App::sync_sign_out() {
  std::shared_ptr<brisolt::sync::Session> session;
  if (syncer) {
    session = syncer->session;
    syncer.reset();  // raises the stop flag: the runners end by themselves
  }
  // Clearing the secret store and telling the server both block: a worker does them.
  signing_out = sign_out_account(std::move(session), brisolt::sync::Store::for_catalog(paths.catalog, catalog.library),
                                 host_.repaint);
  linked = false;
}

void App::finish_sign_out(SignOutMsg answer) {
  if (!answer) {
    account_log()->warn("sign-out failed: {}", answer.error());
    flash(fmt::format("Sign-out failed: {}; the next start signs in again", answer.error()));
    return;
  }
  flash("Signed out; this library no longer syncs");
}

}  // namespace brisolt::desktop
