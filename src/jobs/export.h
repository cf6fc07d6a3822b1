// Export of one photo as a full-size JPEG with its develop settings applied, under a free name in
// the chosen folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "jobs/internal/new_file.h"
#include "jobs/source.h"

namespace brisolt::jobs {

struct ExportItem {
  std::string name;  // the display name, e.g. IMG_0042.CR3
  Source source;
};

inline constexpr unsigned kLastExportNumber = 9999;

// "{stem}.jpg" for n = 0, "{stem}-{n}.jpg" after.
std::string export_name(const std::string& stem, unsigned n);

// The written file's path, or a failure text that begins with the item's name and ": ". Reads
// only the source's files; a file that existed before is never replaced, and a failed export
// leaves no file behind.
[[nodiscard]] std::expected<std::filesystem::path, std::string> export_one(
    const ExportItem& item, const std::filesystem::path& folder,
    const internal::NewFileOps& ops = internal::NewFileOps::system());

}  // namespace brisolt::jobs
