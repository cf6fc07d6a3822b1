// A loopback server with the library routes, one account holding one library, and catalogs of
// that library in a temporary folder.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "catalog/sync_fixtures.h"
#include "catalog/test_util.h"
#include "support/server/library_log.h"
#include "sync/bed.h"
#include "sync/client.h"

namespace brisolt::sync {

inline std::string body_of(const std::vector<catalog::PulledOp>& ops, size_t from, size_t n) {
  std::string out;
  for (size_t i = from; i < from + n && i < ops.size(); ++i)
    out += fmt::format("{{\"seq\":{},\"op\":{}}}\n", ops[i].server_seq, model::to_json(ops[i].op));
  return out;
}

// The server, one account holding one library, and catalogs of it on this machine.
struct SyncBed : Bed {
  testing::server::LibraryLog log{server};
  model::LibraryId library = catalog::testing::fixture_id<model::LibraryId>(0x42, 1);
  std::string lib = library.to_string();
  testing::TempDir dir;
  Client client = *Client::create(session);

  SyncBed() { server.add_library(email, lib, "Photos"); }

  catalog::Catalog open(const std::string& name) {
    auto conn = catalog::Connection::open((dir / name).string());
    EXPECT_TRUE(conn);
    auto cat = catalog::Catalog::init(std::move(*conn), library);
    EXPECT_TRUE(cat) << cat.error().display();
    return std::move(*cat);
  }
  std::string ops_path() const { return "/v1/libraries/" + lib + "/ops"; }
  size_t pending(catalog::Catalog& cat) {
    auto p = cat.pending_ops(1'000'000);
    EXPECT_TRUE(p);
    return p ? p->size() : 0;
  }
};

inline std::vector<model::OpBody> keywords(size_t n, uint32_t group) {
  std::vector<model::OpBody> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(model::KeywordCreate{catalog::testing::fixture_id<model::KeywordId>(group, i + 1), std::nullopt,
                                       fmt::format("k{}", i)});
  return out;
}

inline size_t lines_in(const std::string& body) {
  return static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
}

}  // namespace brisolt::sync
