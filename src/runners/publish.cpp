/*
 * Brings the server's copies of shared photos up to date: it finds which large renditions are
 * lacking, obtains and uploads them, then publishes a share's manifest if its text changed.
 * publish_all and serve_wanted are the two ways in; both pick catalog rows and hand them to
 * send_large with a Budget that shrinks as work is done. send_large takes a rendition from the
 * preview cache, else renders the local file, else turns to from_backup, which renders a
 * downloaded archive copy held in a TempCopy. Within a share the renditions go first, so an upload
 * error leaves the published manifest as it was.
 */
#include "runners/publish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/fd.h"
#include "base/hash.h"
#include "base/log.h"
#include "imaging/kind.h"
#include "imaging/pixels.h"
#include "imaging/render.h"
#include "model/meta.h"
#include "runners/render.h"
#include "runners/source.h"
#include "sync/auth.h"

namespace brisolt::desktop::shares {
namespace {

namespace fs = std::filesystem;
using brisolt::sync::MediaKind;
using catalog::query::AssetFilter;
using catalog::query::AssetRow;
using catalog::query::FileRow;
using imaging::PreviewSize;

auto log() { return base::logger("brisolt_desktop::shares"); }

// None means the file could not be opened or read; an empty file gives an empty vector instead.
std::optional<std::vector<uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// Keeps the part before the 'T', so the time of day stays out of the manifest. Without a 'T' the
// whole text is returned.
std::string date_text(model::CaptureTime t) {
  t.nanos = 0;
  const std::string full = model::format_capture_time(t);
  return full.substr(0, full.find('T'));
}

// extension_of lower-cases its result, so "IMG_1.JPG" counts too.
bool is_jpeg_name(std::string_view name) {
  auto ext = extension_of(name);
  return ext && (*ext == "jpg" || *ext == "jpeg");
}

std::string errno_text(int e) { return std::strerror(e); }

// A backup copy in a private folder of its own; the file and the folder go with this object.
class TempCopy {
 public:
  TempCopy() = default;
  // Not copyable: two objects holding the same paths would each remove them, the first while the
  // other still needs the file.
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    std::error_code ec;
    // The file goes before the folder because fs::remove deletes a directory only when it is
    // empty. The error_code overloads keep a failed removal from throwing out of the destructor.
    if (!file_.empty()) fs::remove(file_, ec);
    if (!dir_.empty()) fs::remove(dir_, ec);
  }

  const fs::path& path() const { return file_; }

