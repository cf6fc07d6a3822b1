/*
 * Turns job messages into one-line texts without touching any job state. The functions returning
 * an optional give none when there is nothing worth saying, while import_notice gives an empty
 * string for a progress message. Wording for counts comes from plural and count_phrases, so
 * singular forms are decided in one place for the texts that use them.
 */
#include "jobs/notices.h"

#include <fmt/format.h>

#include <vector>

namespace brisolt::jobs {

namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The folder's own name, also when the path ends in a separator.
std::string last_component(const std::filesystem::path& folder) {
  // For "/a/b/" filename() is empty, and the parent path "/a/b" then gives "b".
  const auto name = folder.filename();
  return (name.empty() ? folder.parent_path().filename() : name).string();
}

}  // namespace

std::string photos(std::size_t n) { return fmt::format("{} photo{}", n, plural(n)); }

std::vector<std::string> count_phrases(std::span<const Counted> counts) {
  std::vector<std::string> out;
  for (const Counted& c : counts) {
    if (c.count != 0) out.push_back(fmt::format("{} {}", c.count, c.count == 1 ? c.one : c.many));
  }
  return out;
}

std::string import_notice(const ImportMsg& msg) {
  if (const auto* failed = std::get_if<ImportFailed>(&msg)) return fmt::format("Import failed: {}", failed->text);
  if (const auto* done = std::get_if<ImportDone>(&msg)) {
    const Summary& s = done->summary;
    // A gigabyte is 10^9 bytes here, so 2,340,000,000 bytes read "2.3 GB". Files in duplicates and
    // in known are both reported as skipped duplicates.
    std::string text = fmt::format("Imported {} photos ({:.1f} GB), {} duplicates skipped", s.imported,
                                   static_cast<double>(s.bytes) / 1e9, s.duplicates + s.known);
    // The number comes from the list itself, so front() is reached only when there is a text to
    // show; the rest are just counted.
    if (!s.failures.empty()) text += fmt::format(", {} failed: {}", s.failures.size(), s.failures.front());
    if (s.cancelled) text += " (cancelled)";
    return text;
  }
  return {};
}

std::string export_notice(const ExportDone& done) {
  std::string text =
      fmt::format("Exported {} photo{} to {}", done.exported, plural(done.exported), last_component(done.folder));
  if (!done.failures.empty()) text += fmt::format(" — {} failed ({})", done.failures.size(), done.failures.front());
  return text;
}

std::string merge_notice(const MergeMsg& msg) {
  if (!msg) return fmt::format("Can't merge: {}", msg.error());
  return fmt::format("Merged {} photos into {}{}", msg->frames, msg->path.filename().string(),
                     msg->from_proxy ? " (from previews; import the originals for full resolution)" : "");
}

std::optional<std::string> similar_notice(const SimilarMsg& msg) {
  if (!msg || msg->stacked == 0) return std::nullopt;
  // Order here is order in the text: 2 brackets, 0 bursts and 1 pair give "Stacked 2 brackets, 1
  // RAW+JPEG pair".
  const Counted counts[] = {{"bracket", msg->brackets, "brackets"},
                            {"burst", msg->bursts, "bursts"},
                            {"RAW+JPEG pair", msg->pairs, "RAW+JPEG pairs"}};
  // fmt::join refers to the phrases without copying them; the temporary vector lives until the
  // whole expression ends, which is long enough for format.
  return fmt::format("Stacked {} — press S to open a stack", fmt::join(count_phrases(counts), ", "));
}

std::optional<std::string> similar_warning(const SimilarMsg& msg) {
  if (msg) return std::nullopt;
  return fmt::format("similarity pass failed: {}", msg.error());
}

std::optional<std::string> level_notice(const LevelMsg& msg, std::size_t before, std::size_t after) {
  const auto* done = std::get_if<LevelDone>(&msg);
  // A rise while nothing was analysed is not credited to the scan. The text gives the new total,
  // not the rise: from 3 to 5 it says 5.
  if (!done || done->totals.analysed == 0 || after <= before) return std::nullopt;
  return fmt::format("Found {} tilted photo{} — see Tilted in the sidebar", after, plural(after));
}

std::optional<std::string> level_warning(const LevelMsg& msg) {
  if (const auto* failed = std::get_if<LevelFailed>(&msg)) return fmt::format("level check failed: {}", failed->text);
  return std::nullopt;
}

}  // namespace brisolt::jobs
