/*
 * Checks the Lightroom tab's arithmetic and wording, and the footer's summary of the same job,
 * without drawing a frame. The tests fill a model by hand with disk space, albums, a backup
 * backlog and transfer samples, then compare the figures or sentences that come back. Two helpers
 * supply the inputs: an album with some originals missing, and a two-sample history from which a
 * rate is worked out. Free space matters in several places with different margins, so a change to
 * one threshold can alter the plan, the advice or the warning. The last test moves one job status
 * through its phases to see which of them the footer reports.
 */
#include "views/lightroom_tab.h"

#include <gtest/gtest.h>

#include "toolkit/icons.h"
#include "toolkit/theme.h"
#include "views/status_footer.h"

namespace brisolt::desktop::lightroom_tab {
namespace {

using lightroom::AlbumTodo;
// Decimal, as in the texts: 1,900,000,000 bytes read "1.9 GB".
constexpr std::uint64_t GB = 1'000'000'000;

// missing_bytes is the part still to come and total_bytes the whole album; the texts choose
// between them. Three photos are missing by default, which is where "3 new" in the expected
// strings comes from.
AlbumTodo album(std::string name, std::uint64_t missing_bytes, std::uint64_t total_bytes, bool stored = false,
                std::uint64_t missing = 3) {
  AlbumTodo a;
  a.name = std::move(name);
  a.missing = missing;
  a.missing_bytes = missing_bytes;
  a.total_bytes = total_bytes;
  a.stored = stored;
  return a;
}

// Samples of a running total: `per_second` bytes a second for `seconds`.
media::Pace pace(double per_second, int seconds) {
  media::Pace p;
  const base::SteadyTime t0{};
  // The total starts at 1000 rather than 0, so a rate has to use the difference between samples.
  // For 1 MB/s over 60 s that is 60,001,000 - 1,000 = 60,000,000 bytes, exactly 1e6 a second.
  p.samples.emplace_back(t0, 1000);
  p.samples.emplace_back(t0 + std::chrono::seconds(seconds), 1000 + static_cast<std::uint64_t>(per_second * seconds));
  return p;
}

TEST(LightroomTab, SizesAndDurations) {
  struct Row {
    std::uint64_t bytes;
    const char* want;
  };
  // Half a megabyte rounds up to "1 MB". The unit is chosen from the unrounded bytes, so one byte
  // short of a gigabyte reads "1000 MB" and not "1.0 GB".
  for (const Row& r : {Row{0, "0 MB"}, Row{499'999, "0 MB"}, Row{500'000, "1 MB"}, Row{999'499'999, "999 MB"},
                       Row{999'999'999, "1000 MB"}, Row{GB, "1.0 GB"}, Row{55 * GB, "55.0 GB"}}) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(size(r.bytes), r.want);
  }
  // The argument is in hours. Ten seconds and zero both read as one minute, the least that is
  // shown; 59.5 minutes stays in minutes as 60, and 61 minutes already reads "about 2 h".
  EXPECT_EQ(duration(10.0 / 3600), "about 1 min");
  EXPECT_EQ(duration(0), "about 1 min");
  EXPECT_EQ(duration(59.5 / 60), "about 60 min");
  EXPECT_EQ(duration(61.0 / 60), "about 2 h");
  EXPECT_EQ(rate(pace(1e6, 59)), 0) << "under a minute of samples gives no rate";
  EXPECT_DOUBLE_EQ(rate(pace(1e6, 60)), 1e6);
  EXPECT_EQ(rate(media::Pace{}), 0);
}

TEST(LightroomTab, AllAtOnceOrAnAlbumAtATime) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> free;
    bool all_at_once;
    std::uint64_t room;
  };
  // 60 GB less the 10 GB already there leaves 50 GB to download. Room is the free space less a 30
  // GB reserve, held at 0: 100 gives 70, 55 gives 25, 5 gives 0. That is why 55 GB free is not
  // enough for 50 GB at once. Unknown free space does not block the single download.
  const Row rows[] = {
      {"free unknown", std::nullopt, true, 0},
      {"100 GB free for 50 GB", 100 * GB, true, 70 * GB},
      {"55 GB free for 50 GB", 55 * GB, false, 25 * GB},
      {"less than the reserve", 5 * GB, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Model m;
    m.job.library_bytes = 60 * GB;
    m.job.lr_bytes = 10 * GB;
    m.job.free = r.free;
    const Figures f = figures(m);
    EXPECT_EQ(f.to_download, 50 * GB);
    EXPECT_EQ(f.all_at_once, r.all_at_once);
    EXPECT_EQ(f.room, r.room);
  }
  Model past;
  // The sizes are unsigned, so a plain 1 - 5 would wrap round to a huge download.
  past.job.library_bytes = 1;
  past.job.lr_bytes = 5;
  EXPECT_EQ(figures(past).to_download, 0u) << "never below 0";
}

