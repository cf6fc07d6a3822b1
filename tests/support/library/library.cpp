/*
 * Draws repeatable synthetic pictures and fills a temporary library with photos made from them. A
 * photo goes in as one batch of operations, and its thumbnail then goes into the preview cache
 * under the key of its first file, which is how the two stores are tied together. Setup and commit
 * errors are reported as test failures rather than thrown. Keys for files without one come from a
 * counter shared by all libraries in the process.
 */
#include "support/library/library.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <tbb/parallel_for.h>

#include "base/hash.h"
#include "support/imaging_fixtures.h"

namespace brisolt::testing {

imaging::Rgb8 scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed, float gain, int shift) {
  imaging::Rgb8 img(w, h);
  // Wider than the picture so that a shifted view still has content at its edge.
  const std::uint32_t full_w = w + 64;
  const auto base = brisolt::testing::gradient_rgb(full_w, h, seed);
  // Unsigned arithmetic wraps by definition, so a seed gives the same blocks on every platform.
  std::uint32_t state = seed * 2654435761u + 12345u;
  struct Block {
    std::uint32_t x, y, bw, bh;
    std::uint8_t v;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 6; ++i) {
    state = state * 1664525u + 1013904223u;
    // Sizes and positions keep each block inside the wide picture. For full_w 200, bw is 25 to 58
    // and x stays below 200 - bw. h must be at least 1, or the remainders for y would divide by
    // zero.
    const std::uint32_t bw = full_w / 8 + state % (full_w / 6 + 1);
    state = state * 1664525u + 1013904223u;
    const std::uint32_t bh = h / 8 + state % (h / 6 + 1);
    state = state * 1664525u + 1013904223u;
    const std::uint32_t x = state % (full_w - bw);
    state = state * 1664525u + 1013904223u;
    const std::uint32_t y = state % (h - bh);
    blocks.push_back({x, y, bw, bh, static_cast<std::uint8_t>(i % 2 ? 235 : 20)});
  }
  // Every level a pixel can take (0..255) scaled by the gain once; each column's source once.
  std::array<std::uint8_t, 256> level{};
  for (int v = 0; v < 256; ++v) {
    // The gain is applied after the blocks are drawn, so they brighten with the gradient. With
    // gain 1.5, level 20 becomes 30 and 235 is capped at 255.
    level[v] = static_cast<std::uint8_t>(std::clamp(std::lround(static_cast<float>(v) * gain), 0L, 255L));
  }
  std::vector<std::uint32_t> source_x(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    // With shift 0 column 32 shows source column 64; with shift 10 that content appears at column
    // 42, so it moved right. Shifts from -32 to 32 stay within the margin; beyond that the edge
    // column repeats.
    source_x[x] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{x} + 32 - shift, 0, full_w - 1));
  }
  // Rows side by side: camera-sized scenes are tens of millions of pixels.
  tbb::parallel_for(std::uint32_t{0}, h, [&](std::uint32_t y) {
    // The blocks this row crosses, in drawing order (the last one over a pixel wins).
    std::vector<const Block*> crossing;
    for (const Block& b : blocks) {
      if (y >= b.y && y < b.y + b.bh) crossing.push_back(&b);
    }
    const std::uint8_t* src = base.data() + std::size_t{y} * full_w * 3;
    std::uint8_t* d = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x, d += 3) {
      const std::uint32_t sx = source_x[x];
      std::uint8_t v[3] = {src[std::size_t{sx} * 3], src[std::size_t{sx} * 3 + 1], src[std::size_t{sx} * 3 + 2]};
      for (const Block* b : crossing) {
        // The test uses the source column, not x, so the blocks move together with the gradient.
        if (sx >= b->x && sx < b->x + b->bw) v[0] = v[1] = v[2] = b->v;
      }
      for (int c = 0; c < 3; ++c) d[c] = level[v[c]];
    }
  });
  return img;
}

