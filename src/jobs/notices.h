// The texts the window shows (or logs) when a job's final message arrives.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jobs/jobs.h"

namespace brisolt::jobs {

// "1 photo", "{} photos".
std::string photos(std::size_t n);

// One "{count} {word}" per non-zero count, singular for exactly 1, in the given order.
struct Counted {
  const char* one;
  std::size_t count;
  const char* many;
};
std::vector<std::string> count_phrases(std::span<const Counted> counts);

std::string import_notice(const ImportMsg& final_message);
std::string export_notice(const ExportDone& done);
std::string merge_notice(const MergeMsg& final_message);
// None when nothing was stacked (and for an error, which is only logged: similar_warning).
std::optional<std::string> similar_notice(const SimilarMsg& final_message);
std::optional<std::string> similar_warning(const SimilarMsg& final_message);
// The notice after a level scan: only when photos were analysed and the number of tilted photos
// grew from `before` to `after`.
std::optional<std::string> level_notice(const LevelMsg& final_message, std::size_t before, std::size_t after);
std::optional<std::string> level_warning(const LevelMsg& final_message);

}  // namespace brisolt::jobs
