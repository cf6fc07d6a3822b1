// The folder scan: media files and XMP sidecars of a folder tree, grouped one group per photo
// by folder and lower-cased stem. Decides by names alone; opens no file.
#pragma once

#include <filesystem>
#include <vector>

#include "imaging/kind.h"

namespace brisolt::import::scan {

using imaging::FileKind;

struct Candidate {
  std::filesystem::path path;       // the root joined with the relative path
  FileKind kind = FileKind::Image;  // never Sidecar
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Group {
  Candidate primary;
  std::vector<Candidate> others;                // ascending kind; no kind twice in a group
  std::vector<std::filesystem::path> sidecars;  // walk order
  friend bool operator==(const Group&, const Group&) = default;
};

// Walks the tree (links not followed, hidden entries below the root skipped, unreadable ones
// logged and skipped) and returns the groups ordered by folder, then stem. Never fails.
std::vector<Group> scan(const std::filesystem::path& root);

// The key stem of a file name (lower-cased, without its extension; a sidecar's inner media
// extension is cut too: IMG_7.CR2.xmp gives img_7).
std::string key_stem(const std::filesystem::path& path, FileKind kind);

}  // namespace brisolt::import::scan