TEST(LightroomTab, AdviceTakesTheFirstRuleThatApplies) {
  struct Row {
    const char* name;
    std::vector<AlbumTodo> albums;
    std::uint64_t backlog;
    media::Pace backup;
    std::string want;
  };
  // The rows follow the order of the rules: finish a stored album, wait for a backlog above 5 GB,
  // then export or store an album that fits, and otherwise ask for space. Export needs a large
  // album with little new in it: 0.5 of 3 GB qualifies, one byte of 1.9 GB does not. The last
  // refusal quotes 50.0 GB, the whole of “Huge” and not its missing 40, because storing it takes
  // all of it.
  const std::vector<Row> rows = {
      {"a stored album first, before a backup wait",
       {album("Big", 3 * GB, 9 * GB), album("Kept", GB / 2, GB, true)},
       20 * GB,
       {},
       "Let “Kept” finish downloading in Lightroom (500 MB to go)."},
      {"a backlog above 5 GB waits, with no time at no rate",
       {album("A", GB, GB)},
       5 * GB + 1,
       {},
       "Wait for the backup: 5.0 GB to go. Then the next album."},
      {"a backlog with a rate says how long",
       {album("A", GB, GB)},
       6 * GB,
       pace(6e9 / 10, 60),
       "Wait for the backup: 6.0 GB to go, about 1 min. Then the next album."},
      {"exactly 5 GB does not make the user wait",
       {album("A", GB, GB)},
       5 * GB,
       {},
       "In Lightroom, right-click “A” › Store Locally (1.0 GB download)."},
      {"an album of 3 GB with 0.5 GB new is offered for export",
       {album("Mostly here", GB / 2, 3 * GB)},
       0,
       {},
       "Export the 3 new photos of “Mostly here” from Lightroom (below: which), rather than storing all 3.0 GB of it."},
      {"1.9 GB is always worth storing whole",
       {album("Small", 1, 1'900'000'000)},
       0,
       {},
       "In Lightroom, right-click “Small” › Store Locally (1.9 GB download)."},
      {"nothing fits",
       {album("Huge", 40 * GB, 50 * GB), album("Bigger", 60 * GB, 60 * GB)},
       0,
       {},
       "No album fits yet: the smallest needs 50.0 GB and there's room for 25.0 GB. Free up space first (Optimize, on "
       "the Overview tab)."},
      {"no albums", {}, 0, {}, "In Lightroom, right-click an album › Store Locally."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Model m;
    // Less the 30 GB reserve this leaves room for 25 GB, the figure quoted when nothing fits.
    m.job.free = 55 * GB;
    m.job.albums = r.albums;
    // An allowance has to be set for the backlog to count; the case after the loop leaves it out
    // and gets album advice despite 50 GB waiting.
    m.archive_gb = 100;
    m.to_archive_bytes = r.backlog;
    m.backup_pace = r.backup;
    EXPECT_EQ(advice(m), r.want);
  }
  Model no_backup;
  no_backup.job.free = 55 * GB;
  no_backup.job.albums = {album("A", GB, GB)};
  no_backup.to_archive_bytes = 50 * GB;  // no allowance: no backup to wait for
  EXPECT_EQ(advice(no_backup), "In Lightroom, right-click “A” › Store Locally (1.0 GB download).");
}

TEST(LightroomTab, DiskFullWarningAndAlbumRows) {
  Model m;
  m.job.albums = {album("Kept", 10 * GB, 12 * GB, true)};
  // One gigabyte short of the limit: 10 GB still to come plus a floor of 20 GB makes 30. This
  // floor is not the 30 GB reserve used for planning.
  m.job.free = 29 * GB;
  const std::string warn = theme::glyph(icons::WARNING);
  EXPECT_EQ(full_warning(m),
            warn +
                "  Lightroom still has 10.0 GB to download, with 29.0 GB free. Pause syncing in Lightroom (the cloud "
                "icon) until the backup catches up, or turn Store Locally off for an album.");
  // The disk fills at the difference of the two rates, 1 MB/s. 29 GB at that speed takes 29,000
  // seconds, just over 8 hours.
  m.job.pace = pace(2e6, 120);  // downloads outrun a backup of 1 MB/s
  m.backup_pace = pace(1e6, 120);
  EXPECT_EQ(full_warning(m),
            warn +
                "  Lightroom still has 10.0 GB to download, with 29.0 GB free. At this pace the disk is full in "
                "about 8 h. Pause syncing in Lightroom (the cloud icon) until the backup catches up, or turn Store "
                "Locally off for an album.");
  m.job.free = 30 * GB;
  EXPECT_FALSE(full_warning(m)) << "free at least the backlog plus the floor";

  // The second argument is the room for new downloads. An album coming in or one to export is
  // described the same with no room at all; a download is marked too big once the room is a single
  // byte short of its 1 GB.
  EXPECT_EQ(album_detail(album("K", GB / 2, GB, true), 0), "coming in · 500 MB to go");
  EXPECT_EQ(album_detail(album("E", GB / 2, 3 * GB), 0), "3 new · export them (500 MB, not 3.0 GB)");
  EXPECT_EQ(album_detail(album("S", GB, GB), 2 * GB), "3 new · 1.0 GB download");
  EXPECT_EQ(album_detail(album("S", GB, GB), GB - 1), "3 new · 1.0 GB download · too big for now");
}

TEST(LightroomTab, SaysTheCopyTakesItsOwnSpace) {
  Model m;
  m.job.library_bytes = 3 * GB;
  // Above a thousand, so the note has to show its digit grouping.
  m.job.missing = 1234;
  m.job.missing_bytes = 2 * GB;
  const std::string note = all_at_once_note(m);
  EXPECT_EQ(note.find("shares the disk"), std::string::npos);
  EXPECT_NE(note.find("1,234 of those originals, about 2.0 GB"), std::string::npos) << note;
  EXPECT_NE(note.find("its own copy"), std::string::npos) << note;
}

TEST(LightroomFooter, TheJobsWorkingPhasesOnly) {
  // The counts and the warning are set once and stay through the phases. The first check shows
  // that they do not bring up the footer by themselves; the phase decides.
  lightroom::Status s;
  s.photos = 10;
  s.matched = 4;
  s.warning = "Paused";
  EXPECT_FALSE(footer::lr_status(s)) << "reading";
  s.phase = lightroom::phase::MakingProxies{2, 9};
  auto making = footer::lr_status(s);
  ASSERT_TRUE(making);
  EXPECT_EQ(making->stage, footer::LrStatus::Stage::SettingUp);
  // Progress comes from the phase, 2 of 9, while the originals' figures come from the status: 4
  // matched of 10 photos.
  EXPECT_EQ(making->done, 2u);
  EXPECT_EQ(making->total, 9u);
  EXPECT_EQ(making->originals_here, 4u);
  EXPECT_EQ(making->originals_total, 10u);
  EXPECT_EQ(making->paused, "Paused");
  s.phase = lightroom::phase::Importing{1, 3};
  EXPECT_EQ(footer::lr_status(s)->stage, footer::LrStatus::Stage::Bringing);
  s.phase = lightroom::phase::AwaitingOriginals{};
  EXPECT_EQ(footer::lr_status(s)->stage, footer::LrStatus::Stage::Waiting);
  // Phases in which the job has nothing under way, whether planned, finished or failed, leave the
  // footer without a status.
  for (lightroom::Phase p :
       {lightroom::Phase(lightroom::phase::Planned{}), lightroom::Phase(lightroom::phase::AllHere{}),
        lightroom::Phase(lightroom::phase::Refreshed{2}), lightroom::Phase(lightroom::phase::Failed{"x"})}) {
    s.phase = p;
    EXPECT_FALSE(footer::lr_status(s)) << p.index();
  }
}

}  // namespace
}  // namespace brisolt::desktop::lightroom_tab
