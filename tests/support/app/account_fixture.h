// The application fixture beside a loopback account server: credentials kept in a file (never a
// secret store), no server named by the environment, and runners that start idle with a session
// (the runners are tested on their own), each start's credentials recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/app/app_fixture.h"
#include "support/server/server.h"
#include "sync/auth.h"

namespace brisolt::testing {

class AccountFixture : public AppFixture {
 protected:
  server::AccountServer server;
  std::string email = "ana@example.com";
  std::vector<brisolt::sync::Credentials> started;

  void SetUp() override {
    ::setenv("BRISOLT_CREDENTIALS", "file", 1);
    ::unsetenv("BRISOLT_SERVER");
    start_syncer = [this](std::filesystem::path, desktop::media::MediaPaths, brisolt::sync::Credentials c,
                          jobs::Repaint) {
      started.push_back(c);
      desktop::sync::Syncer s = desktop::sync::Syncer::idle();
      s.session = std::make_shared<brisolt::sync::Session>(std::move(c));
      return s;
    };
  }
  void TearDown() override { ::unsetenv("BRISOLT_CREDENTIALS"); }
};

}  // namespace brisolt::testing
