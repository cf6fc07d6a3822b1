// A loopback account server with one account and one linked machine, on a manual clock.
#pragma once

#include <memory>
#include <string>

#include "support/manual_clock.h"
#include "support/server/server.h"
#include "sync/auth.h"

namespace brisolt::sync {

struct Bed {
  testing::ManualClock clock;
  testing::server::AccountServer server{testing::server::Options{.clock = clock.steady()}};
  std::string email = "ana@example.com";
  std::string device_token = server.add_device(email, "Studio");
  std::shared_ptr<Session> session =
      std::make_shared<Session>(Credentials{server.url(), email, device_token}, clock.steady());

  size_t renewals() const { return server.requests("POST", "/v1/auth/access").size(); }
};

}  // namespace brisolt::sync
