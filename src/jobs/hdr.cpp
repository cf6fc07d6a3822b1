/*
 * Turns an exposure bracket into one new photo: merge() loads the photos, sorts them by capture
 * time, renders them in parallel, fuses the frames, writes the TIFF through write_tiff() and then
 * calls import_merged() and stack_with(). The index that the fusion returns picks the reference
 * photo, which supplies the file name, the preferred folder, the descriptive texts and the
 * metadata. Import and stacking are separate commits in that order, because the stack needs the
 * new photo's id. When the import fails, the TIFF is removed again.
 */
#include "jobs/hdr.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "imaging/render.h"
#include "import/process.h"
#include "import/scan.h"
#include "jobs/names.h"
#include "jobs/render_local.h"
#include "merge/merge.h"

namespace brisolt::jobs::hdr {

namespace {

namespace fs = std::filesystem;
using catalog::query::AssetDetail;

// Length of the UTF-8 sequence starting at s[i] when it is well formed, else 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the top bits of the code point. C0 and C1 could only start
  // overlong forms and F5 upwards lies past U+10FFFF, so none of them is accepted. For E2 82 AC,
  // cp goes from 0x2 to 0x82 to 0x20AC and the result is 3.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what correct lead and continuation bytes can still spell: overlong forms such as E0 80
  // 80 (cp 0), surrogates such as ED A0 80 (0xD800) and values past the end such as F4 90 80 80
  // (0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string format_tiff_time(const model::CaptureTime& t) {
  return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool is_write_refusal(int err) { return err == EACCES || err == EPERM || err == EROFS; }

import::Result<fs::path> write_tiff(const fs::path& folder, const std::string& stem, const merge::RgbF32& image,
                                    const merge::Provenance& prov, const Env& env) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(import::Error::io(folder, ec.value()));
  const internal::FdWriter writer = [&](int fd) -> std::expected<void, std::string> {
    // The writer closes its stream; the duplicate keeps the file open for linking.
    const int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(std::string(std::strerror(errno)));
    merge::UniqueFile file(::fdopen(copy, "wb"));
    if (!file) {
      // Saved first because close() may change errno. No stream took over the duplicate in this
      // case, so it has to be closed by hand.
      const int err = errno;
      ::close(copy);
      return std::unexpected(std::string(std::strerror(err)));
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
    return merge::write_tiff16(image, std::move(file), prov);
  };
  // n runs from 0 to 9998 and merge_name() adds 1, so the last name tried ends in -HDR-9999.tif.
  // The bytes are synced to disk as well.
  auto placed = internal::place_new_file(
      folder, [&](unsigned n) { return merge_name(stem, n); }, kLastMergeNumber, writer, true, *env.ops);
  if (placed) return std::move(*placed);
  const auto& e = placed.error();
  switch (e.kind) {
    // The errno is kept in an Io error because merge() reads it to decide whether to try the dated
    // folder; the two other kinds become merge errors.
    case internal::NewFileError::Kind::Create: {
      auto err = import::Error::io(e.path, e.err);
      return std::unexpected(std::move(err));
    }
    case internal::NewFileError::Kind::NoFreeName:
      return std::unexpected(import::Error::merge(fmt::format("{}: no free file name", import::path_text(folder))));
    case internal::NewFileError::Kind::Write:
      return std::unexpected(import::Error::merge(fmt::format("{}: {}", import::path_text(e.path), e.message)));
  }
  return std::unexpected(import::Error::merge("unreachable"));
}  // namespace

}  // namespace

std::string merge_name(const std::string& stem, unsigned n) {
  return n == 0 ? fmt::format("{}-HDR.tif", stem) : fmt::format("{}-HDR-{}.tif", stem, n + 1);
}

std::string ascii_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != 0 && b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    out.push_back('?');
    // utf8_sequence() returns 0 for a malformed start, and stepping one byte then keeps the loop
    // moving. The bytes C3 A9 become one "?", while a cut-off E2 82 at the end of the text becomes
    // two.
    const std::size_t n = b == 0 ? 1 : utf8_sequence(text, i);
    i += n == 0 ? 1 : n;
  }
  return out;
}

