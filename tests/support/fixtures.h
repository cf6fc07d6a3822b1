// Helpers every test executable shares: temporary folders and the real camera files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "brisolt");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder of real camera files (../shared/fixtures/real beside the checkout, or
// $BRISOLT_SHARED/fixtures/real), or none when this clone has no shared folder.
std::optional<std::filesystem::path> real_fixtures();

// Use at the start of a test that needs the real files:
//   auto real = REAL_FIXTURES_OR_SKIP();
#define REAL_FIXTURES_OR_SKIP()                                                              \
  ({                                                                                         \
    auto brisolt_real_ = ::brisolt::testing::real_fixtures();                                \
    if (!brisolt_real_) GTEST_SKIP() << "real fixtures absent (no ../shared/fixtures/real)"; \
    *brisolt_real_;                                                                          \
  })

// Runs `fn` as a user without privileges and returns its text. Root passes every permission
// check, so under root it runs in a child that has dropped to "nobody" (the text then comes back
// through a pipe); otherwise it runs here.
std::string run_unprivileged(const std::function<std::string()>& fn);

std::vector<unsigned char> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

}  // namespace brisolt::testing
