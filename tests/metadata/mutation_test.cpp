// Robustness: seeded random mutations of the real camera files (and of test-built containers
// and smart previews) fed to each reader. Run under AddressSanitizer and UBSan in the Debug
// build: any out-of-bounds read, overflow or leak fails the run; results must stay in range.
//
// BRISOLT_MUTATIONS sets the number of mutated inputs per reader (default 100000), spread over
// the shards below so that ctest can run them side by side.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "metadata/containers.h"
#include "metadata/dng.h"
#include "metadata/dng_builder.h"
#include "metadata/exif.h"
#include "metadata/xmp.h"
#include "support/fixtures.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::metadata {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// Also the number of test instances: the shard parameter runs from 0 to 3.
constexpr int kShards = 4;

std::uint64_t mutations_per_reader() {
  if (const char* v = std::getenv("BRISOLT_MUTATIONS")) {
    // Text that is not a number becomes 0, so it falls back to the default just like zero and
    // negative values.
    const long long n = std::atoll(v);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return 100000;
}

// The first total % kShards shards take one extra input each, so the shares add up to the total:
// 10 inputs become 3, 3, 2 and 2.
std::uint64_t shard_count(int shard) {
  const std::uint64_t total = mutations_per_reader();
  return total / kShards + (static_cast<std::uint64_t>(shard) < total % kShards ? 1 : 0);
}

// Gives an empty list when the real fixtures are absent; each caller decides whether it can go on
// without them.
std::vector<Bytes> real_files(const std::function<bool(const fs::path&)>& keep) {
  std::vector<Bytes> out;
  const auto real = brisolt::testing::real_fixtures();
  if (!real) return out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(*real)) {
    if (e.is_regular_file() && e.path().filename() != "truth.json" && e.path().filename() != "SOURCES.md" &&
        keep(e.path())) {
      paths.push_back(e.path());
    }
  }
  // Directory iteration has no fixed order. The tests pick files by a random index, so a seed
  // repeats a run only if the order is stable.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) out.push_back(brisolt::testing::read_file(p));
  return out;
}

// A small TIFF with a main directory linking to an Exif and a GPS directory, in the byte order
// asked for.
Bytes camera_tiff(bool little) {
  brisolt::testing::TiffWriter w(little);
  const int exif = w.add_dir(), gps = w.add_dir();
  w.link(0, 34665, exif);
  w.link(0, 34853, gps);
  w.ascii(0, 271, "Canon");
  w.ascii(0, 272, "Canon EOS R5");
  w.shorts(0, 274, {6});
  w.ascii(exif, 36867, "2023:07:14 18:05:09");
  w.ascii(exif, 36881, "+02:00");
  w.rationals(exif, 33434, {{1, 250}});
  w.rationals(exif, 33437, {{28, 10}});
  w.longs(exif, 40962, {8192});
  w.ascii(gps, 1, "S");
  // 52 degrees 22 minutes 12 seconds is 52.37, made negative by the S above; the longitude below
  // is 4.895 W in the same way.
  w.rationals(gps, 2, {{52, 1}, {22, 1}, {12, 1}});
  w.ascii(gps, 3, "W");
  w.rationals(gps, 4, {{4, 1}, {53, 1}, {42, 1}});
  return w.build();
}

// Three variants in each byte order, six in all. RenderSmartPreview relies on that number when it
// picks from the front of its corpus.
std::vector<Bytes> smart_previews() {
  std::vector<Bytes> out;
  for (bool little : {true, false}) {
    testing::DngSpec plain;
    plain.little = little;
    out.push_back(testing::build_dng(plain));
    testing::DngSpec sub = plain;
    sub.in_subifd = true;
    sub.opcodes_chosen = testing::opcode_list({{0, 3, {0.0, 1.2, -0.1}}, {1, 1, {0.0, 1.0}}});
    sub.white_level = 250;
    out.push_back(testing::build_dng(sub));
    testing::DngSpec forward = plain;
    // 40 by 20 pixels in 16 by 16 tiles needs 3 columns and 2 rows, with the last column and row
    // only partly filled.
    forward.width = 40, forward.height = 20, forward.tile_w = 16, forward.tile_h = 16;
    forward.colour = [](brisolt::testing::TiffWriter& w, int d) {
      // The default colour tags come first; the two tags below are added to them.
      testing::default_colour(w, d);
      w.srationals(d, 50964, {{7, 10}, {1, 10}, {1, 10}, {3, 10}, {8, 10}, {-1, 10}, {0, 1}, {-2, 10}, {11, 10}});
      w.rationals(d, 50727, {{1, 1}, {1, 1}, {1, 1}});
    };
    out.push_back(testing::build_dng(forward));
  }
  return out;
}

