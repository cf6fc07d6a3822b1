/*
 * Gets one image of a photo by trying its local files from the best source to the weakest.
 * render_local filters and orders the catalog rows by rank and gives each path a kind;
 * render_first returns the index of the file that worked, which leads back to the row and its
 * role.
 */
#include "jobs/render_local.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "imaging/decode.h"
#include "imaging/kind.h"
#include "imaging/render.h"
#include "import/error.h"

namespace brisolt::jobs {

namespace {

// A lower rank is tried earlier, and -1 keeps a role out. The switch has no default, so a compiler
// can warn when a new role lacks a case.
int rank(model::FileRole role) {
  switch (role) {
    case model::FileRole::original: return 0;
    case model::FileRole::alternate: return 1;
    case model::FileRole::proxy: return 2;
    case model::FileRole::sidecar:
    case model::FileRole::motion: return -1;
  }
  return -1;
}

}  // namespace

std::optional<std::pair<imaging::Rendered, std::size_t>> render_first(std::span<const Candidate> files,
                                                                      std::optional<std::uint8_t> orientation,
                                                                      std::uint32_t long_edge,
                                                                      const RenderFailed& failed) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, kind] = files[i];
    if (!imaging::render::renders(kind)) continue;  // a video would be read whole for nothing
    auto bytes = imaging::read_file(path);
    if (!bytes) continue;
    auto rendered =
        imaging::render::render_preview(kind, *bytes, imaging::kind::type_hint(path), orientation, long_edge);
    if (rendered) return std::pair{std::move(*rendered), i};
    if (failed) failed(path, rendered.error());
  }
  return std::nullopt;
}

std::optional<std::pair<imaging::Rgb8, bool>> render_local(std::span<const catalog::query::FileRow> files,
                                                           std::optional<std::uint8_t> orientation,
                                                           std::uint32_t long_edge) {
  // Pointers into files, so sorting moves no rows and the role can still be read after rendering.
  std::vector<const catalog::query::FileRow*> candidates;
  for (const auto& f : files) {
    if (f.path && rank(f.role) >= 0) candidates.push_back(&f);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return rank(a->role) < rank(b->role); });

  std::vector<Candidate> paths;
  paths.reserve(candidates.size());
  for (const auto* f : candidates) {
    std::filesystem::path path(*f->path);
    // The kind is taken before path is moved away. A name classify doesn't recognise is still
    // tried as an image.
    const auto kind = imaging::kind::classify(path).value_or(imaging::FileKind::Image);
    paths.emplace_back(std::move(path), kind);
  }
  auto got = render_first(paths, orientation, long_edge, [](const auto& path, const imaging::Error& e) {
    base::logger("brisolt_import")->debug("can't render path={} error={}", import::path_text(path), e.logged());
  });
  if (!got) return std::nullopt;
  // paths follows the sorted order of candidates, so one index serves both. Given an original and
  // a proxy, a failed original leads to index 1 and the flag is true.
  return std::pair{std::move(got->first.image), candidates[got->second]->role == model::FileRole::proxy};
}

}  // namespace brisolt::jobs
