// A throw-away library for the job and application tests: a real catalog, a real preview cache and photos added
// through real operations, with image files and thumbnails made by real encoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "imaging/image.h"
#include "import/library.h"
#include "model/ids.h"
#include "model/meta.h"
#include "support/fixtures.h"

namespace brisolt::testing {

namespace fs = std::filesystem;

// A picture with structure at every scale: smooth gradients plus a few blocks placed by `seed`.
// `gain` scales the brightness (an exposure step), `shift` moves the content right by pixels.
imaging::Rgb8 scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed, float gain = 1.0f, int shift = 0);

// Bright sky over a dark sea whose horizon descends to the right by `tilt` degrees, with a little
// texture.
imaging::Rgb8 seascape(std::uint32_t w, std::uint32_t h, float tilt);

// JPEG bytes of an image (quality 92).
std::vector<unsigned char> jpeg_of(const imaging::Rgb8& image, int quality = 92);

model::CaptureTime at(int hour, int minute, int second, std::uint32_t nanos = 0);

struct FileSpec {
  model::FileRole role = model::FileRole::original;
  std::string name;              // file name; also the display name for the first file
  std::optional<fs::path> path;  // this machine's copy, when it has one
  std::string key;               // BLAKE3 hex; made up from the name when empty
};

struct PhotoSpec {
  std::vector<FileSpec> files;
  std::optional<model::CaptureTime> time;
  std::optional<std::string> camera = std::string("Cam X");
  std::optional<std::string> make;
  std::optional<std::uint8_t> orientation;
  std::optional<std::uint32_t> width;  // as the file stores its pixels
  std::optional<std::uint32_t> height;
  std::optional<imaging::Rgb8> thumb;  // stored in the cache under the primary key
};

class Library {
 public:
  Library();
  const import::LibraryPaths& paths() const { return paths_; }
  catalog::Catalog& catalog() { return *catalog_; }
  const imaging::PreviewCache& cache() const { return cache_; }
  const fs::path& root() const { return dir_.path(); }

  // Commits asset_create and file_add (with local files) for the photo; returns its id.
  model::AssetId add(const PhotoSpec& spec);
  // Writes an image file under the library's folder and returns its path.
  fs::path write_image(const std::string& name, const imaging::Rgb8& image);

  // The catalog's detail of a photo (fails the test when absent).
  catalog::query::AssetDetail detail(const model::AssetId& id);

 private:
  TempDir dir_;
  import::LibraryPaths paths_;
  // Optional only because the catalog's connection has no default constructor usable here.
  std::optional<catalog::Catalog> catalog_;
  imaging::PreviewCache cache_;
};

// A made-up BLAKE3 hex for a text.
std::string fake_key(const std::string& text);

}  // namespace brisolt::testing
