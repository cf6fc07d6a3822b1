/*
 * Turns each control of the share sheet into a deferred action that runs against a session on a
 * worker thread. An action first makes sure a share exists or works on the known one, and returns
 * a notice or an error; run_call then lists the library's shares so that the answer carries the
 * server's state after the change. The answer goes through a one-message channel whose receiver
 * the caller gets at once. Actions own copies of what they need, since the sheet may change or
 * close before they run.
 */
#include "runners/share_requests.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "sync/auth.h"

namespace brisolt::desktop::share_sheet {

namespace shares = brisolt::sync::shares;
using brisolt::sync::Result;
using brisolt::sync::Session;

namespace {

auto log() { return base::logger("brisolt_desktop::share_sheet"); }

using Answered = base::Sender<Answer>;

// Runs `work` on a thread of the process's set; a thread that cannot start answers with why.
Pending start(std::string name, std::move_only_function<Answer()> work, std::function<void()> arrived) {
  auto [tx, rx] = base::bounded_channel<Answer>(1);
  // tx moves into the thread's closure and is lost with it when the thread cannot start, so a
  // second sender is kept for reporting that. The error is then already in the channel when the
  // receiver is returned.
  Answered fallback = tx;
  auto started =
      base::process_threads().spawn(std::move(name), [tx = std::move(tx), work = std::move(work), arrived]() mutable {
        // A sheet that closed meanwhile dropped its receiver: the answer goes nowhere.
        if (tx.send(work()) && arrived) arrived();
      });
  if (!started) {
    log()->warn("couldn't start a share request: {}", started.error());
    if (!fallback.send(std::unexpected("couldn't start the request: " + started.error()))) {
      // Room for one and nothing sent yet: only a closed receiver refuses, and there is none.
    }
  }
  return std::move(rx);
}

}  // namespace

std::string_view label(Lasts lasts) {
  switch (lasts) {
    case Lasts::SevenDays: return "7 days";
    case Lasts::ThirtyDays: return "30 days";
    case Lasts::ThreeMonths: return "3 months";
    case Lasts::Always: return "Always";
  }
  return "";
}

std::optional<std::int64_t> duration_ms(Lasts lasts) {
  switch (lasts) {
    case Lasts::SevenDays: return 7 * kDayMs;
    case Lasts::ThirtyDays: return 30 * kDayMs;
    // Three months is a fixed 91 days, 7,862,400,000 ms, whatever the calendar says.
    case Lasts::ThreeMonths: return 91 * kDayMs;
    case Lasts::Always: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> end_time(Lasts lasts, std::int64_t now) {
  auto d = duration_ms(lasts);
  if (!d) return std::nullopt;
  return now + *d;
}

Lasts lasts_for(std::optional<std::int64_t> expires, std::int64_t now) {
  if (!expires) return Lasts::Always;
  // Saturating: an end from the server can be anything.
  std::int64_t left = 0;
  // An overflow takes the limit on the side of the true difference: an end near INT64_MIN with a
  // positive now reads as long past and gives SevenDays, instead of wrapping round to a huge time
  // left.
  if (__builtin_sub_overflow(*expires, now, &left)) left = *expires < now ? INT64_MIN : INT64_MAX;
  // The result reflects the time left, not the choice first made: a share opened for 30 days reads
  // as ThirtyDays with 20 days left and as SevenDays with 8.
  if (left <= 8 * kDayMs) return Lasts::SevenDays;
  if (left <= 31 * kDayMs) return Lasts::ThirtyDays;
  return Lasts::ThreeMonths;
}

std::int64_t now_ms() {
  const base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  // Whole milliseconds, the rest cut off: 5 s and 250,999,999 ns give 5250.
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// form.lasts counts just for a new share, with its end measured from the moment this runs rather
// than from when the form was copied. An existing share gets its listed end passed back, because
// the update carries the end along with the other fields.
Result<std::string> ensure_share(const ShareForm& form, Session& session) {
  if (!form.share)
    return shares::create(session, form.library, form.collection, form.title, form.from_name,
                          end_time(form.lasts, now_ms()), form.allow_originals);
  if (auto done = shares::update(session, form.share->id, form.title, form.from_name, form.share->expires,
                                 form.allow_originals);
      !done)
    return std::unexpected(std::move(done.error()));
  return form.share->id;
}

// The list is taken by value so that the match can be moved out of it; the loop returns at once
// and never looks at the moved-from element.
std::optional<shares::Share> pick(std::vector<shares::Share> listed, std::string_view collection) {
  for (auto& s : listed)
    if (s.collection == collection) return std::move(s);
  return std::nullopt;
}

// An empty list takes the plural form, "0 invites sent".
std::string invite_notice(std::span<const std::string> sent) {
  if (sent.size() == 1) return fmt::format("Invite sent to {}", sent[0]);
  return fmt::format("{} invites sent", sent.size());
}

namespace {

std::string share_id(const ShareForm& form) { return form.share ? form.share->id : std::string(); }

}  // namespace

// Succeeds without a request of its own, so run_call goes straight to the listing.
ShareAction list_only() {
  return [](Session&) -> Result<std::optional<std::string>> { return std::nullopt; };
}

ShareAction invite(ShareForm form, std::vector<std::string> emails, std::string note) {
  return [form = std::move(form), emails = std::move(emails),
          note = std::move(note)](Session& s) -> Result<std::optional<std::string>> {
    // This may create the share or save the form's title and sender name, and that stays done on
    // the server even if the invite after it fails.
    auto id = ensure_share(form, s);
    if (!id) return std::unexpected(std::move(id.error()));
    auto sent = shares::invite(s, *id, emails, base::trim_unicode(note));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return invite_notice(*sent);
  };
}

ShareAction set_password(ShareForm form, std::string password) {
  return [form = std::move(form), password = std::move(password)](Session& s) -> Result<std::optional<std::string>> {
    auto id = ensure_share(form, s);
    if (!id) return std::unexpected(std::move(id.error()));
    // The link comes back with the listing that follows.
    if (auto link = shares::set_password(s, *id, password); !link) return std::unexpected(std::move(link.error()));
    return std::string("Password set: the link opens with it now");
  };
}

ShareAction remove_password_link(ShareForm form) {
  // Just the id is kept, so edits to the title or sender name in the form are not sent along with
  // this.
  return [id = share_id(form)](Session& s) -> Result<std::optional<std::string>> {
    if (auto done = shares::remove_password_link(s, id); !done) return std::unexpected(std::move(done.error()));
    return std::string("The password link is gone");
  };
}

ShareAction remove_invite(ShareForm form, std::string token) {
  return [id = share_id(form), token = std::move(token)](Session& s) -> Result<std::optional<std::string>> {
    if (auto done = shares::remove_invite(s, id, token); !done) return std::unexpected(std::move(done.error()));
    return std::nullopt;
  };
}

ShareAction change_lasts(ShareForm form, Lasts lasts) {
  return [form = std::move(form), lasts](Session& s) -> Result<std::optional<std::string>> {
    // The new end comes from the lasts argument, not form.lasts, and counts from when the worker
    // runs. The form's title, sender name and originals permission are sent with it.
    if (auto done = shares::update(s, share_id(form), form.title, form.from_name, end_time(lasts, now_ms()),
                                   form.allow_originals);
        !done)
      return std::unexpected(std::move(done.error()));
    return std::nullopt;
  };
}

ShareAction change_originals(ShareForm form, bool allow_originals) {
  return [form = std::move(form), allow_originals](Session& s) -> Result<std::optional<std::string>> {
    // The listed end goes back unchanged, so switching the permission does not extend or shorten
    // the share.
    const std::optional<std::int64_t> expires = form.share ? form.share->expires : std::nullopt;
    if (auto done = shares::update(s, share_id(form), form.title, form.from_name, expires, allow_originals); !done)
      return std::unexpected(std::move(done.error()));
    return std::nullopt;
  };
}

// The action must come before the listing, or the answer would show the share as it was before the
// change. A failed action skips the listing; a failed listing answers with its own error, and the
// action's notice is dropped.
Answer run_call(Session& session, std::string_view library, std::string_view collection, ShareAction action) {
  auto note = action(session);
  if (!note) return std::unexpected(note.error().display());
  auto listed = shares::list(session, library);
  if (!listed) return std::unexpected(listed.error().display());
  return Listed{std::move(*note), pick(std::move(*listed), collection)};
}

Answer run_stop(Session& session, std::string_view share) {
  if (auto done = shares::stop(session, share); !done) return std::unexpected(done.error().display());
  return Stopped{};
}

Pending call(std::shared_ptr<Session> session, std::string library, std::string collection, ShareAction action,
             std::function<void()> arrived) {
  // The closure owns the strings because run_call just views them, and its shared_ptr keeps the
  // session alive until the worker is done, even if the sheet has let go of it.
  return start(
      "share-request",
      [session = std::move(session), library = std::move(library), collection = std::move(collection),
       action = std::move(action)]() mutable { return run_call(*session, library, collection, std::move(action)); },
      std::move(arrived));
}

Pending stop(std::shared_ptr<Session> session, std::string share, std::function<void()> arrived) {
  return start(
      "share-stop", [session = std::move(session), share = std::move(share)] { return run_stop(*session, share); },
      std::move(arrived));
}

}  // namespace brisolt::desktop::share_sheet
