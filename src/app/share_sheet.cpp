/*
 * Runs the share sheet around its drawing, one step per frame and without waiting for the network.
 * before_drawing() starts the first listing and collects the answer of the pending request;
 * after_drawing() turns the user's choice into a new request or closes the sheet. Both work on the
 * sheet held by the App, and a single `pending` slot carries a request from the frame that starts
 * it to the frame that takes its answer. The remaining functions are helpers that copy the form,
 * take in a listing or build the texts shown.
 */
#include "app/share_sheet.h"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/text.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::share_sheet {

namespace shares = brisolt::sync::shares;

namespace {

// Made on first use and kept for the life of the process. It is null when the system lacks the
// locale, which initial() checks for.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// A fixed ASCII set: the locale plays no part, and bytes of multi-byte characters never match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// `s` refers into the App's optional, so each path that resets the sheet returns at once. Without
// a session the sheet is still drawn, but no listing starts.
bool before_drawing(App& a) {
  if (!a.share_sheet) return false;
  if (!a.syncer) {
    a.flash_note("Sign in (Sync) to share albums");
    a.share_sheet.reset();
    return false;
  }
  ShareSheet& s = *a.share_sheet;
  const auto session = a.syncer->session;
  const std::string library = a.catalog.library.to_string();
  const std::string collection = s.collection.to_string();
  if (!s.loaded && !s.pending && session)
    s.pending.emplace(call(session, library, collection, list_only(), a.host().repaint));
  if (s.pending) {
    if (auto answer = s.pending->try_recv()) {
      // The answer is already held in a local, so the slot can be freed first; the sheet is then
      // ready for another request whichever kind of answer came.
      s.pending.reset();
      if (!*answer) {
        s.error = std::move(answer->error());
      } else if (std::holds_alternative<Stopped>(**answer)) {
        // The toast reads the title, so it has to come before the reset that destroys it.
        a.flash("\u201c{}\u201d isn't shared any more", s.title);
        a.share_sheet.reset();
        return false;
      } else {
        apply(s, std::get<Listed>(std::move(**answer)), now_ms());
        if (a.syncer->requests) a.syncer->requests->wake();
      }
    } else if (s.pending->finished()) {
      // A worker that ended without answering: nothing more will come.
      s.pending.reset();
    }
  }
  // Keeps frames coming while an answer is due, even if nothing else asks for one.
  if (s.pending && a.host().repaint_after) a.host().repaint_after(kPollSeconds);
  if (s.share && s.share->link) s.link_on = true;
  return true;
}

// The sheet may be gone by now, so it is looked up again. Without a session a chosen stop or
// request is dropped, while closing still works.
void after_drawing(App& a, Chosen chosen) {
  if (!a.share_sheet) return;
  ShareSheet& s = *a.share_sheet;
  // Copied each frame, so the name outlives the sheet.
  a.share_from_name = s.from_name;
  const auto session = a.syncer ? a.syncer->session : nullptr;
  if (session) {
    // Stopping wins when both are chosen in one frame. Either way emplace() replaces a request
    // still in the slot.
    if (chosen.stop) {
      s.pending.emplace(stop(session, s.share ? s.share->id : std::string(), a.host().repaint));
    } else if (chosen.request) {
      s.notice.reset();
      s.error.reset();
      s.pending.emplace(call(session, a.catalog.library.to_string(), s.collection.to_string(),
                             std::move(*chosen.request), a.host().repaint));
    }
  }
  // Last, because `s` dangles once the sheet is reset.
  if (chosen.close) a.share_sheet.reset();
}

ShareForm form_of(const ShareSheet& s, std::string library) {
  ShareForm f;
  f.share = s.share;
  f.title = s.title;
  f.from_name = s.from_name;
  f.library = std::move(library);
  f.collection = s.collection.to_string();
  f.allow_originals = s.allow_originals;
  f.lasts = s.lasts;
  return f;
}

// The settings are taken from the first listing alone, so later answers do not overwrite what the
// user has changed in the sheet since. They are read before the share is moved into the sheet.
void apply(ShareSheet& s, Listed listed, std::int64_t now) {
  if (listed.share && !s.loaded) {
    s.allow_originals = listed.share->allow_originals;
    s.lasts = lasts_for(listed.share->expires, now);
    if (!listed.share->from_name.empty()) s.from_name = listed.share->from_name;
  }
  s.loaded = true;
  s.share = std::move(listed.share);
  s.error.reset();
  s.notice = std::move(listed.note);
}

std::vector<std::string> addresses(std::string_view field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A start equal to the size is allowed and yields an empty piece, which is dropped; the next
  // start is past the size and ends the loop.
  while (start <= field.size()) {
    std::size_t end = field.find_first_of(", ;\n", start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view piece = field.substr(start, end - start);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (piece.find('@') != std::string_view::npos && piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string invite_label(std::size_t n) { return n <= 1 ? std::string("Invite") : fmt::format("Invite {}", n); }

// Steps over whole UTF-8 sequences: six Cyrillic letters take 12 bytes but count as 6.
bool password_ok(std::string_view password) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < password.size(); i += base::utf8_at(password, i).size) ++chars;
  return chars >= 6;
}

// Units are rounded down: 5,400,000 ms is 5400 s and reads "1 h ago". An instant in the future
// gives a negative difference and reads "just now".
std::string ago(std::int64_t instant, std::int64_t now) {
  std::int64_t d = 0;
  // A difference that does not fit is clamped to the end of the range on its own side.
  if (__builtin_sub_overflow(now, instant, &d)) d = now < instant ? INT64_MIN : INT64_MAX;
  const std::int64_t s = std::max<std::int64_t>(d / 1000, 0);
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return fmt::format("{} min ago", s / 60);
  if (d < 86'400'000) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} days ago", s / 86400);
}

std::string count_text(std::uint64_t n) { return n == 1 ? std::string("1 photo") : thousands(n) + " photos"; }

// For -1500 ms the division gives -1 and the remainder is -500, so the second is -2.
std::string end_date(std::int64_t unix_ms) {
  // Floor division: an instant before 1970 belongs to the second before it.
  const std::int64_t secs = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  const auto t = static_cast<time_t>(secs);
  tm local{};
  if (!localtime_r(&t, &local)) return "";
  // Four-digit years: a server's end beyond them is no date anyone can read.
  if (local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) return "";
  char buf[64];
  const std::size_t n = strftime(buf, sizeof buf, "%-d %B %Y", &local);
  return std::string(buf, n);
}

// Expiry is tested before the end date, since an expired share may carry one too.
std::string status_text(const ShareSheet& s) {
  if (!s.share) return s.loaded ? "not shared yet" : "";
  if (s.share->expired) return "the links have expired";
  if (s.share->expires) return "shared until " + end_date(*s.share->expires);
  return "shared";
}

std::string subtitle(std::uint64_t count, const ShareSheet& s) {
  const std::string status = status_text(s);
  if (status.empty()) return count_text(count);
  return count_text(count) + " \u00b7 " + status;
}

std::string sender_line(std::string_view from_name) {
  const std::string_view name = base::trim_unicode(from_name);
  return fmt::format("Invites come from {}", name.empty() ? std::string_view("you (no name yet)") : name);
}

// An invite marked as opened but without a time of visit still reads "Invited", because there is
// no instant to show.
std::pair<std::string, bool> invite_pill(const shares::Invite& invite, std::int64_t now) {
  if (invite.opened && invite.last_seen) return {"Opened \u00b7 " + ago(*invite.last_seen, now), true};
  return {"Invited " + ago(invite.created, now), false};
}

// An address that starts with malformed UTF-8 also gives an empty text. Without the UTF-8 locale,
// letters outside ASCII are kept as typed.
std::string initial(std::string_view email) {
  if (email.empty()) return "";
  const base::Utf8Sequence first = base::utf8_at(email, 0);
  if (!first.valid) return "";
  std::string out;
  if (first.cp == U'\u00DF') return "SS";  // the one common letter whose upper case is two
  char32_t up = first.cp;
  if (up < 0x80) {
    if (up >= 'a' && up <= 'z') up -= 32;
  } else if (const locale_t loc = utf8_ctype()) {
    up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(up), loc));
  }
  base::append_utf8(out, up);
  return out;
}

}  // namespace brisolt::desktop::share_sheet
