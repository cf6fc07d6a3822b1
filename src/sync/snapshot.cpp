/*
 * Moves catalog snapshots between a device and the server as gzipped SQLite files. A download goes
 * from the HTTP reply to a temporary file while being hashed, is compared with the promised
 * checksum, is unpacked under size and free-space limits, and is then handed to a callback that
 * loads it into the catalog. An upload runs the other way: the catalog writes a database file,
 * which is compressed in memory, hashed and sent. Both directions work inside a temporary folder
 * whose object must outlive every use of its files. The hash covers the compressed bytes in both
 * directions, so the two sides must keep agreeing on that.
 */
#include "sync/snapshot.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/client.h"
#include "sync/internal/record.h"
#include "sync/internal/renewal.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using internal::fields_of;
using internal::Read;
using internal::read_field;

std::shared_ptr<spdlog::logger> snapshot_log() { return base::logger("brisolt_sync::snapshot"); }

Read<Latest> latest_from(const json::Value& v) {
  // The order here is the order of the values in f, so index 0 must stay seq and index 1 sha256.
  static constexpr std::string_view kKeys[] = {"seq", "sha256"};
  auto f = fields_of(v, "Latest", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  Latest out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], json::read_i64, out.seq, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.sha256, err))
    return std::unexpected(std::move(err));
  return out;
}

// A new, uniquely named folder in the system's temporary directory, removed with its contents.
// It is locked (flock) while it lives, so the sweep of a killed run's folders passes it over.
class TempDir {
 public:
  // Failing to find the temporary directory or to create the folder is an error, while failing to
  // lock it is merely logged.
  static Result<TempDir> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Error::bad_reply(ec.message()));
    sweep_snapshot_folders(base);
    // mkdtemp overwrites the six X characters in place, so this must be a writable string, and
    // afterwards it holds the real folder name.
    std::string pattern = (base / (std::string(kSnapshotFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(Error::bad_reply(std::strerror(errno)));
    TempDir dir{fs::path(pattern)};
    // The lock belongs to this open descriptor and lasts as long as it does. O_CLOEXEC keeps a
    // program started meanwhile from inheriting the descriptor and holding the lock after this
    // object is gone.
    dir.lock_ = base::UniqueFd{::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // LOCK_NB makes a busy lock fail at once instead of waiting. An unlocked folder still works,
    // but then its age alone keeps a sweep from taking it.
    if (!dir.lock_ || ::flock(dir.lock_.get(), LOCK_EX | LOCK_NB) != 0)
      snapshot_log()->debug("snapshot folder {} not locked: {}", pattern, std::strerror(errno));
    return dir;
  }
  // A moved-from path has no guaranteed value, so exchange empties it explicitly; the destructor
  // of the old object then sees an empty path and leaves the folder to the new owner.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  TempDir& operator=(TempDir&&) = delete;
  // The body runs before the members are destroyed, so the folder is deleted while its lock is
  // still held. A failed removal is logged, since a destructor has no way to return it.
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) snapshot_log()->warn("can't remove {}: {}", path_.string(), ec.message());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  base::UniqueFd lock_;
};

// The result of fclose is dropped here, which is fine for reading and for error paths. Code that
// must know its writes arrived has to close the file itself, as unpack_into does.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

Error unpack_error(std::string_view what) { return Error::bad_reply(fmt::format("snapshot unpack: {}", what)); }
Error download_error(std::string_view what) { return Error::bad_reply(fmt::format("snapshot download: {}", what)); }

// Whether `n` more bytes on fd's volume leave `keep_free` there; the system's error text when
// the volume cannot be asked.
std::expected<bool, std::string> room_for(int fd, uint64_t n, uint64_t keep_free) {
  struct statvfs vfs{};
  if (::fstatvfs(fd, &vfs) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize. Widening to 64 bits first keeps the product from overflowing where the field is
  // narrower.
  const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  // The first test keeps the unsigned subtraction from wrapping. With keep_free at 1 GiB, 1.5 GiB
  // free leaves 512 MiB to spend, so a 1 MiB piece fits; with 0.5 GiB free the answer is no
  // whatever n is.
  return free_bytes >= keep_free && free_bytes - keep_free >= n;
}

constexpr size_t kUnpackPiece = size_t{1} << 20;
// The length is given because the header's sixteenth byte is a zero, which a view made from the
// plain literal would leave out.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

}  // namespace

size_t sweep_snapshot_folders(const fs::path& temp) {
  return base::sweep_stale(
      temp, [](std::string_view name) { return name.starts_with(kSnapshotFolderPrefix); }, base::kLeftoverAge);
}

std::expected<Latest, json::Error> read_latest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return latest_from(*v);
}

