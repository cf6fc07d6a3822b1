// A catalog of photos with two files, three keywords and two albums each, ratings, titles and
// some develop settings, built once per size and cached beside the benchmark binary under a
// name that carries its version.
#pragma once

#include <filesystem>

#include "model/ids.h"

namespace brisolt::bench {

inline constexpr int kLargeAssets = 100'000;
inline constexpr int kLargeKeywords = 300;
inline constexpr int kLargeAlbums = 200;

model::KeywordId keyword_no(int k);
model::CollectionId album_no(int c);

// The cached catalog file, built on first use (exits the process when that fails).
std::filesystem::path large_catalog(int photos = kLargeAssets);

}  // namespace brisolt::bench
