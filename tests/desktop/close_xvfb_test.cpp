// Closing the real executable at random moments while its threads decode photos tagged with
// colour profiles (the similar and level passes, the preview workers, the loupe's full-size
// render, the develop worker, an export): under AddressSanitizer every run must exit cleanly, its
// catalog whole and no file half-written.
// Each seed is one process of its own and picks its script and moment from a fixed generator.
#include <lcms2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/library/library.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

// An RGB profile of wide primaries with its own gamma, so that every photo adds a colour
// transform of its own to the decoder's cache.
std::vector<unsigned char> profile(double gamma) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<unsigned char> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  return bytes;
}

// JPEG bytes with the profile in an APP2 segment right after the start marker.
std::vector<unsigned char> tagged_jpeg(const imaging::Rgb8& image, const std::vector<unsigned char>& icc) {
  std::vector<unsigned char> jpeg = testing::jpeg_of(image);
  std::vector<unsigned char> seg = {0xFF, 0xE2, 0, 0};
  const char tag[] = "ICC_PROFILE";
  seg.insert(seg.end(), tag, tag + sizeof tag);  // with its NUL
  seg.push_back(1);
  seg.push_back(1);
  seg.insert(seg.end(), icc.begin(), icc.end());
  const std::size_t len = seg.size() - 2;
  seg[2] = static_cast<unsigned char>(len >> 8);
  seg[3] = static_cast<unsigned char>(len & 0xFF);
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

constexpr int kPhotos = 10;

class CloseAtRandom : public ::testing::TestWithParam<int> {};

TEST_P(CloseAtRandom, ExitsCleanlyUnderAddressSanitizer) {
  if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
  const int seed = GetParam();
  testing::TempDir dir("brisolt-close");
  testing::XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << testing::contents(dir / "xvfb.out");

  testing::Library lib;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string name = "tagged" + std::to_string(i) + ".jpg";
    const fs::path file = lib.root() / "files" / name;
    fs::create_directories(file.parent_path());
    testing::write_file(
        file, tagged_jpeg(testing::seascape(1800, 1200, 0.5f * static_cast<float>(i)), profile(1.8 + 0.05 * i)));
    testing::PhotoSpec p;
    p.files.push_back({model::FileRole::original, name, file, ""});
    p.time = testing::at(9, i, 0);
    lib.add(p);
  }
  const fs::path exported = dir / "exported";
  fs::create_directories(exported);

  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  const int frames = std::uniform_int_distribution<int>(0, 60)(rng);
  const std::string wait = "wait:" + std::to_string(frames) + ",shot";
  const std::vector<std::string> scripts = {
      wait,                                            // the similar and level passes, previews
      "select:0,loupe,loupezoom:1," + wait,            // the loupe's full-size render
      "select:1,develop,dev:exposure=0.5," + wait,     // the develop worker
      "all,export:" + exported.string() + "," + wait,  // an export
  };
  const std::string& script = scripts[static_cast<std::size_t>(seed) % scripts.size()];
  SCOPED_TRACE(script);

  const fs::path home = dir / "home";
  fs::create_directories(home);
  auto env = testing::app_env(x.display(), home);
  env["BRISOLT_HOME"] = lib.root().string();
  env["BRISOLT_WINDOW"] = "1000x700";
  env["BRISOLT_SCREENSHOT"] = (dir / "shot.png").string();
  env["BRISOLT_SCREENSHOT_SCRIPT"] = script;
  env["ASAN_OPTIONS"] = "detect_leaks=0:halt_on_error=1";
  env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1";
  int status = -1;
  {
    testing::Child app({"timeout", "-s", "KILL", "180", BRISOLT_EXE}, env, home / "brisolt.out");
    ASSERT_TRUE(app.started());
    status = app.wait();
  }
  const std::string out = testing::contents(home / "brisolt.out");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("screenshot saved"), std::string::npos) << out;
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;

  // Closed while the passes worked: what they and the close committed is whole, and no file was
  // left half-written (a whole-file write that did not end leaves its temp name behind).
  auto problems = catalog::check_catalog_file(lib.paths().catalog);
  ASSERT_TRUE(problems) << problems.error().display();
  EXPECT_TRUE(problems->empty()) << problems->front();
  for (const fs::path& root : {lib.root(), home}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".") && name.find(".tmp-") != std::string::npos) << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CloseAtRandom, ::testing::Range(1, 33));

#endif

}  // namespace
}  // namespace brisolt::desktop
