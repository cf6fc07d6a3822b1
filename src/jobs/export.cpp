/*
 * Renders one photo, applies its develop settings, encodes it as JPEG and hands the finished bytes
 * to place_new_file(), which takes the first free name of the series export_name() forms. Nothing
 * is created in the folder until the encoding has succeeded, so earlier failures have nothing to
 * tidy up. Each failure is returned as text that starts with the item's name.
 */
#include "jobs/export.h"

#include <fmt/format.h>

#include <cstring>

#include "base/fd.h"
#include "develop/develop.h"
#include "imaging/decode.h"
#include "imaging/render.h"
#include "jobs/names.h"
#include "jobs/render_local.h"

namespace brisolt::jobs {

std::string export_name(const std::string& stem, unsigned n) {
  return n == 0 ? fmt::format("{}.jpg", stem) : fmt::format("{}-{}.jpg", stem, n);
}

std::expected<std::filesystem::path, std::string> export_one(const ExportItem& item,
                                                             const std::filesystem::path& folder,
                                                             const internal::NewFileOps& ops) {
  auto rendered = render_first(item.source.files, item.source.orientation, imaging::render::kFullEdge);
  if (!rendered) return std::unexpected(fmt::format("{}: no readable file on this computer", item.name));
  std::optional<imaging::Rgb8> image = std::move(rendered->first.image);
  rendered.reset();

  if (item.source.develop && !item.source.develop->is_identity()) {
    image = develop::render(std::move(*image), *item.source.develop);
  }
  auto jpeg = imaging::render::encode_jpeg(*image, imaging::render::kExportQuality);
  if (!jpeg) return std::unexpected(fmt::format("{}: {}", item.name, jpeg.error().detail));
  // The pixels are not needed once the JPEG bytes exist; freeing them before the write keeps
  // memory down while several exports run in parallel.
  image.reset();

  const std::string stem = safe_stem(item.name);
  // The count is one above the last number because n starts at 0: the stem IMG_1 gives IMG_1.jpg,
  // IMG_1-1.jpg and so on up to IMG_1-9999.jpg.
  auto placed = internal::place_new_file(
      folder, [&](unsigned n) { return export_name(stem, n); }, kLastExportNumber + 1,
      [&](int fd) { return base::write_all(fd, jpeg->data(), jpeg->size()); }, false, ops);
  if (placed) return std::move(*placed);
  const auto& e = placed.error();
  switch (e.kind) {
    case internal::NewFileError::Kind::Create:
      return std::unexpected(fmt::format("{}: {}", item.name, std::strerror(e.err)));
    case internal::NewFileError::Kind::NoFreeName:
      return std::unexpected(fmt::format("{}: no free file name", item.name));
    case internal::NewFileError::Kind::Write: return std::unexpected(fmt::format("{}: {}", item.name, e.message));
  }
  return std::unexpected(fmt::format("{}: no free file name", item.name));
}

}  // namespace brisolt::jobs
