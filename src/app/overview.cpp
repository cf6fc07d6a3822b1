/*
 * Each function works from its arguments alone and keeps nothing between calls; the current time
 * is passed in too. overview_text fills the three rows in turn, choosing each detail line from a
 * chain of conditions in which the first match wins, and leaves sizes, times, error texts and
 * nearby computers to the smaller functions above it. Those round in integers and use decimal
 * units, so a gigabyte is 1,000,000,000 bytes and a megabyte 1,000,000.
 */
#include "app/overview.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "toolkit/widgets.h"

namespace brisolt::desktop {

namespace {

constexpr std::uint64_t kGb = 1'000'000'000;
constexpr std::uint64_t kMb = 1'000'000;

// Counts tenths of a gigabyte, then splits them with / and %: 1,050,000,000 bytes are 10 tenths
// with 50,000,000 left, exactly half a tenth, so 11 tenths and "1.1 GB". Doubling the remainder,
// instead of adding half a tenth to bytes, keeps the largest counts from overflowing.
std::string gigabytes(std::uint64_t bytes) {
  // One decimal, rounded half up in integers (a double would misround 1.05 GB).
  const std::uint64_t tenths = bytes / (kGb / 10) + ((bytes % (kGb / 10)) * 2 >= kGb / 10 ? 1 : 0);
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

// Rounds half up: 1,499,999 bytes give 1 and 1,500,000 give 2. Anything under 500,000 gives 0,
// which nearby_size lifts to 1.
std::uint64_t rounded_mb(std::uint64_t bytes) { return bytes / kMb + ((bytes % kMb) * 2 >= kMb ? 1 : 0); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char of a UTF-8 text can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr const char* kSameEverywhere = "Ratings, edits and albums are the same on every computer.";

}  // namespace

std::string overview_size(std::uint64_t bytes) {
  if (bytes > kGb - 1) return gigabytes(bytes);
  return fmt::format("{} MB", rounded_mb(bytes));
}

std::string nearby_size(std::uint64_t bytes) {
  if (bytes >= kGb) return gigabytes(bytes);
  return fmt::format("{} MB", std::max<std::uint64_t>(1, rounded_mb(bytes)));
}

std::string nearby_traffic(std::uint64_t count) {
  if (count == 1) return "1 original";
  return fmt::format("{} originals", thousands(count));
}

std::string nearby_line(const peers::NearbyMac& mac) {
  // Only directions with a nonzero count get a part, so a computer without traffic shows just its
  // name and reachability. In received and sent, first is the number of originals and second their
  // bytes.
  std::vector<std::string> parts;
  if (mac.received.first != 0)
    parts.push_back(
        fmt::format("{} from it ({})", nearby_traffic(mac.received.first), nearby_size(mac.received.second)));
  if (mac.sent.first != 0)
    parts.push_back(fmt::format("{} sent to it ({})", nearby_traffic(mac.sent.first), nearby_size(mac.sent.second)));
  std::string suffix;
  if (!parts.empty()) suffix = fmt::format(" · {} since Brisolt started", fmt::join(parts, " · "));
  return fmt::format("{} {}{}", mac.name, mac.reachable ? "is reachable" : "isn't reachable", suffix);
}

std::optional<std::string> friendly_media_error(std::string_view error) {
  // The order of the tests decides when several fragments fit: "connection lost, wait" gets the
  // break sentence, not the network one. None leaves the row without an error, and a text that
  // fits nothing is quoted in its lower-cased form.
  const std::string t = lower(error);
  if (has(t, "already being uploaded")) return std::nullopt;
  if (has(t, "wait") || has(t, "slow down") || has(t, "budget"))
    return "Taking a break: today's upload allowance is used up or the server asked to slow down. It carries on by "
           "itself.";
  if (has(t, "full")) return "The cloud space for this library is full; older parked photos free up room after a week.";
  if (has(t, "network") || has(t, "connect") || has(t, "dns") || has(t, "timed out"))
    return "Can't reach Brisolt right now; it tries again in a minute.";
  return fmt::format("Something went wrong ({}); it tries again in a minute.", t);
}

std::string synced_text(const std::optional<base::WallTime>& last, base::WallTime now) {
  if (!last) return "Synced";
  // Counts whole elapsed seconds: from 100.9 s to 160.1 s the difference of 60 loses 1 because the
  // nanoseconds went down, so 59 still reads "just now".
  const std::int64_t ago = now.seconds - last->seconds - (now.nanos < last->nanos ? 1 : 0);
  if (ago < 60) return "Synced just now";  // also a clock that went back
  // Both divisions truncate, so 3599 s read "59 min" and 7199 s "1 h". Hours are the largest unit:
  // two days read "48 h".
  if (ago < 3600) return fmt::format("Synced {} min ago", ago / 60);
  return fmt::format("Synced {} h ago", ago / 3600);
}

OverviewText overview_text(const OverviewData& d, base::WallTime now) {
  OverviewText out;
  const media::MediaStatus& m = d.media;

  // Photos: the op-log sync.
  RowText& photos = out.photos;
  if (!d.status) {
    photos.dot = Dot::Quiet;
    photos.detail = kSameEverywhere;
  } else {
    const sync::Status& s = *d.status;
    const char* live_detail = s.live ? "Changes on your other computers show up in seconds." : kSameEverywhere;
    // Each branch replaces the whole row in field order: value, dot, fraction, detail, error. The
    // last branch takes whichever phase is not named above it and needs a message member, so a new
    // phase without one does not compile here.
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, sync::Phase::Syncing>) {
            photos = {"Syncing…", Dot::Accent, std::nullopt, live_detail, std::nullopt};
          } else if constexpr (std::is_same_v<P, sync::Phase::Idle>) {
            photos = {synced_text(s.last_synced, now), Dot::Good, std::nullopt, live_detail, std::nullopt};
          } else if constexpr (std::is_same_v<P, sync::Phase::Waiting>) {
            photos = {"Paused for a moment", Dot::Quiet, std::nullopt,
                      fmt::format("The server asked to wait ({}).", p.message), std::nullopt};
          } else if constexpr (std::is_same_v<P, sync::Phase::Retrying>) {
            photos = {"Offline", Dot::Quiet, std::nullopt,
                      "Can't reach the server; trying again soon. Your changes wait here.", std::nullopt};
          } else {
            photos = {"Stopped", Dot::Bad, std::nullopt, p.message, std::nullopt};
          }
        },
        s.phase.value);
  }