// The result holds the whole compressed file in memory, so its size is bounded by what the input
// compresses to. The encoder and the file are released on each return path by their guards.
Result<std::string> gzip_file(const fs::path& path, int level) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(Error::bad_reply(std::strerror(errno)));
  z_stream z{};
  // 15 selects the largest window, 32 KiB, and adding 16 asks zlib for a gzip wrapper instead of
  // its own. 8 is the usual memory level.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(Error::bad_reply("can't start the gzip encoder"));
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&z, &deflateEnd);
  // Read and compressed a piece at a time: only the compressed form is held whole.
  std::string in(size_t{1} << 20, '\0'), out;
  char chunk[1 << 16];
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    size_t n = std::fread(in.data(), 1, in.size(), f.get());
    if (std::ferror(f.get())) return std::unexpected(Error::bad_reply(std::strerror(errno)));
    // End of file shows only once a read comes up short. A file of exactly 2 MiB takes three
    // reads, of 1 MiB, 1 MiB and 0 bytes, and the last, empty one carries Z_FINISH, which writes
    // out the rest and the gzip trailer.
    flush = std::feof(f.get()) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    // A completely filled chunk may mean more output is waiting, so deflate is called again. Space
    // left over means this input has been consumed and the next piece may overwrite it.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through: it says that no progress was possible, as can happen when the
      // previous call filled the chunk exactly.
      if (rc == Z_STREAM_ERROR) return std::unexpected(Error::bad_reply("gzip: the encoder failed"));
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  }
  return out;
}

// With the default limits, 100 KiB compressed gives about 10 MiB by ratio and is raised to the 64
// MiB floor, 10 MiB gives 1000 MiB, and 1 GiB gives 100 GiB and is cut to 64 GiB. The absolute cap
// is applied last, so it wins over the floor too.
uint64_t unpack_limit(uint64_t compressed, const SnapshotLimits& limits) {
  // A product too big for 64 bits is pinned to the maximum instead of wrapping to a small number.
  // The zero test protects the division.
  const uint64_t by_ratio =
      limits.ratio != 0 && compressed > UINT64_MAX / limits.ratio ? UINT64_MAX : compressed * limits.ratio;
  return std::min(limits.unpacked, std::max(limits.floor, by_ratio));
}

// Each block is checked against the limit and the header before the sink gets it. Blocks already
// delivered are not taken back on a later error, so the caller must discard its output when this
// fails. The source may be asked again after it has returned 0 and must return 0 again.
Result<uint64_t> gunzip_stream(const GzSource& in, const GzSink& out, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(unpack_error("can't start the gzip decoder"));
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
  // Both pieces stay far below zlib's 32-bit counts; totals are counted here in 64 bits.
  std::vector<uint8_t> piece(kUnpackPiece), buf(kUnpackPiece);
  uint64_t written = 0;
  std::string head;  // the first bytes out, until the database header can be checked
  bool input_done = false;
  for (;;) {
    // New input is fetched only when the old is used up, because zlib still points into piece.
    // Once the source has ended, the loop goes on without input to drain what inflate still holds.
    if (z.avail_in == 0 && !input_done) {
      auto n = in(piece);
      if (!n) return std::unexpected(std::move(n.error()));
      input_done = *n == 0;
      z.next_in = piece.data();
      z.avail_in = static_cast<uInt>(*n);
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal by itself: inflate may just have had nothing to do. Whether the
    // data is really cut short is decided at the end of the loop.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return std::unexpected(unpack_error(z.msg ? z.msg : "invalid gzip data"));
    const size_t n = buf.size() - z.avail_out;
    // Since written never exceeds limit, the subtraction can't wrap, whereas adding n to written
    // could for a huge limit. A block that would cross the limit is refused whole.
    if (n > limit - written)
      return std::unexpected(unpack_error(fmt::format("the snapshot unpacks to more than {} bytes", limit)));
    // The 16 header bytes may arrive over several rounds, for instance 10 and then 6, so they are
    // gathered here and compared once complete.
    if (head.size() < kSqliteHeader.size()) {
      head.append(reinterpret_cast<const char*>(buf.data()), std::min(n, kSqliteHeader.size() - head.size()));
      if (head.size() == kSqliteHeader.size() && head != kSqliteHeader)
        return std::unexpected(unpack_error("not a SQLite database"));
    }
    if (n > 0) {
      if (auto w = out({buf.data(), n}); !w) return std::unexpected(std::move(w.error()));
      written += n;
    }
    if (rc == Z_STREAM_END) {
      // Input left in the current piece is refused even if it is a second gzip member, which the
      // format itself would allow.
      if (z.avail_in != 0) return std::unexpected(unpack_error("data after the gzip member"));
      // Bytes after the member in a later piece are refused the same way.
      auto more = in(piece);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more != 0) return std::unexpected(unpack_error("data after the gzip member"));
      break;
    }
    // No output, no input and an ended source mean that further calls can't progress; without this
    // test a truncated stream would loop forever.
    if (n == 0 && z.avail_in == 0 && input_done)
      return std::unexpected(unpack_error("unexpected end of the gzip data"));
  }
  // Output shorter than 16 bytes never reached the comparison in the loop, so it is refused here.
  if (head.size() < kSqliteHeader.size()) return std::unexpected(unpack_error("not a SQLite database"));
  return written;
}

