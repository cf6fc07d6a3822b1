#include "import/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "imaging/embedded.h"
#include "imaging/render.h"
#include "import/internal/header_size.h"
#include "import/internal/text.h"
#include "metadata/exif.h"

namespace brisolt::import::process {
namespace fs = std::filesystem;
using internal::UniqueFd;

namespace {

auto log() { return base::logger("brisolt_import::process"); }

constexpr size_t kHashChunk = size_t{1} << 20;
constexpr size_t kStreamChunk = size_t{4} << 20;

bool streamed(FileKind kind, uint64_t size, const Env& env) { return kind == FileKind::Video || size > env.memory_max; }

// The error of a source read, named by the file's path.
Error source_error(const fs::path& path, int code) {
  switch (code) {
    case internal::kNotRegular: return Error::io_message(path, "not a regular file");
    case internal::kShrank: return Error::io_message(path, "the file shrank while it was read");
    default: return Error::io(path, code);
  }
}

// The first `needle` in [from, to) of a streamed file, read window by window; none when absent.
Result<std::optional<uint64_t>> find_in_file(const Io& io, const Loaded& f, std::string_view needle, uint64_t from,
                                             uint64_t to) {
  std::vector<uint8_t> window;
  for (uint64_t pos = from; pos < to; pos += kScanWindow) {
    const uint64_t end = std::min<uint64_t>(to, pos + kScanWindow + needle.size() - 1);
    window.resize(static_cast<size_t>(end - pos));
    if (int err = f.bytes.read(io, pos, window.data(), window.size()))
      return std::unexpected(source_error(f.path, err));
    if (const void* hit = ::memmem(window.data(), window.size(), needle.data(), needle.size()))
      return pos + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - window.data());
  }
  return std::nullopt;
}

// The XMP packet of a media file; a streamed file is searched in windows with the result of
// find_xmp_packet over the whole file, for packets of at most one window.
Result<std::optional<std::string>> media_packet(const Io& io, const Loaded& f) {
  if (f.bytes.hold() == Content::Hold::Memory) {
    auto packet = metadata::xmp::find_xmp_packet(f.bytes.bytes());
    if (!packet) return std::nullopt;
    return std::string(*packet);
  }
  static constexpr std::string_view kOpen = "<x:xmpmeta";
  static constexpr std::string_view kClose = "</x:xmpmeta>";
  auto open = find_in_file(io, f, kOpen, 0, f.size);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return std::nullopt;
  const uint64_t limit = std::min<uint64_t>(f.size, **open + kScanWindow);
  auto close = find_in_file(io, f, kClose, **open + kOpen.size(), limit);
  if (!close) return std::unexpected(std::move(close.error()));
  if (!*close) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(**close + kClose.size() - **open));
  if (int err = f.bytes.read(io, **open, bytes.data(), bytes.size())) return std::unexpected(source_error(f.path, err));
  auto packet = metadata::xmp::find_xmp_packet(bytes);
  if (!packet) return std::nullopt;
  return std::string(*packet);
}

Result<std::optional<model::AssetMeta>> exif_of(const Io& io, const Loaded& f) {
  std::vector<uint8_t> head;
  std::span<const uint8_t> bytes = f.bytes.bytes();
  if (f.bytes.hold() == Content::Hold::Streamed) {
    // The EXIF block of a file too large for memory sits in its head.
    head.resize(static_cast<size_t>(std::min<uint64_t>(f.size, kScanWindow)));
    if (int err = f.bytes.read(io, 0, head.data(), head.size())) return std::unexpected(source_error(f.path, err));
    bytes = head;
  }
  auto meta = metadata::exif::read_exif(bytes);
  if (!meta && f.kind == FileKind::Raw) {
    if (auto jpeg = imaging::embedded::largest_jpeg(bytes)) meta = metadata::exif::read_exif(jpeg->bytes(bytes));
  }
  return meta;
}

Result<Xmp> xmp_of(const Io& io, std::span<const Loaded> media, std::span<const Loaded> sidecars) {
  for (const auto& s : sidecars) {
    // A sidecar too large for memory is no XMP packet worth reading.
    if (s.bytes.hold() != Content::Hold::Memory) continue;
    const auto b = s.bytes.bytes();
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    if (!base::valid_utf8(text)) continue;
    Xmp x = metadata::xmp::parse_xmp(text);
    if (!x.is_empty()) return x;
  }
  for (const auto& m : media) {
    auto packet = media_packet(io, m);
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (!*packet) continue;
    Xmp x = metadata::xmp::parse_xmp(**packet);
    if (!x.is_empty()) return x;
  }
  return Xmp{};
}

