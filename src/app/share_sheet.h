// The share sheet's state and what it does each frame apart from drawing: the first listing, the
// one pending request and its answer, the form that requests copy, the texts the sheet shows,
// and closing. The drawing (views/share_sheet.h) reports what the user chose in a `Chosen`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ids.h"
#include "runners/share_requests.h"
#include "sync/shares.h"

namespace brisolt::desktop {

class App;

namespace share_sheet {

struct ShareSheet {
  model::CollectionId collection;
  std::string title;  // the album's name; empty when it is not listed
  std::optional<brisolt::sync::shares::Share> share;
  bool loaded = false;  // a listing arrived since the sheet opened
  std::optional<Pending> pending;
  std::string emails, note, password;
  std::string from_name;
  bool editing_name = false;
  Lasts lasts = Lasts::ThirtyDays;
  bool allow_originals = false;
  bool link_on = false;
  std::optional<std::string> notice;
  std::optional<std::string> error;
};

// What the drawn sheet asked for in one frame.
struct Chosen {
  bool close = false;
  bool stop = false;
  std::optional<ShareAction> request;
};

// How long the sheet waits between looks at a pending answer when nothing else draws a frame.
inline constexpr double kPollSeconds = 0.15;

// Steps of a frame before drawing: closes the sheet without a running sync (with the sign-in
// toast), starts the first listing, takes a pending answer. False when there is no sheet to draw.
bool before_drawing(App& a);
// Steps after drawing: keeps the sender name, starts what was chosen, closes when asked.
void after_drawing(App& a, Chosen chosen);

// The form every request of this frame copies.
ShareForm form_of(const ShareSheet& s, std::string library);
// Takes a listing: the share's settings the first time, the share, the notice.
void apply(ShareSheet& s, Listed listed, std::int64_t now);

// The pieces of the e-mail field, split at ",", " ", ";" and line feeds and trimmed, that hold an
// at sign and a full stop, in typed order, duplicates kept.
std::vector<std::string> addresses(std::string_view field);
// "Invite", or "Invite {n}" above one address.
std::string invite_label(std::size_t n);
// At least 6 characters (not bytes).
bool password_ok(std::string_view password);
// "just now", "{} min ago", "{} h ago", "{} days ago" for an instant before `now` (Unix ms).
std::string ago(std::int64_t instant, std::int64_t now);
// "1 photo", else "{} photos" with thousands separated.
std::string count_text(std::uint64_t n);
// "5 March 2026" in the local time zone; empty outside the years 1 to 9999.
std::string end_date(std::int64_t unix_ms);
// The header's status: "not shared yet", "the links have expired", "shared until {}", "shared",
// or empty before the first listing.
std::string status_text(const ShareSheet& s);
// "{count} · {status}", or the count alone.
std::string subtitle(std::uint64_t count, const ShareSheet& s);
// "Invites come from {}" with the name trimmed, or "you (no name yet)".
std::string sender_line(std::string_view from_name);
// The invitee's pill: "Opened · {}" after a visit, else "Invited {}"; true for the green one.
std::pair<std::string, bool> invite_pill(const brisolt::sync::shares::Invite& invite, std::int64_t now);
// The first character of the address in upper case; empty for an empty address.
std::string initial(std::string_view email);

}  // namespace share_sheet
}  // namespace brisolt::desktop
