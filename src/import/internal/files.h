// File plumbing of the import: owned descriptors, checked opens, chunked reads with hashing,
// process-wide name reservations and the memory budget of a batch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include <sys/stat.h>

#include "base/fd.h"
#include "import/io.h"

namespace brisolt::import::internal {

using UniqueFd = base::UniqueFd;

// Results of the source reads besides an errno.
inline constexpr int kNotRegular = -1;  // a FIFO, device, socket or folder in the file's place
inline constexpr int kShrank = -2;      // the file ended before the size it had when opened

// Opens a source file to read without ever blocking (a FIFO put in its place opens at once) and
// checks with fstat that it is a regular file. Returns 0, errno, or kNotRegular.
int open_regular(const Io& io, const std::filesystem::path& path, UniqueFd& out, struct stat& st);

// Reads exactly n bytes at the offset (retrying interrupted and short reads). Returns 0, errno,
// or kShrank when the file ends first.
int pread_exact(const Io& io, int fd, uint8_t* buf, size_t n, uint64_t offset);

// Reads up to n bytes at the descriptor's offset, retrying interrupted and short reads; returns
// the count read (less than n only at the end of the file) or -errno.
int64_t read_full(const Io& io, int fd, uint8_t* buf, size_t n);

// Writes all n bytes, retrying interrupted calls; a write accepting nothing fails with EIO.
// Returns 0 or errno.
int write_full(const Io& io, int fd, const uint8_t* buf, size_t n);

// Streams the file from its offset to its end through `sink` in chunks; returns 0 or errno.
int stream(const Io& io, int fd, const std::function<void(const uint8_t*, size_t)>& sink);

// True when `path` names a file whose BLAKE3 hex is `blake3`. With `from_disk` the file's cached
// pages are dropped first, so that the bytes come from the storage.
bool file_has_blake3(const Io& io, const std::filesystem::path& path, std::string_view blake3, bool from_disk);

// Target names reserved by groups in flight in this process: a name is claimed before its
// temporary file is created and stays claimed until the group's record is settled, so that no
// other group reuses or removes a file another group created.
class Reservations {
 public:
  static Reservations& process();
  bool try_claim(const std::filesystem::path& path);
  void release(const std::filesystem::path& path);
  bool claimed(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> names_;
};

// The folders an import run has cleared of leftover temporary files, shared by its groups.
class SweptFolders {
 public:
  // True the first time a folder is named.
  bool first(const std::filesystem::path& dir);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> dirs_;
};

// Temporary files of the originals tree are "." + 16 hex digits + ".brisolt-tmp": short and of
// one length, so that any final name that fits the folder can be written. Earlier versions used
// "." + the final name + ".brisolt-tmp"; both are ours by name.
bool is_temp_name(std::string_view name);

// Creates a new temporary file in the folder (exclusively, 0666 before the umask) and holds an
// advisory lock on it for as long as `fd` stays open, so that no sweep removes it meanwhile.
// Returns 0 or errno.
int create_temp(const Io& io, const std::filesystem::path& dir, std::filesystem::path& path, UniqueFd& fd);

// Removes the temporary files in the folder that no living writer holds: what a crash left.
void sweep_temps(const std::filesystem::path& dir);

// Makes the folder and its missing ancestors (0777 before the umask) and flushes each parent
// that received a new folder. Returns 0 or errno (with the failing folder in `failed`).
int make_dirs(const Io& io, const std::filesystem::path& dir, std::filesystem::path& failed);

// fsync of a folder through the seam; 0 or errno.
int sync_dir(const Io& io, const std::filesystem::path& dir);

}  // namespace brisolt::import::internal