// One file of the group on its way into the originals tree.
struct Slot {
  fs::path target;
  fs::path temp;  // empty once renamed (or when reused)
  UniqueFd fd;    // open (and locked) on the temp file while it is ours
  bool reuse = false;
};

void drop_temps(std::vector<Slot>& slots) {
  for (auto& s : slots) {
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
    s.temp.clear();
    if (s.fd) s.fd.reset();
  }
}

// Writes the loaded bytes into the slot's temp file: the system copy first, then bounded writes
// of the bytes (from memory, or read again from the source) when that fails or copies a different
// count. Flushed; left open, so that its lock holds until the rename. Returns 0 or an error.
std::optional<Error> fill_temp(const Io& io, const Loaded& f, Slot& s) {
  bool ok = false;
  UniqueFd reopened;
  int src = f.bytes.fd();
  if (src < 0) {
    struct stat st{};
    if (internal::open_regular(io, f.path, reopened, st) == 0) src = reopened.get();
  }
  if (src >= 0 && ::lseek(src, 0, SEEK_SET) == 0) {
    uint64_t left = f.size;
    while (left > 0) {
      const ssize_t n = io.copy(src, s.fd.get(), std::min<uint64_t>(left, uint64_t{1} << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= std::min<uint64_t>(left, static_cast<uint64_t>(n));
    }
    ok = left == 0 && io.fsync(s.fd.get()) == 0;
  }
  if (!ok) {
    if (::ftruncate(s.fd.get(), 0) != 0) return Error::io(s.target, errno);
    if (::lseek(s.fd.get(), 0, SEEK_SET) < 0) return Error::io(s.target, errno);
    std::vector<uint8_t> window;
    for (uint64_t pos = 0; pos < f.size; pos += kScanWindow) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanWindow, f.size - pos));
      const uint8_t* data = nullptr;
      if (f.bytes.hold() == Content::Hold::Memory) {
        data = f.bytes.bytes().data() + pos;
      } else {
        window.resize(n);
        if (int err = f.bytes.read(io, pos, window.data(), n)) return source_error(f.path, err);
        data = window.data();
      }
      if (int err = internal::write_full(io, s.fd.get(), data, n)) return Error::io(s.target, err);
    }
    if (io.fsync(s.fd.get()) != 0) return Error::io(s.target, errno);
  }
  // The read-back must come from the storage, not from pages this write left in memory.
  ::posix_fadvise(s.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return std::nullopt;
}

// Two files of a group whose names are the same once made valid UTF-8 would need one target.
std::optional<Error> clashing_names(std::span<const Loaded> files) {
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (suffixed(files[i].path, 0) == suffixed(files[j].path, 0))
        return Error::io_message(
            files[i].path, fmt::format("same name as {} once made valid UTF-8", path_text(files[j].path.filename())));
    }
  }
  return std::nullopt;
}