  // Writes the download's body to "brisolt-share-{16 hex}.{ext}" in a fresh 0700 folder under
  // `root`, refusing a body longer than `limit`. The reason on failure.
  std::optional<std::string> fill(brisolt::sync::Download& body, const fs::path& root, const std::string& name,
                                  uint64_t limit) {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string of our own.
    // Call fill once per object: a second call would overwrite dir_ and leave the first folder
    // behind.
    std::string pattern = (root / "brisolt-share-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return errno_text(errno);
    dir_ = pattern;
    file_ = dir_ / name;
    // O_EXCL and O_NOFOLLOW make the open fail rather than write into a file or link already
    // there; mode 0600 keeps the copy to this user.
    base::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      // errno is saved before anything else can change it. Clearing file_ tells the destructor
      // there is no file of ours to remove, while dir_ stays set so the folder still goes.
      const int e = errno;
      file_.clear();
      return errno_text(e);
    }
    std::vector<uint8_t> buf(size_t{256} << 10);
    uint64_t total = 0;
    for (;;) {
      auto n = body.read(buf);
      if (!n) return n.error().display();
      if (*n == 0) break;
      total += *n;
      // Checked before the write, so no more than `limit` bytes reach the disk whatever length the
      // body turns out to have.
      if (total > limit) return "the backup copy is larger than recorded";
      // write may take only part of the buffer: if 100,000 of 262,144 bytes went out, the next
      // turn continues at offset 100,000.
      for (size_t done = 0; done < *n;) {
        const ssize_t w = ::write(fd.get(), buf.data() + done, *n - done);
        if (w < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as a full disk instead of looping
        // forever.
        if (w <= 0) return errno_text(w < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(w);
      }
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (fd.close() != 0) return errno_text(errno);
    return std::nullopt;
  }

 private:
  fs::path dir_;
  fs::path file_;
};

}  // namespace

// "a/IMG_1.JPG" gives "jpg". None for ".jpg" (nothing before the dot), "name." (nothing after it)
// and "photo.jp~g" (a character outside letters and digits), so the result can go into a file name
// as it is.
std::optional<std::string> extension_of(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_blake3_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::pair<uint32_t, uint32_t>> large_size(std::optional<std::pair<uint32_t, uint32_t>> stored,
                                                        std::optional<uint8_t> orientation) {
  if (!stored || stored->first == 0 || stored->second == 0) return std::nullopt;
  auto [w, h] = *stored;
  // Orientations 5 to 8 turn the picture by a quarter, so the sides change places before fitting:
  // a stored 4000x3000 with orientation 6 is fitted as 3000x4000.
  if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(w, h);
  return imaging::fit_size(w, h, imaging::render::kLargeEdge);
}

std::optional<brisolt::sync::shares::Photo> photo_for(const std::unordered_set<std::string>& archived,
                                                      const AssetRow& row,
                                                      std::optional<std::pair<uint32_t, uint32_t>> stored_size,
                                                      const std::optional<OriginalPair>& original) {
  auto key = row.cache_key();
  if (!key) return std::nullopt;
  brisolt::sync::shares::Photo p;
  p.k = std::move(*key);
  // From the catalog, never from whichever preview this computer happens to hold: every computer
  // writes the same manifest for the same rows, so none republishes another's.
  if (auto size = large_size(stored_size, row.orientation)) {
    p.w = size->first;
    p.h = size->second;
  }
  // With originals not allowed, publish_one passes an empty `archived`, so no original is named
  // here.
  if (original && archived.contains(original->first)) {
    p.o = original->first;
    p.n = original->second;
  }
  if (row.capture_time) p.t = date_text(*row.capture_time);
  return p;
}

std::optional<std::vector<uint8_t>> from_backup(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                const AssetRow& row, const jobs::Source& source) {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) {
    log()->info("couldn't save it for a moment: no temporary folder: {}", ec.message());
    return std::nullopt;
  }
  return from_backup(catalog, media, row, source, root);
}

std::optional<std::vector<uint8_t>> from_backup(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                const AssetRow& row, const jobs::Source& source,
                                                const fs::path& temp_root) {
  auto files = catalog.asset_files(row.id);
  if (!files) {
    log()->debug("can't list the files: {} (asset={})", files.error().display(), row.id.to_string());
    return std::nullopt;
  }
  // Points into `files`, which must outlive this list.
  std::vector<const FileRow*> kept;
  for (const FileRow& f : *files)
    if (f.role == model::FileRole::original || f.role == model::FileRole::alternate) kept.push_back(&f);
  // Stable, so the catalog's order holds within both groups: raw.CR2, a.JPG, b.HEIC becomes a.JPG,
  // raw.CR2, b.HEIC.
  std::stable_partition(kept.begin(), kept.end(), [](const FileRow* f) { return is_jpeg_name(f->name); });

  for (const FileRow* f : kept) {
    auto ext = extension_of(f->name);
    if (!ext) continue;
    // The key names the archive object and the temporary file: only the catalog's form is used.
    if (!is_blake3_hex(f->blake3)) {
      log()->debug("not a backup key (file={})", f->name);
      continue;
    }
    // A negative recorded size counts as 0. A recorded 5,000,000 bytes allows 6,048,576, and an
    // unknown size of 0 still allows 1 MiB.
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(f->size, 0)) + kCopyMargin;
    auto got = media.get(MediaKind::Archive, f->blake3, limit);
    if (!got) {
      log()->info("couldn't fetch from the backup: {} (file={})", got.error().display(), f->name);
      continue;
    }
    // An empty pointer inside a successful result means the archive lacks the object, which is not
    // an error; the next file is tried.
    if (!*got) {
      log()->debug("not in the backup (file={})", f->name);
      continue;
    }
    std::optional<std::vector<uint8_t>> rendition;
    {
      // The block ends the copy's life before the next file is fetched, so this call keeps one
      // copy on disk at a time. The rendition holds its own bytes and outlives it.
      TempCopy copy;
      const std::string name = fmt::format("brisolt-share-{}.{}", f->blake3.substr(0, 16), *ext);
      if (auto failed = copy.fill(**got, temp_root, name, limit)) {
        log()->info("couldn't save it for a moment: {} (file={})", *failed, f->name);
      } else if (auto kind = imaging::kind::classify(copy.path())) {
        log()->debug("rendering a backup copy (file={}, path={})", f->name, copy.path().string());
        // Only the file list is replaced; the rest of the caller's source still applies to the
        // rendering.
        jobs::Source from_copy = source;
        from_copy.files = {{copy.path(), *kind}};
        rendition = previews::render_from_source(from_copy, PreviewSize::Large);
      }
    }
    if (rendition) return rendition;
    log()->info("couldn't render it (file={})", f->name);
  }
  return std::nullopt;
}

brisolt::sync::Result<void> send_large(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                       const imaging::PreviewCache& cache, std::span<const AssetRow> rows,
                                       Budget& budget) {
  std::vector<std::string> names;
  for (const AssetRow& row : rows)
    if (auto key = row.cache_key()) names.push_back(brisolt::sync::remote(*key, PreviewSize::Large));
  if (names.empty()) return {};
  // One question covers all the rows, so those the server already holds cost no upload and no
  // rendering.
  auto held = media.have(MediaKind::Preview, names);
  if (!held) return std::unexpected(std::move(held.error()));

  for (const AssetRow& row : rows) {
    auto key = row.cache_key();
    if (!key) continue;
    if (budget.uploads == 0) break;
    const std::string name = brisolt::sync::remote(*key, PreviewSize::Large);
    if (held->contains(name)) continue;

    std::optional<std::vector<uint8_t>> bytes;
    bool made = false;
    if (auto cached = cache.get(*key, PreviewSize::Large)) {
      bytes = read_whole(*cached);
      // An unreadable cached file skips the row for this call; it does not fall through to
      // rendering.
      if (!bytes) continue;
    } else {
      auto source = previews::source_for(catalog, row);
      if (!source) continue;
      if (!source->files.empty()) {
        bytes = previews::render_from_source(*source, PreviewSize::Large);
      } else if (source->original_missing && budget.fetches > 0 && !media.paused.load()) {
        // Charged before the attempt, so a failed one counts too. One charge covers the whole
        // from_backup call, which may try several files of the photo.
        --budget.fetches;
        bytes = from_backup(catalog, media, row, *source);
      }
      if (!bytes) continue;
      made = true;
    }
    // Cached before the upload, so if that fails a later cycle can send the kept file without
    // rendering again. A failed put is only logged, since the bytes in hand can still be sent.
    if (made) {
      if (auto put = cache.put(*key, PreviewSize::Large, *bytes); !put)
        log()->debug("couldn't keep the rendition: {} (key={})", put.error().display(), *key);
    }
    auto up = media.put_bytes(MediaKind::Preview, name, std::string(bytes->begin(), bytes->end()), "image/jpeg");
    if (!up) return std::unexpected(std::move(up.error()));
    // Reached only after a successful upload; rows skipped above leave the upload budget alone.
    --budget.uploads;
  }
  return {};
}

namespace {

// One share's renditions and manifest.
brisolt::sync::Result<void> publish_one(catalog::Catalog& catalog, brisolt::sync::Session& session,
                                        brisolt::sync::Media& media, const imaging::PreviewCache& cache,
                                        const brisolt::sync::shares::Share& share, const model::CollectionId& album,
                                        Budget& budget) {
  AssetFilter filter;
  filter.collection = album;
  // This order becomes the order of photos in the manifest, and so affects the hash compared
  // below.
  filter.sort = catalog::query::Sort::capture_asc;
  auto rows = catalog.list_assets(filter);
  if (!rows) return std::unexpected(brisolt::sync::Error::from_catalog(std::move(rows.error())));
  // Running out of budget is not an error: the manifest can still go out while some renditions
  // wait for a later cycle.
  if (auto sent = send_large(catalog, media, cache, *rows, budget); !sent) return sent;

  // Runs parallel to `rows`: pairs[i] belongs to row i and stays empty for a photo without an
  // original.
  std::vector<std::optional<OriginalPair>> pairs(rows->size());
  std::unordered_set<std::string> archived;
  if (share.allow_originals) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < rows->size(); ++i) {
      auto files = catalog.asset_files((*rows)[i].id);
      if (!files) return std::unexpected(brisolt::sync::Error::from_catalog(std::move(files.error())));
      for (const FileRow& f : *files) {
        if (f.role != model::FileRole::original) continue;
        pairs[i] = OriginalPair{f.blake3, f.name};
        keys.push_back(f.blake3);
        break;
      }
    }
    // Without originals there is nothing to ask the archive about.
    if (!keys.empty()) {
      auto have = media.have(MediaKind::Archive, keys);
      if (!have) return std::unexpected(std::move(have.error()));
      archived = std::move(*have);
    }
  }