namespace {

// Shared by the in-memory and the file variants, which differ in their source and in where the
// compressed size comes from. After a failure a partial file may remain at `to`.
Result<void> unpack_into(const GzSource& in, uint64_t compressed, const fs::path& to, const SnapshotLimits& limits) {
  // The x makes fopen fail if the file already exists, so nothing is overwritten.
  std::unique_ptr<FILE, FileCloser> f(std::fopen(to.c_str(), "wbx"));
  if (!f) return std::unexpected(unpack_error(std::strerror(errno)));
  auto sink = [&](std::span<const uint8_t> bytes) -> Result<void> {
    // Free space is asked for before each block, since other programs can use up the volume while
    // this one unpacks.
    const auto room = room_for(::fileno(f.get()), bytes.size(), limits.keep_free);
    if (!room) return std::unexpected(unpack_error(room.error()));
    if (!*room) return std::unexpected(unpack_error("not enough free space for the unpacked snapshot"));
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
      return std::unexpected(unpack_error(std::strerror(errno)));
    return {};
  };
  auto unpacked = gunzip_stream(in, sink, unpack_limit(compressed, limits));
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  if (std::fflush(f.get()) != 0) return std::unexpected(unpack_error(std::strerror(errno)));
  // release gives up ownership first, so the file is closed once, and a write error that shows up
  // only on closing is still reported.
  if (std::fclose(f.release()) != 0) return std::unexpected(unpack_error(std::strerror(errno)));
  return {};
}

}  // namespace

Result<void> gunzip_to_file(std::string_view gz, const fs::path& to, const SnapshotLimits& limits) {
  size_t at = 0;
  auto in = [&](std::span<uint8_t> buf) -> Result<size_t> {
    // At the end of the data the difference is 0, so the source returns 0, and keeps doing so if
    // asked again.
    const size_t n = std::min(buf.size(), gz.size() - at);
    std::memcpy(buf.data(), gz.data() + at, n);
    at += n;
    return n;
  };
  return unpack_into(in, gz.size(), to, limits);
}

Result<void> gunzip_file(const fs::path& from, const fs::path& to, const SnapshotLimits& limits) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(from.c_str(), "rbe"));
  if (!f) return std::unexpected(Error::bad_reply(std::strerror(errno)));
  // The size is taken from the open handle, so it describes the file being read even if the path
  // is replaced. It sets the ratio limit.
  struct stat st{};
  if (::fstat(::fileno(f.get()), &st) != 0) return std::unexpected(Error::bad_reply(std::strerror(errno)));
  auto in = [&](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    // A read that fails partway still delivers the bytes it got; the error is reported by the next
    // call that gets none.
    if (n == 0 && std::ferror(f.get())) return std::unexpected(unpack_error(std::strerror(errno)));
    return n;
  };
  return unpack_into(in, static_cast<uint64_t>(st.st_size), to, limits);
}

// Used for both directions: the download opens a streamed reply straight from this configuration,
// and the upload builds a client from it.
HttpBuilder Client::snapshot_config() const {
  return http_builder()
      .with_connect_timeout(kSnapshotConnectTimeout)
      .with_timeout(kSnapshotTimeout)
      .with_low_speed(kSnapshotLowSpeed)
      .with_clock(session_->clock())
      .with_stop(stop_);
}

Result<Http> Client::snapshot_http() const { return snapshot_config().build(); }