// Chooses one attempt number for the whole group, reserving each new name in this process,
// writes each file to a temporary file, renames it without replacing (a name another process
// took meanwhile moves the group to the next number), flushes the folder and reads every copy
// back from disk.
Result<std::vector<fs::path>> copy_group(std::span<const Loaded> files, const fs::path& folder, const Env& env,
                                         Created& created) {
  const Io& io = *env.io;
  auto& reservations = internal::Reservations::process();
  if (auto clash = clashing_names(files)) return std::unexpected(std::move(*clash));
  fs::path failed;
  if (int err = internal::make_dirs(io, folder, failed)) return std::unexpected(Error::io(folder, err));
  if (!env.swept || env.swept->first(folder)) internal::sweep_temps(folder);

  std::vector<Slot> slots;
  std::vector<fs::path> claimed;
  auto abandon = [&] {
    drop_temps(slots);
    for (auto& c : claimed) created.unclaim(c);
    claimed.clear();
  };
  for (uint32_t n = 0; n < 1000; ++n) {
    slots.clear();
    bool taken = false;
    for (const auto& f : files) {
      Slot s;
      s.target = folder / suffixed(f.path, n);
      if (!reservations.try_claim(s.target)) {
        taken = true;  // another group of this process is writing or may still remove it
        break;
      }
      created.claim(s.target);
      claimed.push_back(s.target);
      struct stat st{};
      if (::stat(s.target.c_str(), &st) == 0) {
        if (!internal::file_has_blake3(io, s.target, f.blake3, false)) {
          taken = true;
          break;
        }
        s.reuse = true;
      }
      slots.push_back(std::move(s));
    }
    if (taken) {
      abandon();
      continue;
    }

    std::optional<Error> error;
    std::vector<fs::path> made;
    bool lost_name = false;
    for (size_t i = 0; i < files.size() && !error && !lost_name; ++i) {
      auto& s = slots[i];
      if (s.reuse) continue;
      if (int err = internal::create_temp(io, folder, s.temp, s.fd)) {
        s.temp.clear();
        error = Error::io(s.target, err);
        break;
      }
      if (auto e = fill_temp(io, files[i], s)) {
        error = std::move(*e);
        break;
      }
      if (io.rename(s.temp.c_str(), s.target.c_str()) != 0) {
        if (errno == EEXIST) {
          lost_name = true;
        } else {
          error = Error::io(s.target, errno);
        }
        break;
      }
      s.temp.clear();
      made.push_back(s.target);
      if (s.fd.close() != 0) error = Error::io(s.target, errno);
    }
    if (error || lost_name) {
      for (const auto& m : made) ::unlink(m.c_str());
      abandon();
      if (error) {
        created.discard();
        return std::unexpected(std::move(*error));
      }
      continue;
    }
    for (auto& s : slots)  // a reused file is not this group's: others may reuse it too
      if (s.reuse) created.unclaim(s.target);
    for (auto& m : made) created.made(std::move(m));

    auto fail = [&](Error e) {
      created.discard();
      return std::unexpected(std::move(e));
    };
    if (!created.files().empty()) {
      if (int err = internal::sync_dir(io, folder)) return fail(Error::io(folder, err));
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (slots[i].reuse) continue;
      if (!internal::file_has_blake3(io, slots[i].target, files[i].blake3, true))
        return fail(Error::verify(slots[i].target));
    }
    std::vector<fs::path> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(s.target);
    return out;
  }
  return std::unexpected(Error::io_message(folder, "no free file name"));
}

}  // namespace

// --- MemoryBudget ---

MemoryBudget::Lease MemoryBudget::acquire(uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return used_ == 0 || used_ + n <= capacity_; });
  used_ += n;
  peak_ = std::max(peak_, used_);
  return Lease(this, n);
}

void MemoryBudget::give_back(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  cv_.notify_all();
}

void MemoryBudget::Lease::reset() {
  if (budget_) budget_->give_back(n_);
  budget_ = nullptr;
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

// --- Content ---

Content Content::in_memory(std::unique_ptr<uint8_t[]> data, size_t size) {
  Content c;
  c.hold_ = Hold::Memory;
  c.data_ = std::move(data);
  c.size_ = size;
  return c;
}

Content Content::streamed(UniqueFd fd, uint64_t size) {
  Content c;
  c.hold_ = Hold::Streamed;
  c.fd_ = std::move(fd);
  c.size_ = size;
  return c;
}

std::span<const uint8_t> Content::bytes() const {
  switch (hold_) {
    case Hold::Memory: return {data_.get(), static_cast<size_t>(size_)};
    case Hold::Streamed: return {};
  }
  return {};
}

int Content::read(const Io& io, uint64_t offset, uint8_t* buf, size_t n) const {
  if (offset + n > size_) return internal::kShrank;
  if (n == 0) return 0;
  switch (hold_) {
    case Hold::Memory: std::memcpy(buf, data_.get() + offset, n); return 0;
    case Hold::Streamed: return internal::pread_exact(io, fd_.get(), buf, n, offset);
  }
  return 0;
}

// --- Created ---

Created::Created(Created&& o) noexcept : claims_(std::move(o.claims_)), files_(std::move(o.files_)) {
  o.claims_.clear();
  o.files_.clear();
}

Created& Created::operator=(Created&& o) noexcept {
  if (this != &o) {
    keep();
    claims_ = std::move(o.claims_);
    files_ = std::move(o.files_);
    o.claims_.clear();
    o.files_.clear();
  }
  return *this;
}

void Created::keep() {
  auto& r = internal::Reservations::process();
  for (auto& c : claims_) r.release(c);
  claims_.clear();
  files_.clear();
}

void Created::discard() {
  for (auto& f : files_) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      log()->warn("could not remove a copy path=\"{}\" error=\"{}\"", path_text(f), std::strerror(errno));
  }
  keep();
}