// Mutates `file` in place (remembering what it changed) and picks a length to read.
class Mutator {
 public:
  // The seed fixes the whole sequence, so a failing iteration can be repeated.
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Applies one to four changes and returns how many bytes the reader may see. The file keeps its
  // size; a shorter read is expressed by the returned length alone. Call undo before the next
  // mutate on the same corpus, because the record of old bytes is cleared here.
  std::size_t mutate(Bytes& file) {
    undo_.clear();
    if (file.empty()) return 0;
    const int steps = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < steps; ++i) {
      const std::size_t at = position(file.size());
      switch (rng_() % 6) {
        case 0:  // bit flip
          set(file, at, file[at] ^ static_cast<std::uint8_t>(1u << (rng_() % 8)));
          break;
        case 1:  // random byte
          set(file, at, static_cast<std::uint8_t>(rng_()));
          break;
        case 2: {  // interesting byte
          static constexpr std::uint8_t kBytes[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x08, 0x2A, 0x3C, 0x26};
          set(file, at, kBytes[rng_() % std::size(kBytes)]);
          break;
        }
        case 3: {  // interesting 16- or 32-bit value, either byte order
          static constexpr std::uint32_t kWords[] = {0,          1,          0xFFFF,     0x8000, 0xFFFFFFFF,
                                                     0x7FFFFFFF, 0x80000000, 0x0000FFFF, 1000,   0x00100000};
          const std::uint32_t v = kWords[rng_() % std::size(kWords)];
          const int width = rng_() % 2 ? 2 : 4;
          const bool big = rng_() % 2;
          // A value that would run past the end is cut off. With width 2 just the low 16 bits are
          // written, so 0x80000000 becomes two zero bytes.
          for (int k = 0; k < width && at + k < file.size(); ++k) {
            // For 1000 (0x03E8) and width 2, big order writes 03 E8 and little order E8 03.
            const int shift = big ? 8 * (width - 1 - k) : 8 * k;
            set(file, at + k, static_cast<std::uint8_t>(v >> shift));
          }
          break;
        }
        case 4: {  // copy a run from elsewhere in the file
          const std::size_t from = position(file.size());
          // Limited by the space left after both positions, so neither the source nor the target
          // run leaves the file.
          const std::size_t n = std::min<std::size_t>({1 + rng_() % 16, file.size() - at, file.size() - from});
          // Overlapping runs read bytes already written: with at == from + 1 the first byte is
          // repeated over the run.
          for (std::size_t k = 0; k < n; ++k) set(file, at + k, file[from + k]);
          break;
        }
        default:  // zero a run
          for (std::size_t k = 0, n = 1 + rng_() % 8; k < n && at + k < file.size(); ++k) set(file, at + k, 0);
          break;
      }
    }
    // One in eight reads stops short, as a truncated download would.
    if (rng_() % 8 == 0) return static_cast<std::size_t>(rng_() % file.size());
    return file.size();
  }

  void undo(Bytes& file) {
    // Newest change first, because one byte may be changed several times. If it went 5, 7, 9, the
    // record holds 5 then 7, and going backwards ends on 5.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) file[it->first] = it->second;
    undo_.clear();
  }

  // The tests draw file choices and sizes from this same generator, so the seed covers those too.
  std::mt19937_64& rng() { return rng_; }

 private:
  // Metadata sits near the front of most files: bias positions there.
  std::size_t position(std::size_t size) {
    // Three draws in four land in the first 64 KiB, the fourth anywhere in the file.
    if (rng_() % 4 != 0) return static_cast<std::size_t>(rng_() % std::min<std::size_t>(size, 65536));
    return static_cast<std::size_t>(rng_() % size);
  }
  void set(Bytes& file, std::size_t at, std::uint8_t v) {
    // The old byte has to be recorded before it is overwritten.
    undo_.emplace_back(at, file[at]);
    file[at] = v;
  }

  std::mt19937_64 rng_;
  std::vector<std::pair<std::size_t, std::uint8_t>> undo_;
};

// Absent fields pass. A failed ASSERT leaves just this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void check(const model::AssetMeta& m) {
  if (m.orientation) {
    ASSERT_TRUE(*m.orientation >= 1 && *m.orientation <= 8);
  }
  if (m.gps) {
    // A NaN coordinate fails too, since it compares false with the limit.
    ASSERT_LE(std::fabs(m.gps->latitude), 90.0);
    ASSERT_LE(std::fabs(m.gps->longitude), 180.0);
  }
  if (m.camera_make) {
    ASSERT_FALSE(m.camera_make->empty());
  }
  if (m.exposure) {
    ASSERT_FALSE(m.exposure->empty());
  }
}

void check(const xmp::Xmp& x) {
  if (x.rating) {
    ASSERT_LE(*x.rating, 5);
  }
  if (x.flag) {
    ASSERT_EQ(*x.flag, model::Flag::reject);
  }
  ASSERT_TRUE(std::is_sorted(x.keywords.begin(), x.keywords.end()));
  // The list is known to be sorted here, so equal keywords would be neighbours and this finds any
  // duplicate.
  ASSERT_TRUE(std::adjacent_find(x.keywords.begin(), x.keywords.end()) == x.keywords.end());
  for (const auto& k : x.keywords) ASSERT_FALSE(k.empty());
}

