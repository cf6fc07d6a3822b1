// Processing one photo of an import: reading and hashing its files, recognising bytes the
// library already has, capture metadata and XMP, the thumbnail, and (when asked) a verified copy
// of every file into the dated originals tree.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "imaging/cache.h"
#include "imaging/kind.h"
#include "import/error.h"
#include "import/internal/files.h"
#include "import/io.h"
#include "import/scan.h"
#include "metadata/xmp.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::import::process {

using imaging::FileKind;
using imaging::PreviewCache;
using metadata::xmp::Xmp;
using model::FileRole;

// BLAKE3 hex digests that count as already in the library.
using Seen = std::unordered_set<std::string>;

// Bytes read into memory by the groups of one batch, bounded: a group waits until its files fit
// (a group larger than the whole budget runs alone).
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t capacity) : capacity_(capacity) {}

  class Lease {
   public:
    Lease() = default;
    Lease(MemoryBudget* budget, uint64_t n) : budget_(budget), n_(n) {}
    ~Lease() { reset(); }
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::exchange(o.budget_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    void reset();

   private:
    MemoryBudget* budget_ = nullptr;
    uint64_t n_ = 0;
  };

  Lease acquire(uint64_t n);
  uint64_t in_use() const;
  uint64_t peak() const;

 private:
  friend class Lease;
  void give_back(uint64_t n);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t capacity_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
};

// Files up to this size (videos excepted) are read into memory once; larger ones and every video
// are hashed, scanned and copied as streams of bounded reads, never through a map (a file that
// shrinks or whose card is pulled must fail its photo, not kill the process).
inline constexpr uint64_t kMemoryMax = uint64_t{64} << 20;

// A streamed file's head read for its EXIF block, and the window of the XMP search.
inline constexpr size_t kScanWindow = size_t{16} << 20;

// What process needs besides its inputs; the defaults serve production.
struct Env {
  const Io* io = &Io::system();
  uint64_t memory_max = kMemoryMax;
  MemoryBudget* budget = nullptr;  // none: unbounded
  // Folders already cleared of leftover temporary files in this run; none: clear every time.
  internal::SweptFolders* swept = nullptr;
};

// A loaded file's bytes: in memory, or an open descriptor read in bounded windows.
class Content {
 public:
  enum class Hold : uint8_t { Memory, Streamed };
  Content() = default;
  static Content in_memory(std::unique_ptr<uint8_t[]> data, size_t size);
  static Content streamed(internal::UniqueFd fd, uint64_t size);

  Hold hold() const { return hold_; }
  uint64_t size() const { return size_; }
  // The bytes of a file held in memory (empty when streamed).
  std::span<const uint8_t> bytes() const;
  // The descriptor of a streamed file (-1 in memory).
  int fd() const { return fd_.get(); }
  // Copies [offset, offset + n) into buf. Returns 0, errno, or internal::kShrank.
  int read(const Io& io, uint64_t offset, uint8_t* buf, size_t n) const;

 private:
  Hold hold_ = Hold::Memory;
  std::unique_ptr<uint8_t[]> data_;
  uint64_t size_ = 0;
  internal::UniqueFd fd_;
};

struct Loaded {
  std::optional<uint64_t> mtime;  // whole seconds since 1970; none before it or when unknown
  std::filesystem::path path;
  Content bytes;
  uint64_t size = 0;
  std::string blake3;  // 64 lower-case hex digits
  std::string sha256;
  FileKind kind = FileKind::Image;
  FileRole role = FileRole::original;
};

struct Stored {
  model::FileId file;
  FileRole role = FileRole::original;
  std::string blake3;
  std::string sha256;
  uint64_t size = 0;
  std::string format;          // the source's extension, ASCII lower-cased
  std::string name;            // the source's file name
  std::filesystem::path path;  // the copy, or the source when added in place
  std::optional<uint64_t> mtime;
};

// The files a group created in the originals tree during this run. Their names stay reserved
// against the other groups of this process until the record is dropped; a discarded record
// removes them (never a file it reused).
class Created {
 public:
  Created() = default;
  ~Created() { keep(); }
  Created(Created&& o) noexcept;
  Created& operator=(Created&& o) noexcept;
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;

  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Ends the reservations; the files stay.
  void keep();
  // Removes the files, then ends the reservations.
  void discard();

  // For process: a name reserved, and a file made under it.
  void claim(std::filesystem::path name) { claims_.push_back(std::move(name)); }
  void unclaim(const std::filesystem::path& name);
  void made(std::filesystem::path file) { files_.push_back(std::move(file)); }

 private:
  std::vector<std::filesystem::path> claims_;
  std::vector<std::filesystem::path> files_;
};

struct Processed {
  model::AssetMeta meta;
  std::vector<Stored> stored;  // primary, other media files, sidecars
  Xmp xmp;
  std::string key;  // the primary's BLAKE3 hex
  model::AssetId asset;
  bool thumb = false;
  Created created;
};

struct Duplicate {};
struct Imported {
  std::unique_ptr<Processed> processed;
};
using Outcome = std::variant<Duplicate, Imported>;

// One group: load, recognise, read, render, copy. Safe to run for many groups at once.
[[nodiscard]] Result<Outcome> process(const scan::Group& group, const Seen& seen, const PreviewCache& cache,
                                      const std::optional<std::filesystem::path>& dest, const Env& env = {});

// Reads the file (into memory, or streamed when large or a video) and hashes it. The file must be
// a regular file and must keep its size while it is read.
[[nodiscard]] Result<Loaded> load(const std::filesystem::path& path, FileKind kind, FileRole role, const Env& env = {});

// (BLAKE3 hex, SHA-256 hex).
std::pair<std::string, std::string> hashes(std::span<const uint8_t> bytes);

// True when the file can be read and its BLAKE3 hex equals the digest.
bool same_bytes(const std::filesystem::path& path, std::string_view blake3);

std::string ext_of(const std::filesystem::path& path);
std::string suffixed(const std::filesystem::path& path, uint32_t n);
std::filesystem::path dated_dir(const std::filesystem::path& dest, const std::optional<model::CaptureTime>& time);
std::optional<model::CaptureTime> local_time(int64_t unix_seconds);

// The thumbnail step: renders the first of the Image, Raw and Heif files that renders, fills a
// missing width and height, stores the JPEG under `key`. True when the cache holds a thumbnail.
// A streamed file is read whole for its render; a failing read fails the step.
[[nodiscard]] Result<bool> render_thumb(std::span<const Loaded> media, model::AssetMeta& meta,
                                        const PreviewCache& cache, const std::string& key, const Io& io = Io::system());

}  // namespace brisolt::import::process
