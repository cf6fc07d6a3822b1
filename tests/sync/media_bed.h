// The loopback server with the media routes, one library, a catalog of it, and a Media client.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "support/server/media_store.h"
#include "sync/media.h"
#include "sync/sync_bed.h"

namespace brisolt::sync {

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string blake3_of(std::string_view s) {
  return base::blake3_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

struct MediaBed : SyncBed {
  testing::server::MediaStore store{server};
  catalog::Catalog cat = open("catalog.db");
  std::shared_ptr<Media> media = make_media();

  std::shared_ptr<Media> make_media() {
    auto m = Media::create(session, library, cat.device);
    EXPECT_TRUE(m);
    return m ? *m : nullptr;
  }
  std::string media_path(std::string_view rest) const { return "/v1/libraries/" + lib + "/" + std::string(rest); }
};

}  // namespace brisolt::sync
