/*
 * Maps a key and a size to a file path, finds previews there and stores new ones. Both lookup and
 * storing go through path, which refuses malformed keys before any file is touched. Storing writes
 * a temporary file, marks it with a checksum and renames it into place; check later compares that
 * mark with bytes a reader has loaded.
 */
#include "imaging/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/hash.h"

namespace brisolt::imaging {

std::string_view to_string(PreviewSize size) {
  switch (size) {
    case PreviewSize::Thumb: return "Thumb";
    case PreviewSize::Large: return "Large";
  }
  return "?";
}

// This text becomes part of the file name, so changing it makes get miss the previews already
// stored for that size.
std::string_view suffix(PreviewSize size) {
  switch (size) {
    case PreviewSize::Thumb: return "t";
    case PreviewSize::Large: return "l2";
  }
  return "?";
}

namespace cache {
namespace tempfile_in {
// Together with the process id this keeps temporary names apart between threads and processes.
// Only uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> COUNTER{0};
}

namespace {

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error::io(std::string(step) + " " + path.string() + ": " + std::strerror(err), err);
}

constexpr std::size_t kChecksumChars = 16;

std::string checksum_of(std::span<const std::uint8_t> bytes) {
  base::Blake3 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex().substr(0, kChecksumChars);
}

}  // namespace

// The buffer has one byte more than a checksum, so a value of 17 bytes is read and differs by its
// length. A longer one makes the call fail and counts as Absent, like any other failure to read
// the attribute.
Checksum check(int fd, std::span<const std::uint8_t> bytes) {
  char kept[kChecksumChars + 1] = {};
  const ssize_t n = ::fgetxattr(fd, kChecksumAttribute, kept, sizeof kept);
  if (n < 0) return Checksum::Absent;
  return std::string_view(kept, static_cast<std::size_t>(n)) == checksum_of(bytes) ? Checksum::Matches
                                                                                   : Checksum::Differs;
}

bool valid_key(std::string_view key) {
  if (key.size() == 64) return lower_hex(key);
  // 82 is 64 digits, the two characters "-e" and 16 more digits.
  if (key.size() == 82) return lower_hex(key.substr(0, 64)) && key.substr(64, 2) == "-e" && lower_hex(key.substr(66));
  return false;
}

std::optional<std::filesystem::path> PreviewCache::path(std::string_view key, PreviewSize size) const {
  if (!valid_key(key)) return std::nullopt;
  std::string name(key);
  name += '-';
  name += suffix(size);
  name += ".jpg";
  return root_ / std::string(key.substr(0, 2)) / name;
}

std::optional<std::filesystem::path> PreviewCache::get(std::string_view key, PreviewSize size) const {
  auto p = path(key, size);
  if (!p) return std::nullopt;
  // With an error code passed, a failed lookup is a miss and does not throw.
  std::error_code ec;
  if (std::filesystem::is_regular_file(*p, ec)) return p;
  return std::nullopt;
}

std::expected<std::filesystem::path, Error> PreviewCache::put(std::string_view key, PreviewSize size,
                                                              std::span<const std::uint8_t> bytes,
                                                              const base::FileOps& ops) const {
  auto target = path(key, size);
  if (!target) return std::unexpected(Error::bad_key());
  const std::filesystem::path shard = target->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(shard, ec);
  if (ec) return std::unexpected(io_error("create folder", shard, ec.value()));

  const std::uint64_t n = tempfile_in::COUNTER.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path temp = shard / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  // O_EXCL makes an existing file of this name an error, so a leftover is never written into. The
  // file lies in the target's own folder, which keeps the rename within one directory.
  int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("create", temp, errno));

  // The error number comes in as an argument because close and unlink may change errno. An fd of
  // -1 means it is already closed.
  auto fail = [&](std::string_view step, const std::filesystem::path& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error(step, p, err));
  };
  const auto* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ops.write(fd, data, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp, errno);
    }
    // Retrying a write that takes nothing could loop forever, so it is reported as EIO.
    if (w == 0) {
      ::close(fd);
      fd = -1;
      ::unlink(temp.c_str());
      return std::unexpected(Error::io("write " + temp.string() + ": failed to write whole buffer", EIO));
    }
    data += w;
    left -= static_cast<std::size_t>(w);
  }
  // A preview left unmarked (a file system without extended attributes, or no room for one) is
  // still a preview: it is only as sound as its decode says.
  const std::string sum = checksum_of(bytes);
  // Marked before the rename, so a reader that finds the final name finds any checksum with it.
  if (::fsetxattr(fd, kChecksumAttribute, sum.data(), sum.size(), 0) != 0) errno = 0;
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", temp, errno);
  if (ops.rename(temp.c_str(), target->c_str()) != 0) return fail("rename", *target, errno);
  return *target;
}

}  // namespace cache
}  // namespace brisolt::imaging
