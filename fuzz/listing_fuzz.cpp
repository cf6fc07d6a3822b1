// The saved listing index: the input sealed with its BLAKE3 (so the body's decoder is reached, not
// only the hash check) is put beside a catalog of the state the seeds were saved from, and a new
// index starts from it. Used or passed over, nothing reads past the bytes or takes memory they do
// not back; passed over, the listing, the sidebar and the counts are those of the plain reads.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "catalog/internal/listing_index.h"
#include "check.h"
#include "listing_catalog.h"

namespace fs = std::filesystem;
namespace catalog = brisolt::catalog;

namespace {

struct Bed {
  fs::path dir;
  std::optional<catalog::Catalog> cat;
  fs::path saved;

  Bed() {
    std::string pattern = (fs::temp_directory_path() / "brisolt-listing-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    cat = brisolt::fuzzing::make_listing_catalog(dir / "catalog.db");
    if (!cat) std::abort();
    saved = catalog::internal::ListingIndex::saved_path(dir / "catalog.db");
  }
  ~Bed() {
    cat.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

template <class T, class Id>
std::vector<T> by_id(std::vector<T> v, Id id) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
  return v;
}

std::vector<std::string> keyword_texts(const std::vector<catalog::query::KeywordRow>& rows) {
  std::vector<std::string> out;
  for (const auto& k : rows)
    out.push_back(k.id.to_string() + " " + (k.parent ? k.parent->to_string() : "-") + " " + k.name + " " +
                  std::to_string(k.count));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bed bed;
  catalog::Catalog& cat = *bed.cat;
  {
    brisolt::base::Blake3 seal;
    seal.update(data, size);
    const auto digest = seal.finish();
    std::ofstream out(bed.saved, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
  }
  cat.listing_index.reset();
  const catalog::query::AssetFilter all{};
  auto listed = cat.list_assets(all);
  auto collections = cat.collections();
  auto keywords = cat.keywords();
  auto stats = cat.stats();
  const std::string note = cat.listing_index ? cat.listing_index->saved_note() : std::string();
  if (note == "used") return 0;
  // Passed over: the index was read from the tables, and answers as the statements do.
  auto plain = cat.list_assets_plain(all);
  FUZZ_CHECK(listed && plain);
  auto row_id = [](const catalog::query::AssetRow& r) { return r.id; };
  FUZZ_CHECK(by_id(*listed, row_id) == by_id(*plain, row_id));
  auto plain_collections = cat.collections_plain();
  FUZZ_CHECK(collections && plain_collections && *collections == *plain_collections);
  auto plain_keywords = cat.keywords_plain();
  FUZZ_CHECK(keywords && plain_keywords && keyword_texts(*keywords) == keyword_texts(*plain_keywords));
  auto plain_stats = cat.stats_plain();
  FUZZ_CHECK(stats && plain_stats && *stats == *plain_stats);
  return 0;
}