imaging::Rgb8 seascape(std::uint32_t w, std::uint32_t h, float tilt) {
  imaging::Rgb8 img(w, h);
  const float slope = std::tan(tilt * 3.14159265f / 180.0f);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows count downwards, so a positive slope lowers the horizon to the right. At the middle
      // column the line is at half the height whatever the tilt.
      const float line = h * 0.5f + slope * (static_cast<float>(x) - w / 2.0f);
      const std::uint32_t n = (x * 73856093u) ^ (y * 19349663u);
      // A hash of the position gives a repeatable offset from -3 to 3.
      const float texture = static_cast<float>(n % 7) - 3.0f;
      const float v = static_cast<float>(y) > line ? 70.0f + texture : 205.0f - 25.0f * y / h + texture;
      const auto b = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      img.row(y)[x * 3] = b;
      img.row(y)[x * 3 + 1] = b;
      img.row(y)[x * 3 + 2] = static_cast<std::uint8_t>(std::min(255, b + 10));
    }
  }
  return img;
}

std::vector<unsigned char> jpeg_of(const imaging::Rgb8& image, int quality) {
  return brisolt::testing::write_jpeg(image.pixels, image.width, image.height, quality);
}

model::CaptureTime at(int hour, int minute, int second, std::uint32_t nanos) {
  // The day is fixed and the result is dereferenced unchecked, so pass only a time that make
  // accepts.
  return *model::CaptureTime::make(2024, 5, 1, hour, minute, second, nanos);
}

std::string fake_key(const std::string& text) {
  return base::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Library::Library() : dir_("jobs-library"), paths_(import::LibraryPaths::under(dir_.path())), cache_(paths_.previews) {
  auto opened = paths_.open();
  if (!opened) {
    // On failure catalog_ stays empty, and the methods that dereference it must not be used.
    ADD_FAILURE() << opened.error().display();
    return;
  }
  catalog_.emplace(std::move(opened->first));
}

fs::path Library::write_image(const std::string& name, const imaging::Rgb8& image) {
  const fs::path path = dir_.path() / "files" / name;
  fs::create_directories(path.parent_path());
  brisolt::testing::write_file(path, jpeg_of(image));
  return path;
}

model::AssetId Library::add(const PhotoSpec& spec) {
  static int counter = 0;
  const model::AssetId asset;
  model::AssetMeta meta;
  meta.capture_time = spec.time;
  meta.camera_model = spec.camera;
  meta.camera_make = spec.make;
  meta.orientation = spec.orientation;
  meta.width = spec.width;
  meta.height = spec.height;
  std::vector<model::OpBody> ops{model::AssetCreate{asset, meta}};
  std::vector<catalog::LocalFile> locals;
  std::string primary;
  for (const FileSpec& f : spec.files) {
    // The counter makes two files of the same name get different keys, so they don't pass for
    // duplicates. Give an explicit key to make duplicates on purpose.
    const std::string key = f.key.empty() ? fake_key(f.name + std::to_string(++counter)) : f.key;
    if (primary.empty()) primary = key;
    model::FileMeta fm;
    fm.role = f.role;
    fm.blake3 = key;
    fm.sha256 = fake_key("sha" + key);
    fm.size = 1;
    const auto dot = f.name.rfind('.');
    // The format is the lower-cased text after the last dot: "IMG_1.JPG" gives "jpg", and a name
    // without a dot gives an empty format.
    fm.format = dot == std::string::npos ? "" : f.name.substr(dot + 1);
    std::transform(fm.format.begin(), fm.format.end(), fm.format.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    fm.name = f.name;
    if (f.path) locals.push_back({fm.file, *f.path, std::nullopt});
    ops.push_back(model::FileAdd{asset, fm});
  }
  auto done = catalog_->commit_with_local(std::move(ops), locals);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  // A photo without files has no primary key, so its thumbnail is not stored.
  if (spec.thumb && !primary.empty()) {
    auto put = cache_.put(primary, imaging::PreviewSize::Thumb, jpeg_of(*spec.thumb, 78));
    EXPECT_TRUE(put.has_value());
  }
  return asset;
}

catalog::query::AssetDetail Library::detail(const model::AssetId& id) {
  auto d = catalog_->asset(id);
  EXPECT_TRUE(d.has_value() && d->has_value()) << id;
  // The expectation above doesn't stop the test, so an empty detail is returned instead of
  // dereferencing a missing one.
  if (!d || !*d) return {};
  return std::move(**d);
}

}  // namespace brisolt::testing
