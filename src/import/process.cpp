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
#include "imaging/embedded.h"
#include "imaging/render.h"
#include "import/internal/header_size.h"
#include "base/text.h"
#include "import/internal/text.h"
#include "metadata/exif.h"

namespace brisolt::import::process {
namespace fs = std::filesystem;
using internal::Mapping;
using internal::UniqueFd;

namespace {

auto log() { return base::logger("brisolt_import::process"); }

constexpr size_t kHashChunk = size_t{1} << 20;
constexpr size_t kScanWindow = size_t{16} << 20;

bool streamed(FileKind kind, uint64_t size, const Env& env) {
  return kind == FileKind::Video || size > env.memory_max;
}

// The first `needle` at or after `from`, searched window by window so that a map's pages leave
// this process as the search moves on.
size_t find_windowed(const Content& c, std::string_view needle, size_t from) {
  const auto all = c.bytes();
  for (size_t pos = from; pos < all.size(); pos += kScanWindow) {
    const size_t end = std::min(all.size(), pos + kScanWindow + needle.size() - 1);
    const void* hit = ::memmem(all.data() + pos, end - pos, needle.data(), needle.size());
    c.release(pos, kScanWindow);
    if (hit) return static_cast<size_t>(static_cast<const uint8_t*>(hit) - all.data());
  }
  return std::string_view::npos;
}

// The XMP packet of a media file; a map is searched in windows with the same result as
// find_xmp_packet over the whole file.
std::optional<std::string_view> media_packet(const Loaded& f) {
  if (f.bytes.hold() == Content::Hold::Memory) return metadata::xmp::find_xmp_packet(f.bytes.bytes());
  static constexpr std::string_view kOpen = "<x:xmpmeta";
  static constexpr std::string_view kClose = "</x:xmpmeta>";
  const size_t open = find_windowed(f.bytes, kOpen, 0);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = find_windowed(f.bytes, kClose, open + kOpen.size());
  if (close == std::string_view::npos) return std::nullopt;
  return metadata::xmp::find_xmp_packet(f.bytes.bytes().subspan(open, close + kClose.size() - open));
}

std::optional<model::AssetMeta> exif_of(const Loaded& f) {
  const auto bytes = f.bytes.bytes();
  auto meta = metadata::exif::read_exif(bytes);
  if (!meta && f.kind == FileKind::Raw) {
    if (auto jpeg = imaging::embedded::largest_jpeg(bytes)) meta = metadata::exif::read_exif(jpeg->bytes(bytes));
  }
  f.bytes.release();
  return meta;
}

Xmp xmp_of(std::span<const Loaded> media, std::span<const Loaded> sidecars) {
  for (const auto& s : sidecars) {
    const auto b = s.bytes.bytes();
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    if (!base::valid_utf8(text)) continue;
    Xmp x = metadata::xmp::parse_xmp(text);
    s.bytes.release();
    if (!x.is_empty()) return x;
  }
  for (const auto& m : media) {
    auto packet = media_packet(m);
    if (!packet) continue;
    Xmp x = metadata::xmp::parse_xmp(*packet);
    m.bytes.release();
    if (!x.is_empty()) return x;
  }
  return {};
}

// One file of the group on its way into the originals tree.
struct Slot {
  fs::path target;
  fs::path temp;  // empty once renamed (or when reused)
  UniqueFd fd;    // open on the temp file while it is ours
  bool reuse = false;
};

void drop_temps(std::vector<Slot>& slots) {
  for (auto& s : slots) {
    if (s.fd) s.fd.reset();
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
    s.temp.clear();
  }
}

// Writes the loaded bytes into the slot's temp file: the system copy first, the bytes held for
// the scans when that fails or copies a different count. Flushed, its pages dropped, closed.
int fill_temp(const Io& io, const Loaded& f, Slot& s) {
  bool ok = false;
  UniqueFd src(io.open(f.path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (src) {
    uint64_t left = f.size;
    while (left > 0) {
      const ssize_t n = io.copy(src.get(), s.fd.get(), std::min<uint64_t>(left, uint64_t{1} << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    ok = left == 0 && io.fsync(s.fd.get()) == 0;
  }
  if (!ok) {
    if (::ftruncate(s.fd.get(), 0) != 0) return errno;
    if (::lseek(s.fd.get(), 0, SEEK_SET) < 0) return errno;
    const auto bytes = f.bytes.bytes();
    for (size_t pos = 0; pos < bytes.size(); pos += kScanWindow) {
      const size_t n = std::min(kScanWindow, bytes.size() - pos);
      if (int err = internal::write_full(io, s.fd.get(), bytes.data() + pos, n)) return err;
      f.bytes.release(pos, n);
    }
    if (io.fsync(s.fd.get()) != 0) return errno;
  }
  // The read-back must come from the storage, not from pages this write left in memory.
  ::posix_fadvise(s.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (s.fd.close() != 0) return errno;
  return 0;
}

// Chooses one attempt number for the whole group, reserving each new name (claim in this
// process, then exclusive creation of its temp file), writes, renames without replacing,
// flushes the folder and reads every copy back from disk.
Result<std::vector<fs::path>> copy_group(std::span<const Loaded> files, const fs::path& folder, const Env& env,
                                         Created& created) {
  const Io& io = *env.io;
  auto& reservations = internal::Reservations::process();
  fs::path failed;
  if (int err = internal::make_dirs(io, folder, failed)) return std::unexpected(Error::io(folder, err));

  std::vector<Slot> slots;
  bool chosen = false;
  for (uint32_t n = 0; n < 1000 && !chosen; ++n) {
    slots.clear();
    bool taken = false;
    std::vector<fs::path> claimed;
    for (const auto& f : files) {
      Slot s;
      s.target = folder / suffixed(f.path, n);
      if (!reservations.try_claim(s.target)) {
        taken = true;  // another group of this process is writing or may still remove it
        break;
      }
      created.claim(s.target);
      claimed.push_back(s.target);
      struct stat st {};
      if (::stat(s.target.c_str(), &st) == 0) {
        if (!internal::file_has_blake3(io, s.target, f.blake3, false)) {
          taken = true;
          break;
        }
        s.reuse = true;
        slots.push_back(std::move(s));
        continue;
      }
      s.temp = folder / ("." + s.target.filename().native() + ".brisolt-tmp");
      const int fd = io.open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        const int err = errno;
        s.temp.clear();  // not ours
        if (err == EEXIST) {
          taken = true;
          break;
        }
        drop_temps(slots);
        for (auto& c : claimed) created.unclaim(c);
        return std::unexpected(Error::io(s.target, err));
      }
      s.fd.reset(fd);
      slots.push_back(std::move(s));
    }
    if (taken) {
      drop_temps(slots);
      for (auto& c : claimed) created.unclaim(c);
      continue;
    }
    chosen = true;
    // A reused file is not this group's: others may reuse it too, and it is never removed.
    for (auto& s : slots)
      if (s.reuse) created.unclaim(s.target);
  }
  if (!chosen) return std::unexpected(Error::io_message(folder, "no free file name"));

  auto fail = [&](Error e) {
    drop_temps(slots);
    created.discard();
    return std::unexpected(std::move(e));
  };
  bool renamed = false;
  for (size_t i = 0; i < files.size(); ++i) {
    auto& s = slots[i];
    if (s.reuse) continue;
    if (int err = fill_temp(io, files[i], s)) return fail(Error::io(s.target, err));
    if (io.rename(s.temp.c_str(), s.target.c_str()) != 0) return fail(Error::io(s.target, errno));
    s.temp.clear();
    created.made(s.target);
    renamed = true;
  }
  if (renamed) {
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

Content Content::mapped(Mapping map) {
  Content c;
  c.hold_ = Hold::Mapped;
  c.map_ = std::move(map);
  return c;
}

std::span<const uint8_t> Content::bytes() const {
  switch (hold_) {
    case Hold::Memory: return {data_.get(), size_};
    case Hold::Mapped: return map_.bytes();
  }
  return {};
}

void Content::release(uint64_t offset, uint64_t n) const {
  if (hold_ == Hold::Mapped) map_.release(offset, n);
}

void Content::release() const {
  if (hold_ == Hold::Mapped) map_.release();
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
  UniqueFd fd(io.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::io(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::io(path, EISDIR));

  Loaded out;
  if (st.st_mtim.tv_sec >= 0) out.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  out.path = path;
  out.kind = kind;
  out.role = role;
  base::Blake3 b3;
  base::Sha256 sha;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!streamed(kind, size, env)) {
    auto data = std::make_unique_for_overwrite<uint8_t[]>(size);
    size_t done = 0;
    // Hashing each chunk right after reading it keeps the bytes in the processor's caches.
    while (done < size) {
      const size_t want = std::min<size_t>(kHashChunk, size - done);
      const int64_t r = internal::read_full(io, fd.get(), data.get() + done, want);
      if (r < 0) return std::unexpected(Error::io(path, static_cast<int>(-r)));
      b3.update(data.get() + done, static_cast<size_t>(r));
      sha.update(data.get() + done, static_cast<size_t>(r));
      done += static_cast<size_t>(r);
      if (static_cast<size_t>(r) < want) break;  // the file shrank since fstat
    }
    out.size = done;
    out.bytes = Content::in_memory(std::move(data), done);
  } else {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t total = 0;
    const int err = internal::stream(io, fd.get(), [&](const uint8_t* p, size_t n) {
      b3.update(p, n);
      sha.update(p, n);
      total += n;
    });
    if (err) return std::unexpected(Error::io(path, err));
    struct stat now {};
    const uint64_t mappable = ::fstat(fd.get(), &now) == 0 ? std::min<uint64_t>(total, now.st_size) : 0;
    Mapping map;
    if (int e = Mapping::map(fd.get(), mappable, map)) return std::unexpected(Error::io(path, e));
    out.size = total;
    out.bytes = Content::mapped(std::move(map));
  }
  out.blake3 = b3.finish_hex();
  out.sha256 = sha.finish_hex();
  return out;
}

// --- thumbnail ---

Result<bool> render_thumb(std::span<const Loaded> media, model::AssetMeta& meta, const PreviewCache& cache,
                          const std::string& key) {
  using imaging::PreviewSize;
  if (cache.get(key, PreviewSize::Thumb)) return true;
  for (FileKind kind : {FileKind::Image, FileKind::Raw, FileKind::Heif}) {
    auto it = std::find_if(media.begin(), media.end(), [&](const Loaded& l) { return l.kind == kind; });
    if (it == media.end()) continue;
    const Loaded& f = *it;
    const auto bytes = f.bytes.bytes();
    auto rendered = imaging::render::render_preview(kind, bytes, imaging::kind::type_hint(f.path), meta.orientation,
                                                    imaging::render::kThumbEdge);
    if (!rendered) {
      log()->debug("preview render failed path=\"{}\" error=\"{}\"", path_text(f.path), rendered.error().display());
      f.bytes.release();
      continue;
    }
    if (!meta.width || !meta.height) {
      if (rendered->full_size) {
        uint32_t w = rendered->image.width, h = rendered->image.height;
        if (meta.orientation && *meta.orientation >= 5 && *meta.orientation <= 8) std::swap(w, h);
        meta.width = w;
        meta.height = h;
      } else if (auto size = internal::header_size(bytes)) {
        meta.width = size->first;
        meta.height = size->second;
      } else {
        meta.width.reset();
        meta.height.reset();
      }
    }
    f.bytes.release();
    auto jpeg = imaging::render::render_jpeg(rendered->image, imaging::render::kThumbEdge,
                                             imaging::render::kThumbQuality);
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

// --- process ---

Result<Outcome> process(const scan::Group& group, const Seen& seen, const PreviewCache& cache,
                        const std::optional<fs::path>& dest, const Env& env) {
  // The bytes this group will hold in memory, reserved before any is read so that a group never
  // waits for budget while holding some.
  uint64_t need = 0;
  auto count = [&](const fs::path& p, FileKind kind) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !streamed(kind, st.st_size, env))
      need += static_cast<uint64_t>(st.st_size);
  };
  count(group.primary.path, group.primary.kind);
  for (const auto& o : group.others) count(o.path, o.kind);
  for (const auto& s : group.sidecars) count(s, FileKind::Sidecar);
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

  auto out = std::make_unique<Processed>();
  for (const auto& m : media) {
    if (auto meta = exif_of(m)) {
      out->meta = std::move(*meta);
      break;
    }
  }
  out->xmp = xmp_of(media, sidecars);
  if (!out->meta.capture_time && files[0].mtime) out->meta.capture_time = local_time(static_cast<int64_t>(*files[0].mtime));
  out->key = files[0].blake3;

  auto thumb = render_thumb(media, out->meta, cache, out->key);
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