namespace {

// Writes the body into a new file at `to` while hashing it: (bytes, SHA-256 hex).
Result<std::pair<uint64_t, std::string>> save_download(Download& reply, const fs::path& to,
                                                       const SnapshotLimits& limits) {
  // O_EXCL and O_NOFOLLOW insist on a new file rather than an existing one or a link, and 0600
  // keeps it to the owner.
  const base::UniqueFd fd{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return std::unexpected(Error::bad_reply(std::strerror(errno)));
  base::Sha256 hasher;
  uint64_t total = 0;
  std::vector<uint8_t> buf(kDownloadBuffer);
  for (;;) {
    auto n = reply.read(buf);
    if (!n) return std::unexpected(download_error(n.error().message));
    if (*n == 0) break;
    // total never passes the limit, so the subtraction can't wrap, and the piece is refused before
    // any of it is written.
    if (*n > limits.download - total)
      return std::unexpected(download_error(fmt::format("the snapshot is larger than {} bytes", limits.download)));
    const auto room = room_for(fd.get(), *n, limits.keep_free);
    if (!room) return std::unexpected(download_error(room.error()));
    if (!*room) return std::unexpected(download_error("not enough free space for the snapshot"));
    if (auto w = base::write_all(fd.get(), buf.data(), *n); !w) return std::unexpected(download_error(w.error()));
    hasher.update(buf.data(), *n);
    total += *n;
  }
  return std::make_pair(total, hasher.finish_hex());
}

}  // namespace

Result<std::optional<Latest>> Client::latest_snapshot(catalog::Catalog& catalog, int64_t schema) {
  std::string target = fmt::format("{}?schema={}", url(*session_, catalog.library, "snapshot"), schema);
  auto reply = send([&](std::string_view token) { return library_request("GET", target, token, catalog.device); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Handled before check, which would treat it as a failure: having no snapshot for this schema is
  // an ordinary answer.
  if (reply->status == 404) return std::optional<Latest>{};
  auto ok = check(std::move(*reply));
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto text = std::move(*ok).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto latest = read_latest(*text);
  if (!latest) return std::unexpected(Error::network(latest.error().to_string()));
  return std::optional<Latest>{std::move(*latest)};
}

// The file passed to apply lives in a folder that is deleted when this returns, so apply must
// finish with it and not keep the path.
Result<catalog::SnapshotInfo> Client::with_snapshot(catalog::Catalog& catalog, int64_t seq, std::string_view sha256,
                                                    const ApplySnapshot& apply) {
  auto schema = catalog.schema_version();
  if (!schema) return std::unexpected(Error::from_catalog(std::move(schema.error())));
  std::string target =
      fmt::format("{}?schema={}", url(*session_, catalog.library, fmt::format("snapshot/{}", seq)), *schema);
  const HttpBuilder config = snapshot_config();
  auto reply = internal::with_renewal(*session_, [&](std::string_view token) {
    return config.open(library_request("GET", target, token, catalog.device));
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The body of a refused request is read into an ordinary reply so that check can turn it into
  // the error. No folder has been made yet.
  if (reply->status() < 200 || reply->status() > 299)
    return std::unexpected(check(std::move(*reply).into_reply()).error());

  auto dir = TempDir::make();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Streamed to disk and hashed on the way: the snapshot is never held in memory.
  const fs::path packed = dir->path() / "snapshot.gz";
  auto bytes = save_download(*reply, packed, snapshot_limits_);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Compared as text and before unpacking, so mismatched data never reaches the decoder or the
  // catalog.
  if (bytes->second != sha256) return std::unexpected(Error::bad_reply("the snapshot doesn't match its checksum"));
  fs::path file = dir->path() / "snapshot.db";
  if (auto unpacked = gunzip_file(packed, file, snapshot_limits_); !unpacked)
    return std::unexpected(std::move(unpacked.error()));
  std::error_code ec;
  // Frees the room of the compressed copy before the catalog does its work. A failure is ignored
  // because the folder's destructor tries again.
  fs::remove(packed, ec);
  snapshot_log()->info("snapshot downloaded (seq={}, bytes={})", seq, bytes->first);
  return apply(file);
}

// An empty result without an error means nothing was loaded: the catalog already has content, or
// the server has no snapshot far enough along.
Result<std::optional<catalog::SnapshotInfo>> Client::bootstrap(catalog::Catalog& catalog) {
  using Out = std::optional<catalog::SnapshotInfo>;
  auto empty = catalog.is_empty();
  if (!empty) return std::unexpected(Error::from_catalog(std::move(empty.error())));
  if (!*empty) return Out{};
  auto schema = catalog.schema_version();
  if (!schema) return std::unexpected(Error::from_catalog(std::move(schema.error())));
  auto latest = latest_snapshot(catalog, *schema);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A snapshot at seq 999 is passed over and one at 1000 is loaded.
  if (!*latest || (*latest)->seq < kBootstrapFrom) return Out{};
  auto info = with_snapshot(catalog, (*latest)->seq, (*latest)->sha256, [&](const fs::path& file) {
    auto r = catalog.load_snapshot(file);
    return r ? Result<catalog::SnapshotInfo>(*r) : std::unexpected(Error::from_catalog(std::move(r.error())));
  });
  if (!info) return std::unexpected(std::move(info.error()));
  snapshot_log()->info("started from a snapshot (seq={})", info->seq);
  return Out{*info};
}

// Unlike bootstrap, finding no suitable snapshot is an error here. With trimmed at 9000, a newest
// snapshot at 8999 is refused and one at 9000 is used.
Result<catalog::SnapshotInfo> Client::rebase(catalog::Catalog& catalog, int64_t trimmed) {
  auto schema = catalog.schema_version();
  if (!schema) return std::unexpected(Error::from_catalog(std::move(schema.error())));
  auto latest = latest_snapshot(catalog, *schema);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest || (*latest)->seq < trimmed)
    return std::unexpected(
        Error::bad_reply("this computer was away too long to catch up with this version of Brisolt; update it"));
  auto info = with_snapshot(catalog, (*latest)->seq, (*latest)->sha256, [&](const fs::path& file) {
    // Asked after the download, right before applying, so the choice between loading and rebasing
    // fits the catalog as it is now.
    auto empty = catalog.is_empty();
    if (!empty) return Result<catalog::SnapshotInfo>(std::unexpected(Error::from_catalog(std::move(empty.error()))));
    auto r = *empty ? catalog.load_snapshot(file) : catalog.rebase_on_snapshot(file);
    return r ? Result<catalog::SnapshotInfo>(*r) : std::unexpected(Error::from_catalog(std::move(r.error())));
  });
  if (!info) return std::unexpected(std::move(info.error()));
  snapshot_log()->info("away too long: started again from a snapshot (seq={}, trimmed={})", info->seq, trimmed);
  return *info;
}

// Returns the seq uploaded, or nothing when no upload was due. The tests run before any file is
// written or compressed.
Result<std::optional<int64_t>> Client::maybe_snapshot(catalog::Catalog& catalog) {
  using Out = std::optional<int64_t>;
  if (!snapshot_check_due(kSnapshotCheckEvery)) return Out{};
  auto cursor = catalog.pull_cursor();
  if (!cursor) return std::unexpected(Error::from_catalog(std::move(cursor.error())));
  auto schema = catalog.schema_version();
  if (!schema) return std::unexpected(Error::from_catalog(std::move(schema.error())));
  auto latest = latest_snapshot(catalog, *schema);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // With the newest at 30000, a cursor of 49999 is 19999 ahead and not due, while 50000 is. With
  // none on the server, a cursor of 5000 is enough.
  bool due = *latest ? *cursor - (*latest)->seq >= kSnapshotDistance : *cursor >= kFirstSnapshotAt;
  if (!due) return Out{};
  // One entry is enough to know that something is pending, and then no snapshot is made this time.
  auto pending = catalog.pending_ops(1);
  if (!pending) return std::unexpected(Error::from_catalog(std::move(pending.error())));
  if (!pending->empty()) return Out{};

  auto dir = TempDir::make();
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::path file = dir->path() / "snapshot.db";
  auto info = catalog.write_snapshot(file);
  if (!info) return std::unexpected(Error::from_catalog(std::move(info.error())));
  auto packed = gzip_file(file, kSnapshotGzipLevel);
  if (!packed) return std::unexpected(std::move(packed.error()));
  std::string sha = base::sha256_hex({reinterpret_cast<const uint8_t*>(packed->data()), packed->size()});

  auto http = snapshot_http();
  if (!http) return std::unexpected(std::move(http.error()));
  // The seq comes from the snapshot just written, not from the cursor read earlier, so the address
  // matches the file's content.
  std::string target = url(*session_, catalog.library, fmt::format("snapshot/{}", info->seq));
  auto reply = send_on(*http, [&](std::string_view token) {
    Request r = library_request("PUT", target, token, catalog.device);
    r.headers.push_back(Header{"x-schema", std::to_string(info->schema_version)});
    r.headers.push_back(Header{"x-sha256", sha});
    r.headers.push_back(Header{"content-type", "application/gzip"});
    // packed is not moved from, so the callback can build the request again with another token,
    // and the size can still be logged afterwards.
    r.body = *packed;
    return r;
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto ok = check(std::move(*reply)); !ok) return std::unexpected(std::move(ok.error()));
  snapshot_log()->info("snapshot uploaded (seq={}, bytes={})", info->seq, packed->size());
  return Out{info->seq};
}

}  // namespace brisolt::sync
