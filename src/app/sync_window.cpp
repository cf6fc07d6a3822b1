/*
 * Keeps the Sync window's state moving, apart from drawing it. Start, poll and approve requests
 * share the dialog's single reply slot, and take_reply empties it and moves the dialog to its next
 * stage. A started link goes straight on to polling without another click. Other functions work
 * out what the window offers and shows, while finish applies the chosen actions and decides
 * whether the dialog goes back into the application or is dropped, which closes it.
 */
#include "app/sync_window.h"

#include <fmt/format.h>

#include "app/app.h"
#include "base/log.h"

namespace brisolt::desktop::syncwin {

std::shared_ptr<spdlog::logger> window_log() { return base::logger("brisolt_desktop::sync_window"); }

FrameValues frame_values(const App& a, const SyncDialog& d) {
  FrameValues f;
  f.signed_in = a.syncer.has_value();
  f.library_empty = a.stats.assets <= 0;
  if (d.approved)
    for (const auto& lib : d.approved->second)
      if (lib.id == a.catalog.library) f.on_account = true;
  // A missing setting counts as off: the && is evaluated before the ?:, so a null pointer gives 0.
  f.keep_mode = a.optimize_storage && a.optimize_storage->load() ? 1 : 0;
  return f;
}

// Returns true while an answer is still awaited, including when a Started reply has just been
// followed by a poll.
bool take_reply(App& a, SyncDialog& d) {
  if (d.reply) {
    std::optional<ReplyMsg> msg = d.reply->try_recv();
    if (!msg && d.reply->finished()) {
      // The worker ended without a word (its stop flag): nothing is awaited any more.
      d.reply.reset();
    } else if (msg) {
      // Emptied before the message is handled, because the Started branch puts the poll's receiver
      // into the same slot. Resetting afterwards would throw that receiver away.
      d.reply.reset();
      if (!*msg) {
        // An error ends a link that was waiting for approval. In the other stages the stage stays,
        // so a failed approval of another computer's code changes just the message.
        if (d.stage == LinkStage::AwaitingApproval) {
          d.stage = LinkStage::NotLinked;
          d.link.reset();
        }
        d.message = std::move(msg->error());
      } else {
        std::visit(
            [&](auto& r) {
              using R = std::decay_t<decltype(r)>;
              if constexpr (std::is_same_v<R, reply::Started>) {
                d.message.reset();
                d.stage = LinkStage::AwaitingApproval;
                if (d.open_page && a.host().open_page) a.host().open_page(r.link.url);
                // A new flag for each poll: after a cancel the old one stays true and would stop
                // this worker at once. An earlier worker keeps its own flag.
                d.stop = std::make_shared<std::atomic<bool>>(false);
                d.reply = poll_link(trimmed(d.server), r.link, d.stop, LinkOptions{a.host().link_clock});
                // Moved last, since opening the page and starting the poll both read `r.link`.
                d.link = std::move(r.link);
              } else if constexpr (std::is_same_v<R, reply::Approved>) {
                d.stage = LinkStage::ChooseLibrary;
                d.message.reset();
                d.link.reset();
                d.approved.emplace(std::move(r.credentials), std::move(r.libraries));
              } else if constexpr (std::is_same_v<R, reply::Expired>) {
                d.stage = LinkStage::NotLinked;
                d.link.reset();
                d.message = kExpiredText;
              } else {
                d.notice = fmt::format("{} is linked to your account.", r.name);
              }
            },
            **msg);
      }
    }
  }
  // The link workers are started without a callback, so the window asks for another frame in a
  // quarter of a second to look at the channel again.
  if (d.reply && a.host().repaint_after) a.host().repaint_after(0.25);
  return d.reply.has_value();
}

// Joining is offered just to a library without photos. With two other libraries on the account, an
// empty catalog gets JoinList, and one that holds photos gets PutOnAccount.
Choose choose_view(const FrameValues& f, const SyncDialog& d) {
  const bool any = d.approved && !d.approved->second.empty();
  if (f.library_empty && any && !f.on_account) return Choose::JoinList;
  if (!f.on_account) return Choose::PutOnAccount;
  return Choose::OnAccount;
}

const char* start_label(Choose c) { return c == Choose::JoinList ? "Start a new library" : "Start syncing"; }

std::string short_id(const model::LibraryId& id) { return id.to_string().substr(0, 8); }

std::vector<std::string> join_ids(const std::vector<brisolt::sync::LibraryInfo>& libraries) {
  std::vector<std::string> out;
  out.reserve(libraries.size());
  for (const auto& lib : libraries) {
    const std::string text = lib.id.to_string();
    // Group ends in the hyphenated text: 8, 13, 18, 23, then the whole.
    std::size_t shown = 8;
    // Lengthens the shown id until it differs from those of libraries with the same name. If two
    // share the first 8 characters but differ in the second group, `shown` goes from 8 to 13. It
    // carries over from one comparison to the next, so it does not shrink again.
    for (const auto& other : libraries) {
      if (other.name != lib.name || other.id == lib.id) continue;
      const std::string o = other.id.to_string();
      while (shown < text.size() && text.compare(0, shown, o, 0, shown) == 0) {
        // The search starts one past `shown`, because `shown` itself may stand on the hyphen found
        // last time.
        const std::size_t next = text.find('-', shown + 1);
        shown = next == std::string::npos ? text.size() : next;
      }
    }
    out.push_back(text.substr(0, shown));
  }
  return out;
}

bool should_link(SyncDialog& d, bool clicked, bool working) {
  if (working) return false;
  if (trimmed(d.server).empty()) return false;
  if (clicked) return true;
  // Reads and clears the request together, so it starts one link. The earlier returns for a busy
  // window or an empty server leave it set for a later frame.
  return std::exchange(d.link_now, false);
}

// The stage stays as it is until the Started reply arrives; until then just the filled reply slot
// shows that work is under way.
void start_linking(const App& a, SyncDialog& d) {
  d.reply = start_link(trimmed(d.server), a.catalog.device);
  d.message.reset();
}

void approve(const App& a, SyncDialog& d) {
  if (!a.syncer || !a.syncer->session) return;
  d.reply = approve_link(a.syncer->session, approve_code(d.code));
  d.notice.reset();
  d.message.reset();
}

// The flag ends a poll worker at its next look. A start request does not watch it, but with the
// receiver dropped its late answer has nowhere to go.
void cancel(SyncDialog& d) {
  d.stop->store(true);
  d.reply.reset();
  d.link.reset();
  d.stage = LinkStage::NotLinked;
}

OverviewData overview_data(const App& a, const SyncDialog& d) {
  if (d.overview) return *d.overview;
  OverviewData o;
  if (a.syncer) {
    if (a.syncer->sync_status) o.status = a.syncer->status();
    if (a.syncer->session) o.email = a.syncer->session->credentials().email;
    if (a.syncer->media_mutex && a.syncer->media_status) {
      // The status is copied under its mutex, so drawing works on a snapshot and does not hold the
      // lock.
      const std::lock_guard lock(*a.syncer->media_mutex);
      o.media = *a.syncer->media_status;
    }
  }
  return o;
}

// Takes the dialog by value: a return before the last line drops it, and the final move keeps the
// window open. The returns that close it set `stop` first, so a running poll ends too.
void finish(App& a, SyncDialog d, const Actions& act, std::uint8_t keep_before, std::uint8_t keep_after) {
  bool close = act.close;
  if (keep_after != keep_before) a.keep_chosen(keep_after != 0);
  if (a.syncer && act.sync_now) a.syncer->nudge();
  if (act.sign_out) {
    a.sync_sign_out();
    close = true;
  }
  if (d.approved && act.choice) {
    // The window stays, working, until the connect worker answers (App::take_connect closes it).
    d.message.reset();
    // A connection that cannot be started leaves the window open with the reason as its message.
    if (auto joining = a.sync_connect(d.approved->first, *act.choice); !joining) {
      window_log()->info("joining the account failed: {}", joining.error());
      d.message = joining.error();
    }
  }
  if (act.tab == 1) {
    d.stop->store(true);
    a.open_lightroom();
    return;
  }
  if (close) {
    d.stop->store(true);
    return;
  }
  a.sync_dialog = std::move(d);
}

// Builds fixed figures, with `now` passed in to set the last sync: 90 seconds earlier, or `now`
// itself for "plain". An empty variant also shows received files, and "busy" shows 9,410 of 12,256
// previews done.
OverviewData demo_overview(std::string_view variant, base::WallTime now) {
  OverviewData o;
  sync::Status s;
  s.phase.value = sync::Phase::Idle{};
  s.last_synced = base::WallTime{now.seconds - 90, now.nanos};
  s.live = true;
  s.pushed = 214;
  s.pulled = 1'032;
  o.email = "ana@example.com";
  media::MediaStatus& m = o.media;
  m.previews_total = 12'256;
  m.previews_done = 12'256;
  m.archive_gb = 200;
  m.archived_bytes = 48'700'000'000;
  m.cloud_only = 3'112;
  m.peers_on = true;
  peers::NearbyMac mac;
  if (variant == "plain") {
    s.last_synced = now;
    mac.name = "Travel laptop";
    mac.reachable = false;
  } else {
    mac.name = "Studio desktop";
    mac.reachable = true;
    if (variant.empty()) mac.received = {12, 372'000'000};
  }
  if (variant == "busy") {
    s.phase.value = sync::Phase::Syncing{};
    m.previews_done = 9'410;
    m.stage = "Sending previews";
    m.stage_done = 9'410;
    m.stage_total = 12'256;
    m.to_archive_bytes = 6'300'000'000;
    m.fetching_since = base::SteadyTime{};
  }
  m.macs.push_back(std::move(mac));
  o.status = std::move(s);
  return o;
}

}  // namespace brisolt::desktop::syncwin
