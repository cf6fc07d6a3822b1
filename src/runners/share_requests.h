// The share sheet's requests to the account server, each on a short-lived thread of its own so
// that the window never waits for the network: the form snapshot a request carries, the actions
// behind the sheet's controls with their notices, the worker that runs one action and then lists
// the library's shares to find the album's, and the worker that stops a share. Every worker
// answers exactly once on a channel with room for one message; a receiver dropped meanwhile loses
// the answer, while the requests themselves still reach the server.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "sync/auth.h"
#include "sync/error.h"
#include "sync/shares.h"

namespace brisolt::desktop::share_sheet {

// How long a share's links stay open.
enum class Lasts : std::uint8_t { SevenDays, ThirtyDays, ThreeMonths, Always };

inline constexpr Lasts kAllLasts[] = {Lasts::SevenDays, Lasts::ThirtyDays, Lasts::ThreeMonths, Lasts::Always};
inline constexpr std::int64_t kDayMs = 86'400'000;

std::string_view label(Lasts lasts);
// What a choice adds to the current time; none for Always.
std::optional<std::int64_t> duration_ms(Lasts lasts);
// The end time of a choice made at `now` (Unix milliseconds); none for Always.
std::optional<std::int64_t> end_time(Lasts lasts, std::int64_t now);
// The choice that an existing share's end reads as: none is Always; at most 8 days left (or the
// end passed) is 7 days; at most 31 days is 30 days; later is 3 months.
Lasts lasts_for(std::optional<std::int64_t> expires, std::int64_t now);

// The wall clock (base::wall_now, which tests replace) in Unix milliseconds; 0 before 1970.
std::int64_t now_ms();

// The sheet as a request sees it, copied when the request is made.
struct ShareForm {
  std::optional<brisolt::sync::shares::Share> share;  // as last listed
  std::string title;
  std::string from_name;  // as typed, not trimmed
  std::string library;    // hyphenated lower-case ids
  std::string collection;
  bool allow_originals = false;
  Lasts lasts = Lasts::ThirtyDays;
};

// One request: success with an optional notice for the user, or the client's error.
using ShareAction = std::move_only_function<brisolt::sync::Result<std::optional<std::string>>(brisolt::sync::Session&)>;

struct Listed {
  std::optional<std::string> note;                    // the action's notice
  std::optional<brisolt::sync::shares::Share> share;  // the album's share after the action
};
struct Stopped {};
using Reply = std::variant<Listed, Stopped>;
// What a worker sends: a reply, or the display text of the error.
using Answer = std::expected<Reply, std::string>;
using Pending = base::Receiver<Answer>;

// The id of the album's share, creating it from the form when the form has none; an existing
// share first takes the form's title, sender name and originals permission (its end unchanged).
[[nodiscard]] brisolt::sync::Result<std::string> ensure_share(const ShareForm& form, brisolt::sync::Session& session);

// The first listed share whose album id is exactly `collection`, byte for byte.
std::optional<brisolt::sync::shares::Share> pick(std::vector<brisolt::sync::shares::Share> shares,
                                                 std::string_view collection);

// "Invite sent to {}" for exactly one address reported sent, else "{} invites sent".
std::string invite_notice(std::span<const std::string> sent);

// The actions behind the sheet's controls.
ShareAction list_only();
ShareAction invite(ShareForm form, std::vector<std::string> emails, std::string note);
ShareAction set_password(ShareForm form, std::string password);
ShareAction remove_password_link(ShareForm form);
ShareAction remove_invite(ShareForm form, std::string token);
ShareAction change_lasts(ShareForm form, Lasts lasts);
ShareAction change_originals(ShareForm form, bool allow_originals);

// What `call` and `stop` do on their threads, for callers that want the answer here.
Answer run_call(brisolt::sync::Session& session, std::string_view library, std::string_view collection,
                ShareAction action);
Answer run_stop(brisolt::sync::Session& session, std::string_view share);

// Starts a worker that runs the action, then lists the library's shares, and answers once;
// `arrived` (may be empty) is called after the answer is sent, from the worker's thread.
Pending call(std::shared_ptr<brisolt::sync::Session> session, std::string library, std::string collection,
             ShareAction action, std::function<void()> arrived = {});
// Starts a worker that stops the share and answers Stopped or the error; no listing follows.
Pending stop(std::shared_ptr<brisolt::sync::Session> session, std::string share, std::function<void()> arrived = {});

}  // namespace brisolt::desktop::share_sheet
