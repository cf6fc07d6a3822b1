// Questions about the disk: free space on the volume holding a path, whether two paths share a
// volume, and the files below a folder with their sizes. No state; they run on the caller's
// thread and never fail: what cannot be told gives no answer, false or fewer files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace brisolt::desktop::disk {

// The path itself or its nearest ancestor whose metadata can be read (a relative path is taken
// from the working folder); none when not even the root can be read.
std::optional<std::filesystem::path> nearest_readable(const std::filesystem::path& path);

// Free bytes on the volume that holds the path (or, for a path not made yet, its nearest
// readable ancestor): what an unprivileged user may still write, df's "Available".
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Whether both paths (or their nearest readable ancestors) lie on one volume; false when
// either has none.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

struct FileFacts {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;  // the Unix epoch when it cannot be read
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Every regular file below the folder, by its path under the folder's canonical path. Files
// whose names begin with "." are left out (files inside hidden folders are not); links are not
// followed; folders that cannot be listed are skipped.
std::map<std::filesystem::path, FileFacts> files_under(const std::filesystem::path& folder);

// (files, bytes) over files_under.
std::pair<std::uint64_t, std::uint64_t> folder_size(const std::filesystem::path& folder);

}  // namespace brisolt::desktop::disk
