// The loopback account server with its media and share routes, one account holding a real
// library (catalog, preview cache, image files), and the session and media client of this Mac.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "support/library/library.h"
#include "support/manual_clock.h"
#include "support/server/media_store.h"
#include "support/server/share_store.h"
#include "sync/auth.h"
#include "sync/media.h"

namespace brisolt::desktop::testing {

namespace server = brisolt::testing::server;

struct ShareBed {
  brisolt::testing::ManualClock clock;
  server::AccountServer server{server::Options{.clock = clock.steady()}};
  server::MediaStore store{server};
  server::ShareStore shares{server};
  std::string email = "ana@example.com";
  std::string device_token = server.add_device(email, "Studio");
  std::shared_ptr<brisolt::sync::Session> session = std::make_shared<brisolt::sync::Session>(
      brisolt::sync::Credentials{server.url(), email, device_token}, clock.steady());
  brisolt::testing::Library lib;
  catalog::Catalog& cat = lib.catalog();
  std::string library = cat.library.to_string();
  std::shared_ptr<brisolt::sync::Media> media = make_media();

  std::shared_ptr<brisolt::sync::Media> make_media() {
    server.add_library(email, cat.library.to_string(), "Photos");
    auto m = brisolt::sync::Media::create(session, cat.library, cat.device);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : nullptr;
  }

  void commit(std::vector<model::OpBody> ops) {
    auto done = cat.commit_all(std::move(ops));
    ASSERT_TRUE(done) << done.error().display();
  }

  // The requests whose path starts with `prefix`, as "METHOD path".
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.starts_with(prefix)) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string lib_path(std::string_view rest) const { return "/v1/libraries/" + library + "/" + std::string(rest); }
};

}  // namespace brisolt::desktop::testing