  const std::optional<std::string> stage = m.stage ? std::optional<std::string>(*m.stage) : std::nullopt;
  // A stage with "preview" in its text belongs to the Previews row; the Originals row skips it, so
  // one stage is not told twice.
  const bool preview_stage = stage && has(*stage, "preview");

  // Previews.
  RowText& previews = out.previews;
  if (m.previews_total != 0)
    previews.value = fmt::format("{} of {}", thousands(m.previews_done), thousands(m.previews_total));
  // The bar is there only while previews remain; once done reaches the total, fraction stays
  // empty.
  if (m.previews_total != 0 && m.previews_done < m.previews_total)
    previews.fraction =
        static_cast<float>(static_cast<double>(m.previews_done) / static_cast<double>(m.previews_total));
  if (preview_stage) previews.detail = fmt::format("{}…", *stage);
  else if (m.previews_total == 0) previews.detail = "Looking at your library…";
  else if (m.previews_done < m.previews_total) previews.detail = "Going up a little at a time, in the background.";
  else previews.detail = "Every photo shows on your other computers.";
  if (m.preview_error) previews.error = friendly_media_error(*m.preview_error);

  // Originals.
  RowText& originals = out.originals;
  if (m.archive_gb != 0) originals.value = fmt::format("{} of {} GB", overview_size(m.archived_bytes), m.archive_gb);
  else originals.value = "On your computers";
  if (m.archive_gb != 0 && m.to_archive_bytes != 0) {
    // The share is of the bytes to be backed up, not of the allowance in archive_gb: 3 GB stored
    // and 1 GB waiting give 0.75. Adding as doubles avoids a 64-bit wrap.
    const double all = static_cast<double>(m.archived_bytes) + static_cast<double>(m.to_archive_bytes);
    originals.fraction = static_cast<float>(static_cast<double>(m.archived_bytes) / all);
  }
  // The backup stage counts in megabytes. A product that would not fit 64 bits is capped, since a
  // wrapped one could read as a tiny size.
  auto mb = [](std::uint64_t megabytes) {
    return overview_size(megabytes > UINT64_MAX / kMb ? UINT64_MAX : megabytes * kMb);
  };
  // A fetch hides the running stage, and a running stage hides the resting states below it. For
  // stages counted in items, stage_done + 1 names the one in progress: 2 done of 10 reads "3 of
  // 10".
  if (m.fetching_since) originals.detail = "Bringing an original here…";
  else if (stage && *stage == "Backing up originals")
    originals.detail = fmt::format("Backing up · {} of {}", mb(m.stage_done), mb(m.stage_total));
  else if (stage && !preview_stage)
    originals.detail = fmt::format("{} · {} of {}", *stage, thousands(m.stage_done + 1), thousands(m.stage_total));
  else if (m.archive_gb == 0) originals.detail = "Every computer keeps every original.";
  else if (m.to_archive_bytes != 0)
    originals.detail = fmt::format("{} still to back up, in the background.", overview_size(m.to_archive_bytes));
  else if (m.cloud_only != 0)
    originals.detail =
        fmt::format("All backed up · {} only in the cloud, fetched when you open them.", thousands(m.cloud_only));
  else if (m.archived_bytes != 0) originals.detail = "All backed up.";
  else originals.detail = "Looking at your originals…";
  if (m.original_error) originals.error = friendly_media_error(*m.original_error);
  out.originals_tip = m.archive_gb != 0
                          ? "Every original is backed up once, checked as it lands. A computer gets what it lacks "
                            "from another computer nearby first, else from the backup."
                          : "Without Backup, originals go straight from one computer to another when both are on the "
                            "same network.";

  // With the peers off the list stays empty, even if the snapshot still holds computers.
  if (m.peers_on)
    for (const auto& mac : m.macs) out.macs.push_back(nearby_line(mac));
  out.keep_control = m.archive_gb != 0;
  return out;
}

std::string keep_hint(std::uint8_t keep_mode) {
  // Any mode except 0 gets this text, not just 1.
  if (keep_mode != 0)
    return fmt::format(
        "Keeps photos from the last {} days, picks, edited photos and anything opened in the last {} days; the rest "
        "wait in the backup and come back when you open them.",
        30, 14);
  return "Every original stays on this computer (leaving 20 GB free).";
}

}  // namespace brisolt::desktop