merge::Provenance provenance(const model::AssetMeta& reference, std::span<const std::string> names) {
  merge::Provenance p;
  if (reference.camera_make) p.make = ascii_text(*reference.camera_make);
  if (reference.camera_model) p.model = ascii_text(*reference.camera_model);
  if (reference.capture_time) p.date_time = format_tiff_time(*reference.capture_time);
  p.description = ascii_text(fmt::format("HDR merge of {}", fmt::join(names, ", ")));
  return p;
}

bool is_merge_name(std::string_view name) {
  if (!name.ends_with(".tif")) return false;
  std::string_view s = name.substr(0, name.size() - 4);
  if (s.ends_with("-HDR")) return true;
  // The last -HDR- counts. IMG_1-HDR-2.tif leaves "2" and passes; IMG_1-HDR-.tif leaves nothing
  // and IMG_1-HDR-2b.tif leaves a letter, so both fail.
  const auto at = s.rfind("-HDR-");
  if (at == std::string_view::npos) return false;
  const std::string_view rest = s.substr(at + 5);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

import::Result<model::AssetId> import_merged(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                                             const fs::path& tiff, const AssetDetail& reference, std::uint32_t width,
                                             std::uint32_t height) {
  import::scan::Group group;
  group.primary = {tiff, imaging::FileKind::Image};
  auto outcome = import::process::process(group, import::process::Seen{}, cache, std::nullopt);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* imported = std::get_if<import::process::Imported>(&*outcome);
  if (!imported || !imported->processed) {
    return std::unexpected(import::Error::merge(fmt::format("{}: already in the library", import::path_text(tiff))));
  }
  import::process::Processed& p = *imported->processed;
  p.created.keep();

  // The new photo inherits the reference's metadata except where the merge changes it: the size is
  // that of the merged image, no single exposure describes it, and the orientation was already
  // passed to render_local() with each frame.
  model::AssetMeta meta = reference.meta;
  meta.width = width;
  meta.height = height;
  meta.exposure.reset();
  meta.orientation.reset();

  std::vector<model::OpBody> ops;
  std::vector<catalog::LocalFile> locals;
  // The asset comes first, since the file and tag operations after it refer to its id. They are
  // committed together with the local paths in one call.
  ops.push_back(model::AssetCreate{p.asset, std::move(meta)});
  for (const auto& s : p.stored) {
    ops.push_back(
        model::FileAdd{p.asset, model::FileMeta{s.file, s.role, s.blake3, s.sha256, s.size, s.format, s.name}});
    std::optional<std::int64_t> mtime;
    if (s.mtime) mtime = static_cast<std::int64_t>(*s.mtime);
    locals.push_back({s.file, s.path, mtime});
  }
  for (const auto& k : reference.keywords) ops.push_back(model::Tag{p.asset, k, true});
  if (auto done = catalog.commit_with_local(std::move(ops), locals); !done) {
    return std::unexpected(import::Error::from_catalog(std::move(done.error())));
  }
  return p.asset;
}

import::Result<void> stack_with(catalog::Catalog& catalog, const model::AssetId& merged,
                                std::span<const AssetDetail> sources) {
  std::vector<std::optional<model::StackId>> distinct;
  for (const auto& s : sources) {
    if (std::find(distinct.begin(), distinct.end(), s.row.stack) == distinct.end()) distinct.push_back(s.row.stack);
  }
  std::vector<model::OpBody> ops;
  // Unstacked sources share one empty entry in the list. Sources in stacks A and A give one entry,
  // so the merged photo joins A as its cover. A and none give two entries, and none and none give
  // a single empty one; both cases get a new stack.
  if (distinct.size() == 1 && distinct.front()) {
    const model::StackId stack = *distinct.front();
    ops.push_back(model::AssetSet{merged, model::StackValue{stack}});
    ops.push_back(model::StackCover{stack, merged});
  } else {
    const model::StackId stack;
    ops.push_back(model::AssetSet{merged, model::StackValue{stack}});
    ops.push_back(model::StackCreate{stack, model::StackKind::bracket, merged});
    for (const auto& s : sources) ops.push_back(model::AssetSet{s.row.id, model::StackValue{stack}});
  }
  if (auto done = catalog.commit_all(std::move(ops)); !done) {
    return std::unexpected(import::Error::from_catalog(std::move(done.error())));
  }
  return {};
}

import::Result<Merged> merge(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                             std::span<const model::AssetId> ids, const fs::path& originals, const Env& env) {
  std::vector<AssetDetail> details;
  for (const auto& id : ids) {
    auto d = catalog.asset(id);
    if (!d) return std::unexpected(import::Error::from_catalog(std::move(d.error())));
    // An id without a row in the catalog is passed over, which is why the count is checked after
    // the loop and not on `ids`.
    if (*d) details.push_back(std::move(**d));
  }
  if (details.size() < 2) return std::unexpected(import::Error::merge("select at least two photos of one bracket"));
  // A missing capture time sorts before all others, and the stable sort keeps the order of
  // selection among equal times.
  std::stable_sort(details.begin(), details.end(), [](const AssetDetail& a, const AssetDetail& b) {
    return a.meta.capture_time < b.meta.capture_time;
  });

  std::vector<std::optional<std::pair<imaging::Rgb8, bool>>> frames(details.size());
  tbb::parallel_for(std::size_t{0}, details.size(), [&](std::size_t i) {
    frames[i] = render_local(details[i].files, details[i].row.orientation, imaging::render::kFullEdge);
  });
  bool from_proxy = false;
  std::vector<merge::RgbView> views;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (!frames[i]) {
      return std::unexpected(
          import::Error::merge(fmt::format("{}: no readable file on this device", details[i].row.name)));
    }
    from_proxy = from_proxy || frames[i]->second;
    views.push_back(merge::view(frames[i]->first));
  }

  auto merged = merge::merge(views);
  if (!merged) return std::unexpected(import::Error::merge(std::string(merged.error().text())));
  // The pixels of all frames are released before the TIFF is written; the views go first, since
  // they were made from the frames.
  views.clear();
  frames.clear();

  // The index refers to `views`, which were filled in the order of `details`, so that order must
  // not change between the sort and this line.
  const AssetDetail& reference = details[merged->reference];
  std::vector<std::string> names;
  for (const auto& d : details) names.push_back(d.row.name);
  const merge::Provenance prov = provenance(reference.meta, names);

  std::optional<fs::path> beside;
  for (const auto& f : reference.files) {
    if (f.role != model::FileRole::original || !f.path) continue;
    std::error_code ec;
    const fs::path parent = fs::path(*f.path).parent_path();
    if (fs::is_directory(parent, ec)) {
      beside = parent;
      break;
    }
  }
  const fs::path dated = import::process::dated_dir(originals, reference.meta.capture_time);
  const std::string stem = safe_stem(reference.row.name);

  import::Result<fs::path> written = std::unexpected(import::Error::merge(""));
  if (beside) {
    written = write_tiff(*beside, stem, merged->image, prov, env);
    // Mode bits do not tell whether a folder takes new files (read-only mounts, ACLs, root): the
    // failed creation does.
    if (!written && written.error().kind == import::Error::Kind::Io && is_write_refusal(written.error().os_error) &&
        *beside != dated) {
      written = write_tiff(dated, stem, merged->image, prov, env);
    }
  } else {
    written = write_tiff(dated, stem, merged->image, prov, env);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  const fs::path path = std::move(*written);
  const std::uint32_t width = merged->image.width, height = merged->image.height;
  // Swapping with an empty buffer gives the memory back before the import starts, which clear()
  // need not do.
  decltype(merged->image.samples)().swap(merged->image.samples);

  auto asset = import_merged(catalog, cache, path, reference, width, height);
  if (!asset) {
    std::error_code ec;
    // A TIFF that did not enter the library must not stay in the folder. The result of the removal
    // is ignored, because the import error is the one to report.
    fs::remove(path, ec);
    return std::unexpected(std::move(asset.error()));
  }
  // The photo is already committed here, so a failure leaves it and its TIFF in place, only
  // unstacked.
  if (auto stacked = stack_with(catalog, *asset, details); !stacked) return std::unexpected(std::move(stacked.error()));
  return Merged{path, *asset, details.size(), width, height, from_proxy};
}

}  // namespace brisolt::jobs::hdr
