/*
 * Streams an original into a locked, hidden partial file, hashing it on the way, and gives it a
 * final name once its BLAKE3 matches the catalog's. file_with runs the sequence: check hash and
 * date, create the dated folder, open the partial, let the fill callback write through Hashing,
 * fsync, compare, then rename without replacing. The open descriptor carries the lock, so it stays
 * open until the partial is renamed or removed. file_it feeds a server reply into that sequence,
 * sweep_partials clears leftovers of earlier runs, and record_filed stores the resulting path in
 * the catalog.
 */
#include "sync/filing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "catalog/catalog.h"

namespace brisolt::sync {
namespace {

std::shared_ptr<spdlog::logger> filing_log() { return base::logger("brisolt_sync::media"); }

base::IoError io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return base::IoError{fmt::format("{} {}: {}", step, path.string(), std::strerror(err)), err};
}

// An empty view passes, so callers settle the length first.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects text that digits() has accepted, and a short run of it: callers pass two characters,
// which cannot overflow an int.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the name still leads to the open file.
bool name_holds(const std::filesystem::path& path, int fd) {
  struct stat named{}, open{};
  // lstat rather than stat, so a link put under the name counts as a different file even when it
  // leads to the open one.
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
}

// The partial file, created or reused and emptied, locked for as long as `fd` stays open so two
// transfers never write one file.
IoResult<int> open_partial(const std::filesystem::path& path, const base::FileOps& ops) {
  // A retry follows a name that changed under us: a link removed, or a file gone between open and
  // lock. The bound turns a name that keeps changing into EAGAIN instead of an endless loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Never through a link planted under our name: it could send the bytes anywhere.
    const int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == ELOOP) {
      // The name is reserved for partial files, so a link there is ours to remove (the link
      // only, never what it points at).
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error("remove link", path, errno));
      continue;
    }
    if (fd < 0) return std::unexpected(io_error("create", path, errno));
    // Non-blocking, so a second transfer with the same partial name fails at once with EBUSY
    // instead of waiting. The lock goes when the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return std::unexpected(
            base::IoError{fmt::format("{}: another transfer of this original is under way", path.string()), EBUSY});
      return std::unexpected(io_error("lock", path, err));
    }
    // The previous holder may have removed the name meanwhile: start again on a fresh file.
    if (!name_holds(path, fd)) {
      ::close(fd);
      continue;
    }
    // Emptied after the lock is held and the name confirmed. O_TRUNC in the open above would wipe
    // the bytes of a transfer still writing.
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return std::unexpected(io_error("truncate", path, err));
    }
    return fd;
  }
  return std::unexpected(base::IoError{fmt::format("{}: kept disappearing", path.string()), EAGAIN});
}

// Same size and BLAKE3 as the original: the same original lies there already.
bool holds_original(const std::filesystem::path& path, const catalog::query::MediaFile& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then turns down. Links are
  // followed, so one leading to an identical original counts as a match.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file.size >= 0 && st.st_size == file.size;
  if (same) {
    base::Blake3 h;
    std::vector<uint8_t> buf(kDownloadBuffer);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        same = false;
        break;
      }
      if (n == 0) break;
      h.update(buf.data(), static_cast<size_t>(n));
    }
    same = same && h.finish_hex() == file.blake3;
  }
  ::close(fd);
  return same;
}

// The longest file name the folder's file system takes.
size_t longest_name(const std::filesystem::path& dir) {
  // pathconf gives -1 on failure or when there is no limit; kNameMax then stands in, and it also
  // caps larger answers.
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(std::min<long>(max, kNameMax)) : kNameMax;
}

}  // namespace

