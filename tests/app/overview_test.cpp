// The Overview tab's texts and bars, and the nearby computers' lines, from status snapshots.
#include "app/overview.h"

#include <gtest/gtest.h>

namespace brisolt::desktop {
namespace {

// A fixed present, passed to overview_text, keeps the ages below independent of the real clock.
constexpr base::WallTime kNow{1'750'000'000, 0};

TEST(OverviewSizes, RoundedMegabytesAndOneDecimalGigabytes) {
  struct Row {
    std::uint64_t bytes;
    const char* overview;
    const char* nearby;
  };
  // Units are decimal and megabytes round to the nearest: 499,999 bytes give 0 MB and 500,000 give
  // 1 MB. The unit is picked from the byte count before rounding, which is why 999,999,999 reads
  // "1000 MB" and not "1.0 GB". The two functions differ only at the bottom, where nearby_size
  // does not go below 1 MB, even for 0 bytes.
  for (const Row& r : {Row{0, "0 MB", "1 MB"}, Row{300'000, "0 MB", "1 MB"}, Row{499'999, "0 MB", "1 MB"},
                       Row{500'000, "1 MB", "1 MB"}, Row{850'000'000, "850 MB", "850 MB"},
                       Row{999'000'000, "999 MB", "999 MB"}, Row{999'999'999, "1000 MB", "1000 MB"},
                       Row{1'000'000'000, "1.0 GB", "1.0 GB"}, Row{1'500'000'000, "1.5 GB", "1.5 GB"},
                       Row{1'050'000'000, "1.1 GB", "1.1 GB"}, Row{12'340'000'000, "12.3 GB", "12.3 GB"}}) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(overview_size(r.bytes), r.overview);
    EXPECT_EQ(nearby_size(r.bytes), r.nearby);
  }
}

TEST(NearbyLines, NameReachAndTraffic) {
  struct Row {
    const char* name;
    peers::NearbyMac mac;
    const char* line;
  };
  // The first pair is the count and bytes received from the computer, the second those sent to it;
  // swapping them would swap the wording. A direction with a count of zero is left out, and with
  // both at zero the line ends after the reachability. An unreachable computer still shows its
  // traffic.
  const std::vector<Row> rows = {
      {"reachable, no traffic", {"Studio", {0, 0}, {0, 0}, true}, "Studio is reachable"},
      {"not reachable", {"Air", {0, 0}, {0, 0}, false}, "Air isn't reachable"},
      {"one small original",
       {"Studio", {1, 300'000}, {0, 0}, true},
       "Studio is reachable · 1 original from it (1 MB) since Brisolt started"},
      {"both ways",
       {"Studio", {12, 340'000'000}, {1, 25'000'000}, true},
       "Studio is reachable · 12 originals from it (340 MB) · 1 original sent to it (25 MB) since Brisolt started"},
      {"sent only, many",
       {"Attic", {0, 0}, {1234, 1'000'000'000}, false},
       "Attic isn't reachable · 1,234 originals sent to it (1.0 GB) since Brisolt started"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(nearby_line(r.mac), r.line);
  }
  EXPECT_EQ(nearby_traffic(1), "1 original");
  EXPECT_EQ(nearby_traffic(2), "2 originals");
  EXPECT_EQ(nearby_traffic(1234), "1,234 originals");
  // The tip must not send the reader to the macOS settings app.
  EXPECT_EQ(std::string(kUnreachableTip).find("System Settings"), std::string::npos);
}

TEST(FriendlyMediaError, FirstMatchWinsWithoutRegardToCase) {
  struct Row {
    const char* error;
    std::optional<std::string> shown;
  };
  const std::string brk =
      "Taking a break: today's upload allowance is used up or the server asked to slow down. It carries on by itself.";
  const std::string reach = "Can't reach Brisolt right now; it tries again in a minute.";
  // An empty optional means that nothing is shown. The order of the rules matters for "budget and
  // full", which also contains the word for the full cloud space but has to give the break text.
  // An error that matches no rule is quoted in lower case inside a general sentence, as with "Bad
  // Reply: junk".
  const std::vector<Row> rows = {
      {"this file is Already Being Uploaded", std::nullopt},
      {"server says wait 30s: busy", brk},
      {"budget and full", brk},
      {"Please SLOW DOWN", brk},
      {"the archive is full",
       "The cloud space for this library is full; older parked photos free up room after a week."},
      {"CONNECT failed", reach},
      {"network: could not resolve", reach},
      {"DNS", reach},
      {"operation timed out", reach},
      {"Bad Reply: junk", "Something went wrong (bad reply: junk); it tries again in a minute."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(friendly_media_error(r.error), r.shown);
  }
}

TEST(OverviewRows, Photos) {
  struct Row {
    const char* name;
    std::optional<sync::Status> status;
    RowText want;
  };
  // Without `last` the status counts as never synced, so the text is plain "Synced" with no age.
  // `live` picks the sentence about changes showing up in seconds.
  auto st = [](sync::Phase p, std::optional<base::WallTime> last = std::nullopt, bool live = false) {
    sync::Status s;
    s.phase = std::move(p);
    s.last_synced = last;
    s.live = live;
    return s;
  };
  const char* same = "Ratings, edits and albums are the same on every computer.";
  const char* seconds = "Changes on your other computers show up in seconds.";
  // A negative argument gives a time after kNow; ago(-500) lies 500 seconds ahead, as when two
  // clocks disagree, and must read "just now".
  auto ago = [](std::int64_t s) { return base::WallTime{kNow.seconds - s, 0}; };
  // Ages are cut down to whole units: 3599 s is 59.98 minutes and reads 59 min, and one second
  // more reads 1 h. The fields of a RowText are value, dot, bar fraction, detail and error, and a
  // final {} is the same empty error as std::nullopt.
  const std::vector<Row> rows = {
      {"no runner", std::nullopt, {"", Dot::Quiet, std::nullopt, same, std::nullopt}},
      {"syncing, live",
       st({sync::Phase::Syncing{}}, std::nullopt, true),
       {"Syncing…", Dot::Accent, std::nullopt, seconds, std::nullopt}},
      {"idle, never", st({sync::Phase::Idle{}}), {"Synced", Dot::Good, std::nullopt, same, std::nullopt}},
      {"idle 59 s", st({sync::Phase::Idle{}}, ago(59)), {"Synced just now", Dot::Good, std::nullopt, same, {}}},
      {"idle 60 s", st({sync::Phase::Idle{}}, ago(60)), {"Synced 1 min ago", Dot::Good, std::nullopt, same, {}}},
      {"idle 3599 s", st({sync::Phase::Idle{}}, ago(3599)), {"Synced 59 min ago", Dot::Good, std::nullopt, same, {}}},
      {"idle 3600 s", st({sync::Phase::Idle{}}, ago(3600)), {"Synced 1 h ago", Dot::Good, std::nullopt, same, {}}},
      {"idle in the future",
       st({sync::Phase::Idle{}}, ago(-500)),
       {"Synced just now", Dot::Good, std::nullopt, same, {}}},
      {"waiting",
       st({sync::Phase::Waiting{{}, "maintenance"}}),
       {"Paused for a moment", Dot::Quiet, std::nullopt, "The server asked to wait (maintenance).", {}}},
      {"retrying",
       st({sync::Phase::Retrying{{}, "network: down"}}),
       {"Offline", Dot::Quiet, std::nullopt, "Can't reach the server; trying again soon. Your changes wait here.", {}}},
      {"stopped",
       st({sync::Phase::Stopped{"this version of Brisolt is too old to sync; update it"}}),
       {"Stopped", Dot::Bad, std::nullopt, "this version of Brisolt is too old to sync; update it", {}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OverviewData d;
    d.status = r.status;
    // Whole rows are compared here, so the dot's colour is checked along with the texts.
    EXPECT_EQ(overview_text(d, kNow).photos, r.want);
  }
}

TEST(OverviewRows, PreviewsAndOriginals) {
  struct Row {
    const char* name;
    std::function<void(media::MediaStatus&)> set;
    RowText previews, originals;
    bool keep_control;
  };
  // Each function changes a fresh status, so a row lists only what differs from the defaults. With
  // previews_total at zero the previews row says it is still looking, and without archive_gb the
  // originals row speaks of the computers instead of a backup.
  const std::vector<Row> rows = {
      {"nothing known",
       [](media::MediaStatus&) {},
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"On your computers", Dot::None, std::nullopt, "Every computer keeps every original.", std::nullopt},
       false},
      {"all previews there",
       [](media::MediaStatus& m) { m.previews_total = m.previews_done = 12'256; },
       {"12,256 of 12,256", Dot::None, std::nullopt, "Every photo shows on your other computers.", std::nullopt},
       {"On your computers", Dot::None, std::nullopt, "Every computer keeps every original.", std::nullopt},
       false},
      {"a preview stage",
       [](media::MediaStatus& m) {
         // One of four previews gives a bar of 0.25, while in the row above, with all of them
         // done, there is no bar.
         m.previews_total = 4;
         m.previews_done = 1;
         m.stage = "Sending previews";
         m.stage_done = 1;
         m.stage_total = 4;
       },
       {"1 of 4", Dot::None, 0.25f, "Sending previews…", std::nullopt},
       {"On your computers", Dot::None, std::nullopt, "Every computer keeps every original.", std::nullopt},
       false},
      {"backing up 1,500 of 2,000 MB",
       [](media::MediaStatus& m) {
         // The stage counters are in megabytes here, so 1500 of 2000 reads "1.5 GB of 2.0 GB". The
         // bar agrees with the archived share of all the bytes, 12.3 / (12.3 + 4.1) = 0.75.
         m.archive_gb = 200;
         m.archived_bytes = 12'300'000'000;
         m.to_archive_bytes = 4'100'000'000;
         m.stage = "Backing up originals";
         m.stage_done = 1500;
         m.stage_total = 2000;
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"12.3 GB of 200 GB", Dot::None, 0.75f, "Backing up · 1.5 GB of 2.0 GB", std::nullopt},
       true},
      {"backing up 999 MB",
       [](media::MediaStatus& m) {
         // Nothing is left in to_archive_bytes, so no bar is expected even though the stage stands
         // at 999 of 2000.
         m.archive_gb = 200;
         m.archived_bytes = 850'000'000;
         m.stage = "Backing up originals";
         m.stage_done = 999;
         m.stage_total = 2000;
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"850 MB of 200 GB", Dot::None, std::nullopt, "Backing up · 999 MB of 2.0 GB", std::nullopt},
       true},
      {"another stage counts from one",
       [](media::MediaStatus& m) {
         // The text names the original being worked on, not those finished, so a stage_done of 0
         // reads "1 of 1,234".
         m.stage = "Bringing originals here";
         m.stage_done = 0;
         m.stage_total = 1234;
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"On your computers", Dot::None, std::nullopt, "Bringing originals here · 1 of 1,234", std::nullopt},
       false},
      {"fetching one wins",
       [](media::MediaStatus& m) {
         // Having a start time is enough, even a default one, and it takes precedence over the
         // stage text.
         m.fetching_since = base::SteadyTime{};
         m.stage = "Bringing originals here";
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"On your computers", Dot::None, std::nullopt, "Bringing an original here…", std::nullopt},
       false},
      {"still to back up",
       [](media::MediaStatus& m) {
         // With nothing archived and 3 GB waiting the bar is present at 0.0, which is not the same
         // as having no bar.
         m.archive_gb = 50;
         m.to_archive_bytes = 3'000'000'000;
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"0 MB of 50 GB", Dot::None, 0.0f, "3.0 GB still to back up, in the background.", std::nullopt},
       true},
      {"cloud only",
       [](media::MediaStatus& m) {
         m.archive_gb = 50;
         m.archived_bytes = 2'000'000'000;
         m.cloud_only = 3112;
       },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"2.0 GB of 50 GB", Dot::None, std::nullopt,
        "All backed up · 3,112 only in the cloud, fetched when you open them.", std::nullopt},
       true},
      {"all backed up, errors shown friendly or not at all",
       [](media::MediaStatus& m) {
         // One byte shows as "0 MB" but is enough for "All backed up."; the next row has zero
         // bytes and is still looking. Both errors pass through the friendly texts: the network
         // error becomes a sentence, and the "already being uploaded" one disappears.
         m.archive_gb = 50;
         m.archived_bytes = 1;
         m.previews_total = 3;
         m.previews_done = 2;
         m.preview_error = "network: timed out";
         m.original_error = "file already being uploaded";
       },
       {"2 of 3", Dot::None, 2.0f / 3.0f, "Going up a little at a time, in the background.",
        "Can't reach Brisolt right now; it tries again in a minute."},
       {"0 MB of 50 GB", Dot::None, std::nullopt, "All backed up.", std::nullopt},
       true},
      {"a backup with nothing yet",
       [](media::MediaStatus& m) { m.archive_gb = 50; },
       {"", Dot::None, std::nullopt, "Looking at your library…", std::nullopt},
       {"0 MB of 50 GB", Dot::None, std::nullopt, "Looking at your originals…", std::nullopt},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OverviewData d;
    r.set(d.media);
    const OverviewText t = overview_text(d, kNow);
    EXPECT_EQ(t.previews.value, r.previews.value);
    EXPECT_EQ(t.previews.detail, r.previews.detail);
    EXPECT_EQ(t.previews.error, r.previews.error);
    // Presence is asserted first because the values are dereferenced below. The fractions are
    // compared with a tolerance, as a value like 2/3 has no exact float.
    ASSERT_EQ(t.previews.fraction.has_value(), r.previews.fraction.has_value());
    if (r.previews.fraction) {
      EXPECT_NEAR(*t.previews.fraction, *r.previews.fraction, 1e-6);
    }
    EXPECT_EQ(t.originals.value, r.originals.value);
    EXPECT_EQ(t.originals.detail, r.originals.detail);
    EXPECT_EQ(t.originals.error, r.originals.error);
    ASSERT_EQ(t.originals.fraction.has_value(), r.originals.fraction.has_value());
    if (r.originals.fraction) {
      EXPECT_NEAR(*t.originals.fraction, *r.originals.fraction, 1e-6);
    }
    // The control is expected in exactly the rows that set archive_gb.
    EXPECT_EQ(t.keep_control, r.keep_control);
  }
}

TEST(OverviewRows, NearbyComputersOnlyWhilePeersRun) {
  OverviewData d;
  d.media.macs = {{"Studio", {0, 0}, {0, 0}, true}, {"Air", {0, 0}, {0, 0}, false}};
  // The list of computers is already filled in at this point; peers_on alone decides whether it is
  // shown, and the order is kept once it is.
  EXPECT_TRUE(overview_text(d, kNow).macs.empty());
  d.media.peers_on = true;
  EXPECT_EQ(overview_text(d, kNow).macs, (std::vector<std::string>{"Studio is reachable", "Air isn't reachable"}));
  // The argument is not a number of days: 1 gives the hint about the last 30 days, and 0 stands
  // for keeping all originals.
  EXPECT_NE(keep_hint(1).find("last 30 days"), std::string::npos);
  EXPECT_EQ(keep_hint(0), "Every original stays on this computer (leaving 20 GB free).");
}

}  // namespace
}  // namespace brisolt::desktop