void Created::unclaim(const fs::path& name) {
  auto it = std::find(claims_.begin(), claims_.end(), name);
  if (it == claims_.end()) return;
  claims_.erase(it);
  internal::Reservations::process().release(name);
}

// --- small functions ---

std::pair<std::string, std::string> hashes(std::span<const uint8_t> bytes) {
  return {base::blake3_hex(bytes), base::sha256_hex(bytes)};
}

bool same_bytes(const fs::path& path, std::string_view blake3) {
  return internal::file_has_blake3(Io::system(), path, blake3, false);
}

std::string ext_of(const fs::path& path) {
  std::string ext = path.filename().extension().native();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return internal::ascii_lower(base::lossy_utf8(ext));
}

std::string suffixed(const fs::path& path, uint32_t n) {
  std::string name = base::lossy_utf8(path.filename().native());
  if (n == 0) return name;
  const auto dot = name.find('.');
  if (dot == std::string::npos) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}.{}", name.substr(0, dot), n, name.substr(dot + 1));
}

fs::path dated_dir(const fs::path& dest, const std::optional<model::CaptureTime>& time) {
  if (!time) return dest / "undated";
  const auto year = [&] {
    if (time->year >= 0 && time->year <= 9999) return fmt::format("{:04}", time->year);
    return fmt::format("{}{:04}", time->year < 0 ? '-' : '+', time->year < 0 ? -int64_t{time->year} : time->year);
  }();
  return dest / year / fmt::format("{}-{:02}-{:02}", year, time->month, time->day);
}

std::optional<model::CaptureTime> local_time(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  const int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < model::kMinCaptureYear || year > model::kMaxCaptureYear) return std::nullopt;
  return model::CaptureTime::make(static_cast<int32_t>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                  std::min(tm.tm_sec, 59));
}

// --- load ---

Result<Loaded> load(const fs::path& path, FileKind kind, FileRole role, const Env& env) {
  const Io& io = *env.io;
  UniqueFd fd;
  struct stat st{};
  if (int err = internal::open_regular(io, path, fd, st)) return std::unexpected(source_error(path, err));

  Loaded out;
  if (st.st_mtim.tv_sec >= 0) out.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  out.path = path;
  out.kind = kind;
  out.role = role;
  base::Blake3 b3;
  base::Sha256 sha;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Exactly the size fstat gave is read: a file that shrinks meanwhile fails its photo.
  auto read_all = [&](uint8_t* buf, size_t chunk, bool advance) -> int {
    for (uint64_t done = 0; done < size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, size - done));
      uint8_t* at = advance ? buf + done : buf;
      const int64_t r = internal::read_full(io, fd.get(), at, want);
      if (r < 0) return static_cast<int>(-r);
      if (static_cast<size_t>(r) < want) return internal::kShrank;
      // Hashing each chunk right after reading it keeps the bytes in the processor's caches.
      b3.update(at, want);
      sha.update(at, want);
      done += want;
    }
    return 0;
  };
  if (!streamed(kind, size, env)) {
    auto data = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (int err = read_all(data.get(), kHashChunk, true)) return std::unexpected(source_error(path, err));
    out.bytes = Content::in_memory(std::move(data), size);
  } else {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    thread_local std::vector<uint8_t> chunk(kStreamChunk);
    if (int err = read_all(chunk.data(), chunk.size(), false)) return std::unexpected(source_error(path, err));
    out.bytes = Content::streamed(std::move(fd), size);
  }
  out.size = size;
  out.blake3 = b3.finish_hex();
  out.sha256 = sha.finish_hex();
  return out;
}

// --- thumbnail ---

