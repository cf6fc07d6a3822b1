// The account actions: opening the Sync window, joining the account after a link, signing out.
#include <fmt/format.h>

#include "app/app.h"
#include "app/folders.h"
#include "base/log.h"
#include "base/thread.h"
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
  // The Sync window takes the place of the first-run sheet (whose own link choice comes here).
  onboarding_step = 2;
}

std::expected<void, std::string> App::sync_connect(brisolt::sync::Credentials credentials, LibraryChoice choice) {
  auto session = std::make_shared<brisolt::sync::Session>(credentials);
  if (choice.join) {
    if (auto adopted = catalog.adopt_library(*choice.join); !adopted) return std::unexpected(adopted.error().display());
  } else if (auto registered = session->register_library(catalog.library, "Photos"); !registered) {
    return std::unexpected(registered.error().display());
  }
  // Under the library this catalog is now: a joined library's identity, not the one it had.
  const auto store = brisolt::sync::Store::for_catalog(paths.catalog, catalog.library);
  if (auto saved = store.save(credentials); !saved)
    return std::unexpected(fmt::format("can't keep the sign-in: {}", saved.error().message));
  const auto pictures = host_.pictures ? host_.pictures() : std::nullopt;
  sync::Syncer started = host_.start_syncer(paths.catalog, media_paths(paths, copy_dest, optimize_storage, pictures),
                                            std::move(credentials), host_.repaint);
  // Assigning over a running syncer stops and joins its runners first.
  if (syncer) *syncer = std::move(started);
  else syncer.emplace(std::move(started));
  linked = true;
  return {};
}

void App::sync_sign_out() {
  const auto store = brisolt::sync::Store::for_catalog(paths.catalog, catalog.library);
  if (syncer) {
    std::shared_ptr<brisolt::sync::Session> session = syncer->session;
    syncer.reset();  // raises the stop flag: the runners end by themselves
    if (session) {
      auto told = base::process_threads().spawn("sign-out", [session] {
        if (auto r = session->sign_out(); !r)
          account_log()->info("the server did not hear the sign-out: {}", r.error().display());
      });
      if (!told) account_log()->warn("can't tell the server about the sign-out: {}", told.error());
    }
  }
  store.clear();
  linked = false;
  flash("Signed out; this library no longer syncs");
}

}  // namespace brisolt::desktop
