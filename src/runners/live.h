// The live change socket: the "sync-live" thread holds one WebSocket to the account server's live
// endpoint for the library, nudges the sync thread when a note names a newer sequence number,
// hands rings to the nearby peers, pings with the text "ping" and reconnects with a back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "model/ids.h"
#include "runners/live_note.h"
#include "runners/requests.h"
#include "runners/sync_runner.h"
#include "sync/auth.h"

namespace brisolt::desktop::sync::live {

inline constexpr std::chrono::seconds kPingEvery{50};

// The server URL without trailing "/", its first "http" made "ws", then
// "/v1/libraries/{library}/live".
std::string endpoint(std::string_view server, const model::LibraryId& library);

struct LiveParts {
  std::filesystem::path catalog;
  std::shared_ptr<brisolt::sync::Session> session;
  base::Sender<Cmd> commands;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::stop_token stop_token;
  std::shared_ptr<std::atomic<std::int64_t>> cursor;
  std::shared_ptr<media::Requests> requests;
  base::Steady clock = base::Steady::system();
  bool allow_plain_anywhere = false;
  std::chrono::milliseconds read_timeout{20'000};
};

// The thread's body: returns when stop is raised, the catalog cannot be opened or the URL is
// not a WebSocket URL; never on a network failure.
void run(LiveParts parts);

}  // namespace brisolt::desktop::sync::live