// The stored pixel size from the header of the first file, in the order thumbnails are rendered from, that has
// a readable one: for a thumbnail found in the cache, which no render sizes.
[[nodiscard]] static Result<void> size_from_header(std::span<const Loaded> media, model::AssetMeta& meta,
                                                   const Io& io) {
  constexpr size_t kHead = size_t{4} << 20;
  for (FileKind kind : {FileKind::Image, FileKind::Raw, FileKind::Heif}) {
    for (const Loaded& f : media) {
      if (f.kind != kind) continue;
      std::vector<uint8_t> read;
      std::span<const uint8_t> bytes = f.bytes.bytes();
      // A streamed file's header is nearly always in its first megabytes; the whole file only when it is not.
      for (size_t want : {kHead, static_cast<size_t>(f.size)}) {
        if (f.bytes.hold() == Content::Hold::Streamed) {
          want = std::min(want, static_cast<size_t>(f.size));
          if (want <= read.size()) break;
          read.resize(want);
          if (int err = f.bytes.read(io, 0, read.data(), read.size()))
            return std::unexpected(source_error(f.path, err));
          bytes = read;
        }
        if (auto size = internal::header_size(bytes, kind)) {
          meta.width = size->first;
          meta.height = size->second;
          return {};
        }
        if (f.bytes.hold() != Content::Hold::Streamed) break;
      }
    }
  }
  return {};
}

Result<bool> render_thumb(std::span<const Loaded> media, model::AssetMeta& meta, const PreviewCache& cache,
                          const std::string& key, const Io& io) {
  using imaging::PreviewSize;
  if (cache.get(key, PreviewSize::Thumb)) {
    if (!meta.width || !meta.height)
      if (auto sized = size_from_header(media, meta, io); !sized) return std::unexpected(sized.error());
    return true;
  }
  for (FileKind kind : {FileKind::Image, FileKind::Raw, FileKind::Heif}) {
    auto it = std::find_if(media.begin(), media.end(), [&](const Loaded& l) { return l.kind == kind; });
    if (it == media.end()) continue;
    const Loaded& f = *it;
    std::vector<uint8_t> whole;
    std::span<const uint8_t> bytes = f.bytes.bytes();
    if (f.bytes.hold() == Content::Hold::Streamed) {
      whole.resize(static_cast<size_t>(f.size));
      if (int err = f.bytes.read(io, 0, whole.data(), whole.size())) return std::unexpected(source_error(f.path, err));
      bytes = whole;
    }
    auto rendered = imaging::render::render_preview(kind, bytes, imaging::kind::type_hint(f.path), meta.orientation,
                                                    imaging::render::kThumbEdge);
    if (!rendered) {
      log()->debug("preview render failed path=\"{}\" error=\"{}\"", path_text(f.path), rendered.error().logged());
      continue;
    }
    if (!meta.width || !meta.height) {
      if (rendered->full_size) {
        uint32_t w = rendered->image.width, h = rendered->image.height;
        if (meta.orientation && *meta.orientation >= 5 && *meta.orientation <= 8) std::swap(w, h);
        meta.width = w;
        meta.height = h;
      } else if (auto size = internal::header_size(bytes, kind)) {
        meta.width = size->first;
        meta.height = size->second;
      } else {
        meta.width.reset();
        meta.height.reset();
      }
    }
    whole = {};
    auto jpeg =
        imaging::render::render_jpeg(rendered->image, imaging::render::kThumbEdge, imaging::render::kThumbQuality);
    if (!jpeg) return std::unexpected(Error::preview(f.path, jpeg.error().display()));
    auto put = cache.put(key, PreviewSize::Thumb, *jpeg);
    if (!put) {
      const auto& e = put.error();
      return std::unexpected(e.os_error ? Error::io(cache.root(), e.os_error)
                                        : Error::io_message(cache.root(), e.display()));
    }
    return true;
  }
  return false;
}