  std::vector<brisolt::sync::shares::Photo> photos;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto size = catalog.pixel_size((*rows)[i].id);
    if (!size) return std::unexpected(brisolt::sync::Error::from_catalog(std::move(size.error())));
    if (auto p = photo_for(archived, (*rows)[i], *size, pairs[i])) photos.push_back(std::move(*p));
  }
  const std::string text = brisolt::sync::shares::manifest_json(photos);
  // The hash covers the exact text, so any change in field order or formatting republishes the
  // share. A share with no hash yet is published.
  if (share.manifest_hash && *share.manifest_hash == base::sha256_hex(text)) return {};
  if (auto sent = brisolt::sync::shares::publish(session, share.id, text); !sent) return sent;
  log()->info("shared album updated (album={}, photos={})", share.title, photos.size());
  return {};
}

}  // namespace

brisolt::sync::Result<std::vector<brisolt::sync::shares::Share>> publish_all(catalog::Catalog& catalog,
                                                                             brisolt::sync::Session& session,
                                                                             brisolt::sync::Media& media,
                                                                             const imaging::PreviewCache& cache) {
  auto listed = brisolt::sync::shares::list(session, catalog.library.to_string());
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Shared by the whole list: if the first share uploads 30 renditions, 10 are left for those
  // after it.
  Budget budget;
  for (const auto& share : *listed) {
    if (share.expired) continue;
    auto album = model::CollectionId::from_str(share.collection);
    if (!album) continue;
    if (auto done = publish_one(catalog, session, media, cache, share, *album, budget); !done)
      log()->warn("couldn't update a shared album: {} (album={})", done.error().display(), share.title);
  }
  // `listed` gives up its vector here; without the move the list would be copied into the result.
  return std::move(*listed);
}

brisolt::sync::Result<void> serve_wanted(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                         const imaging::PreviewCache& cache) {
  auto wanted = media.wanted();
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  if (wanted->empty()) return {};
  AssetFilter filter;
  // Newest first, so when the budget runs short the most recent photos are served before older
  // ones.
  filter.sort = catalog::query::Sort::capture_desc;
  auto rows = catalog.list_assets(filter);
  if (!rows) return std::unexpected(brisolt::sync::Error::from_catalog(std::move(rows.error())));
  const std::unordered_set<std::string> keys(wanted->begin(), wanted->end());
  std::vector<AssetRow> kept;
  for (const AssetRow& row : *rows) {
    auto key = row.cache_key();
    // Wanted keys that match no row are passed over without an error.
    if ((key && keys.contains(*key)) || (row.blake3 && keys.contains(*row.blake3))) kept.push_back(row);
  }
  // A budget of its own, separate from the one publish_all spends.
  Budget budget;
  return send_large(catalog, media, cache, kept, budget);
}

}  // namespace brisolt::desktop::shares