// "IMG.JPG" with n = 2 gives stem "IMG" and tail "-2.JPG", so "IMG-2.JPG". A 260-byte stem with
// ".JPG", n = 1 and a limit of 255 has a 6-byte tail, which leaves at most 249 bytes for the stem.
std::string candidate_name(std::string_view base_name, uint64_t n, size_t name_max) {
  if (n == 0 && base_name.size() <= name_max) return std::string(base_name);
  const std::filesystem::path as_path{std::string(base_name)};
  std::string stem = as_path.stem().string();
  std::string suffix = as_path.extension().string();
  std::string tail = (n == 0 ? std::string() : fmt::format("-{}", n)) + suffix;
  if (stem.size() + tail.size() <= name_max) return stem + tail;
  // Too long for the disk: the stem gives way, cut at a character's first byte; an extension
  // that leaves no room for a stem is cut with it.
  if (tail.size() + 4 > name_max) {
    // Fewer than four bytes would be left, less than the longest UTF-8 character takes, so the
    // whole name becomes the stem and the number alone the tail.
    stem = std::string(base_name);
    tail = n == 0 ? std::string() : fmt::format("-{}", n);
  }
  const size_t room = name_max - tail.size();
  // Stem plus tail passed name_max, so the stem is longer than room and stem[cut] is in range. The
  // loop steps back while the first byte to be dropped is a continuation byte: "abcdé" with room 5
  // has one at index 5, so cut becomes 4 and "abcd" remains.
  size_t cut = room;
  while (cut > 0 && (static_cast<uint8_t>(stem[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) cut = room;  // not UTF-8 at all: bytes it is
  return stem.substr(0, cut) + tail;
}

// Lives until the program ends, so Hashing can keep a pointer to it. file_with relies on rename
// failing with EEXIST when the name is taken.
const base::FileOps& filing_ops() {
  static const base::FileOps ops{
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int fd) { return ::fsync(fd); },
      [](const char* from, const char* to) { return base::rename_no_replace(from, to); },
  };
  return ops;
}

IoResult<size_t> Hashing::write(std::span<const uint8_t> bytes) {
  if (stop_ && stop_->load()) return std::unexpected(base::IoError{std::string(kNotNeeded), ECANCELED});
  // Subtracted rather than added: written_ never passes limit_, while written_ plus the size could
  // wrap near UINT64_MAX. With a limit of 100 and 90 written, 10 bytes go through and 11 fail.
  if (bytes.size() > limit_ - written_)
    return std::unexpected(base::IoError{fmt::format("{} ({} bytes)", kLargerThanThePhoto, limit_), EFBIG});
  const ssize_t n = ops_->write(fd_, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(base::IoError{fmt::format("write: {}", std::strerror(errno)), errno});
  // Hashes just the bytes the write accepted. After a short write the caller sends the rest again,
  // and hashing the full block would count them twice.
  hasher_.update(bytes.data(), static_cast<size_t>(n));
  written_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

IoResult<void> Hashing::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().err == EINTR) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A write that takes nothing would leave the span unchanged and the loop running for ever.
    if (*n == 0) return std::unexpected(base::IoError{"failed to write whole buffer", EIO});
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Lower case only, because the hash is later compared with finish_hex() as plain text. The check
// also keeps path separators out of the partial file's name.
bool valid_blake3(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

IoResult<std::filesystem::path> dated_folder(const std::optional<std::string>& capture_time) {
  // A value that is missing, short or has no dash at index 4 is filed as undated; one that gets
  // past this but fails the checks below is an error. "2023-05-01T10:00" gives 2023/2023-05-01,
  // "2023-05" gives undated, and "2023-13-01" fails.
  if (!capture_time || capture_time->size() < 10 || (*capture_time)[4] != '-') return std::filesystem::path("undated");
  const std::string_view t(capture_time->data(), 10);
  // The digit tests come before number(), which relies on them.
  const bool ok = digits(t.substr(0, 4)) && t[7] == '-' && digits(t.substr(5, 2)) && digits(t.substr(8, 2)) &&
                  number(t.substr(5, 2)) >= 1 && number(t.substr(5, 2)) <= 12 && number(t.substr(8, 2)) >= 1 &&
                  number(t.substr(8, 2)) <= 31;
  if (!ok) return std::unexpected(base::IoError{fmt::format("bad capture date {:?}", *capture_time), EINVAL});
  return std::filesystem::path(std::string(t.substr(0, 4))) / std::string(t);
}

// Directory parts are dropped, so a synced name cannot lead out of the dated folder: "a/b/IMG.JPG"
// gives "IMG.JPG", while "a/" and ".." give the hash.
std::string final_name(std::string_view name, std::string_view blake3) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Our own partial files must never be a final name.
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos ||
      last.starts_with(".brisolt-"))
    return std::string(blake3);
  return std::string(last);
}

IoResult<std::optional<std::filesystem::path>> file_with(const catalog::query::MediaFile& file,
                                                         const std::filesystem::path& root, std::string_view tag,
                                                         const std::atomic<bool>* stop, const Fill& fill,
                                                         const base::FileOps& ops) {
  if (!valid_blake3(file.blake3))
    return std::unexpected(base::IoError{fmt::format("bad hash {:?} of {:?}", file.blake3, file.name), EINVAL});
  auto folder = dated_folder(file.capture_time);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path dir = root / *folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error("create folder", dir, ec.value()));

  // The tag gives server and nearby transfers of one original separate partials, while two of the
  // same kind meet at one lock. Lying in the destination folder, the partial can be renamed
  // without crossing file systems.
  const std::filesystem::path partial = dir / fmt::format(".brisolt-{}-{}.part", file.blake3.substr(0, 16), tag);
  auto opened = open_partial(partial, ops);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  // Removes the partial file while it is still ours (the lock held), then lets go of it.
  auto drop = [&] {
    if (name_holds(partial, fd)) ::unlink(partial.c_str());
    ::close(fd);
  };

  // Never more bytes on disk than the original has, whatever a source sends.
  Hashing writer(fd, stop, ops, file.size >= 0 ? static_cast<uint64_t>(file.size) : UINT64_MAX);
  auto filled = fill(writer);
  if (!filled) {
    drop();
    return std::unexpected(std::move(filled.error()));
  }
  // The source doesn't hold the original: an empty path, distinct from an error.
  if (!*filled) {
    drop();
    return std::optional<std::filesystem::path>();
  }
  // Flushed before the rename, so that a crash doesn't leave the final name on content that had
  // not reached the disk.
  if (ops.fsync(fd) != 0) {
    const int err = errno;
    drop();
    return std::unexpected(io_error("flush", partial, err));
  }
  // This also catches a fill that stopped early yet answered true.
  if (writer.finish_hex() != file.blake3) {
    drop();
    return std::unexpected(base::IoError{std::string(kChecksumDiffers), 0});
  }

  const std::string base_name = final_name(file.name, file.blake3);
  const size_t name_max = longest_name(dir);
  // EEXIST alone moves on to the next number. If IMG.JPG holds another photo and IMG-1.JPG this
  // very one, the partial is dropped and IMG-1.JPG returned.
  for (uint64_t n = 0;; ++n) {
    const std::filesystem::path candidate = dir / candidate_name(base_name, n, name_max);
    if (ops.rename(partial.c_str(), candidate.c_str()) == 0) {
      ::close(fd);
      // The file already has its final name, so a folder that can't be synced is logged and the
      // path still returned.
      if (auto synced = base::fsync_dir(dir); !synced)
        filing_log()->warn("filed original may not survive a crash: {} (file={})", synced.error().message,
                           candidate.string());
      return std::optional<std::filesystem::path>(candidate);
    }
    const int err = errno;
    if (err != EEXIST) {
      drop();
      return std::unexpected(io_error("rename", candidate, err));
    }
    if (holds_original(candidate, file)) {
      drop();
      return std::optional<std::filesystem::path>(candidate);
    }
  }
}

IoResult<bool> copy_reply(Download& reply, const std::function<void(uint64_t)>& progress, Hashing& out) {
  std::vector<uint8_t> buf(kDownloadBuffer, 0);
  for (;;) {
    auto n = reply.read(buf);
    if (!n) return std::unexpected(base::IoError{n.error().display(), EIO});
    // An empty read is the end of the body; whether all of it came is left to the hash check in
    // file_with.
    if (*n == 0) return true;
    if (auto w = out.write_all({buf.data(), *n}); !w) return std::unexpected(std::move(w.error()));
    if (progress) progress(*n);
  }
}

IoResult<std::filesystem::path> file_it(Download reply, const catalog::query::MediaFile& file,
                                        const std::filesystem::path& root) {
  auto filed = file_with(file, root, kFromServer, nullptr,
                         [&](Hashing& out) { return copy_reply(reply, [](uint64_t) {}, out); });
  if (!filed) return std::unexpected(std::move(filed.error()));
  // The copier never answers false.
  return std::move(filed->value());
}

namespace {

// The folders directly inside `dir` (links not followed); none when it cannot be read.
std::vector<std::filesystem::path> filing_subfolders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so an entry whose type can't be read is skipped without ending the loop.
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

size_t sweep_partials(const std::filesystem::path& root) {
  // Matches the names file_with builds. If that pattern changes, this test and the prefix test in
  // final_name have to follow.
  const auto partial = [](std::string_view name) { return name.starts_with(".brisolt-") && name.ends_with(".part"); };
  size_t removed = 0;
  // "undated", and the day folders inside the year folders.
  for (const auto& top : filing_subfolders(root)) {
    const std::string name = top.filename().string();
    if (name == "undated") removed += base::sweep_stale(top, partial, base::kLeftoverAge);
    if (name.size() != 4 || !digits(name)) continue;
    for (const auto& day : filing_subfolders(top)) removed += base::sweep_stale(day, partial, base::kLeftoverAge);
  }
  return removed;
}

Result<void> record_filed(catalog::Catalog& catalog, const catalog::query::MediaFile& file,
                          const std::filesystem::path& path) {
  std::optional<int64_t> mtime;
  struct stat st{};
  // A failed stat or a time before 1970 records no time; freeing then compares the hash instead.
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (auto r = catalog.set_local_path(file.id, path, mtime); !r) return std::unexpected(Error::from_catalog(r.error()));
  return {};
}

}  // namespace brisolt::sync