// What rendering the file's thumbnail holds in memory, from its first bytes; an unreadable head
// gets the allowance of a file declaring nothing.
static uint64_t render_memory(const fs::path& path, FileKind kind) {
  std::vector<uint8_t> head(size_t{256} << 10);
  size_t have = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (have < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + have, head.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  head.resize(have);
  return imaging::render::preview_memory(kind, head, imaging::render::kThumbEdge);
}

// --- process ---

Result<Outcome> process(const scan::Group& group, const Seen& seen, const PreviewCache& cache,
                        const std::optional<fs::path>& dest, const Env& env) {
  if (!dest) {
    // Added in place, a file is recorded under its own path, which the catalog holds as UTF-8.
    auto check = [](const fs::path& p) -> std::optional<Error> {
      if (base::valid_utf8(p.native())) return std::nullopt;
      return Error::io_message(p, "the path is not valid UTF-8, so it cannot be added in place (import with copying)");
    };
    if (auto e = check(group.primary.path)) return std::unexpected(std::move(*e));
    for (const auto& o : group.others)
      if (auto e = check(o.path)) return std::unexpected(std::move(*e));
    for (const auto& sc : group.sidecars)
      if (auto e = check(sc)) return std::unexpected(std::move(*e));
  }
  // The bytes this group will hold in memory, reserved before any is read so that a group never
  // waits for budget while holding some. A streamed file of a kind that renders may be read
  // whole for its thumbnail.
  // The thumbnail's decoded pixels count too: at most one file of the group is rendered at a time,
  // so the largest of their costs (from the size each file's header declares).
  uint64_t need = 0;
  uint64_t render_need = 0;
  auto count = [&](const fs::path& p, FileKind kind) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const bool renders = kind == FileKind::Image || kind == FileKind::Raw || kind == FileKind::Heif;
    if (!streamed(kind, st.st_size, env) || renders) need += static_cast<uint64_t>(st.st_size);
    if (renders) render_need = std::max(render_need, render_memory(p, kind));
  };
  count(group.primary.path, group.primary.kind);
  for (const auto& o : group.others) count(o.path, o.kind);
  for (const auto& s : group.sidecars) count(s, FileKind::Sidecar);
  need += render_need;
  MemoryBudget::Lease lease;
  if (env.budget) lease = env.budget->acquire(need);

  std::vector<Loaded> files;
  files.reserve(1 + group.others.size() + group.sidecars.size());
  {
    auto primary = load(group.primary.path, group.primary.kind, FileRole::original, env);
    if (!primary) return std::unexpected(std::move(primary.error()));
    if (!seen.empty() && seen.count(primary->blake3)) return Outcome{Duplicate{}};
    files.push_back(std::move(*primary));
  }
  for (const auto& o : group.others) {
    auto l = load(o.path, o.kind, FileRole::alternate, env);
    if (!l) return std::unexpected(std::move(l.error()));
    files.push_back(std::move(*l));
  }
  for (const auto& s : group.sidecars) {
    auto l = load(s, FileKind::Sidecar, FileRole::sidecar, env);
    if (!l) return std::unexpected(std::move(l.error()));
    files.push_back(std::move(*l));
  }
  const size_t media_count = 1 + group.others.size();
  const std::span<const Loaded> media(files.data(), media_count);
  const std::span<const Loaded> sidecars(files.data() + media_count, files.size() - media_count);

  const Io& io = *env.io;
  auto out = std::make_unique<Processed>();
  for (const auto& m : media) {
    auto meta = exif_of(io, m);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (*meta) {
      out->meta = std::move(**meta);
      break;
    }
  }
  auto xmp = xmp_of(io, media, sidecars);
  if (!xmp) return std::unexpected(std::move(xmp.error()));
  out->xmp = std::move(*xmp);
  if (!out->meta.capture_time && files[0].mtime)
    out->meta.capture_time = local_time(static_cast<int64_t>(*files[0].mtime));
  out->key = files[0].blake3;

  auto thumb = render_thumb(media, out->meta, cache, out->key, io);
  if (!thumb) return std::unexpected(std::move(thumb.error()));
  out->thumb = *thumb;

  std::vector<fs::path> paths;
  if (dest) {
    auto copied = copy_group(files, dated_dir(*dest, out->meta.capture_time), env, out->created);
    if (!copied) return std::unexpected(std::move(copied.error()));
    paths = std::move(*copied);
  } else {
    for (const auto& f : files) paths.push_back(f.path);
  }

  out->stored.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    Stored s;
    s.role = f.role;
    s.blake3 = f.blake3;
    s.sha256 = f.sha256;
    s.size = f.size;
    s.format = ext_of(f.path);
    s.name = base::lossy_utf8(f.path.filename().native());
    s.path = std::move(paths[i]);
    s.mtime = f.mtime;
    out->stored.push_back(std::move(s));
  }
  return Outcome{Imported{std::move(out)}};
}

}  // namespace brisolt::import::process