// The parameter is the shard number, which sets both the seed and the share of inputs.
class Mutations : public ::testing::TestWithParam<int> {};

TEST_P(Mutations, ReadExif) {
  // Built once per process and mutated in place, so shards run in one process share it and depend
  // on undo. The generated containers keep it non-empty without the real fixtures.
  static std::vector<Bytes> corpus = [] {
    auto files = real_files([](const fs::path& p) { return p.extension() != ".xmp"; });
    for (bool little : {true, false}) {
      const Bytes tiff = camera_tiff(little);
      files.push_back(tiff);
      files.push_back(testing::jpeg_with_exif(tiff));
      files.push_back(testing::png_with_exif(tiff));
      files.push_back(testing::webp_with_exif(tiff));
    }
    return files;
  }();
  Mutator mutator(0x5EED0000 + GetParam());
  const std::uint64_t n = shard_count(GetParam());
  for (std::uint64_t i = 0; i < n; ++i) {
    Bytes& file = corpus[mutator.rng()() % corpus.size()];
    const std::size_t length = mutator.mutate(file);
    const auto meta = exif::read_exif(std::span(file).first(length));
    // Undone before the check, so that a failing assertion cannot leave the shared corpus changed.
    mutator.undo(file);
    if (meta) {
      ASSERT_NO_FATAL_FAILURE(check(*meta)) << "iteration " << i;
    }
  }
}

TEST_P(Mutations, ReadXmp) {
  static std::vector<Bytes> corpus = real_files([](const fs::path& p) {
    const auto bytes = brisolt::testing::read_file(p);
    return p.extension() == ".xmp" || xmp::find_xmp_packet(bytes).has_value();
  });
  if (corpus.empty()) GTEST_SKIP() << "real fixtures absent";
  Mutator mutator(0x3A4B0000 + GetParam());
  const std::uint64_t n = shard_count(GetParam());
  for (std::uint64_t i = 0; i < n; ++i) {
    Bytes& file = corpus[mutator.rng()() % corpus.size()];
    const std::size_t length = mutator.mutate(file);
    const auto view = std::span(file).first(length);
    // As a sidecar (the whole text) and as a file with an embedded packet.
    if (file.size() < 64 * 1024) {
      const xmp::Xmp whole = xmp::parse_xmp(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
      ASSERT_NO_FATAL_FAILURE(check(whole)) << "iteration " << i;
    }
    if (const auto packet = xmp::find_xmp_packet(view)) {
      const xmp::Xmp x = xmp::parse_xmp(*packet);
      ASSERT_NO_FATAL_FAILURE(check(x)) << "iteration " << i;
    }
    // Comes after both parses, because view still points into the mutated bytes.
    mutator.undo(file);
  }
}

TEST_P(Mutations, RenderSmartPreview) {
  static std::vector<Bytes> corpus = [] {
    // The generated previews must stay in front: the pick below takes indexes 0 to 5 for them.
    auto files = smart_previews();
    auto dngs = real_files([](const fs::path& p) {
      const auto ext = p.extension().string();
      return ext == ".dng" || ext == ".GPR";
    });
    files.insert(files.end(), dngs.begin(), dngs.end());
    return files;
  }();
  Mutator mutator(0xD0690000 + GetParam());
  const std::uint64_t n = shard_count(GetParam());
  int rendered = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The test-built previews are the ones with images to render: most inputs come from them.
    const std::size_t pick = mutator.rng()() % 8 == 0 ? mutator.rng()() % corpus.size() : mutator.rng()() % 6;
    Bytes& file = corpus[pick];
    const std::size_t length = mutator.mutate(file);
    // Between 1 and 96, so a target of zero is not tried.
    const std::uint32_t target = 1 + static_cast<std::uint32_t>(mutator.rng()() % 96);
    const auto img = dng::render_smart_preview(std::span(file).first(length), target);
    mutator.undo(file);
    if (img) {
      ++rendered;
      ASSERT_LE(img->long_edge(), std::max<std::uint32_t>(target, 1)) << "iteration " << i;
      // Three values per pixel: 40 by 20 gives 2400. Starting from size_t keeps the product from
      // wrapping in 32 bits.
      ASSERT_EQ(img->pixels.size(), std::size_t{img->width} * img->height * 3);
    }
  }
  // Most single mutations leave a renderable file: the renderer was really exercised.
  if (n >= 1000) {
    EXPECT_GT(rendered, static_cast<int>(n / 10));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Mutations, ::testing::Range(0, kShards));

}  // namespace
}  // namespace brisolt::metadata
