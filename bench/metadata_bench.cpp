// Capture metadata and XMP of every real camera file, read from memory: our readers
// (read_exif, then find_xmp_packet + parse_xmp, or parse_xmp of a whole sidecar) beside Exiv2
// (ImageFactory::open on the same bytes, readMetadata, then the same fields looked up).
// Per file: BM_Ours/<file> and BM_Exiv2/<file>; the totals over all files: BM_AllFiles/{Ours,Exiv2}.
//
// The files come from $BRISOLT_SHARED/fixtures/real, else the shared folder configured at build.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include "metadata/exif.h"
#include "metadata/xmp.h"

namespace {

namespace fs = std::filesystem;
using namespace brisolt::metadata;

struct File {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool sidecar = false;
};

std::vector<File>& files() {
  static std::vector<File> all = [] {
    std::vector<File> out;
    fs::path root = BRISOLT_SHARED_DIR;
    if (const char* env = std::getenv("BRISOLT_SHARED")) root = env;
    root /= "fixtures/real";
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto leaf = e.path().filename().string();
      if (!e.is_regular_file() || leaf == "truth.json" || leaf == "SOURCES.md") continue;
      std::ifstream in(e.path(), std::ios::binary);
      File f{fs::relative(e.path(), root).generic_string(),
             std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), e.path().extension() == ".xmp"};
      out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.name < b.name; });
    return out;
  }();
  return all;
}

// What our readers give for one file, reduced to a number the optimiser must keep.
std::size_t ours(const File& f) {
  std::size_t seen = 0;
  if (!f.sidecar) {
    if (const auto meta = exif::read_exif(f.bytes)) {
      seen += meta->camera_make ? meta->camera_make->size() : 0;
      seen += meta->capture_time ? 1 : 0;
    }
  }
  std::optional<std::string_view> text;
  if (f.sidecar) {
    text = std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  } else {
    text = xmp::find_xmp_packet(f.bytes);
  }
  if (text) {
    const xmp::Xmp x = xmp::parse_xmp(*text);
    seen += x.keywords.size() + (x.rating ? 1 : 0);
  }
  return seen;
}

// The same for Exiv2: parse all metadata of the file (EXIF, IPTC, XMP), then look up the fields
// read_exif and parse_xmp produce.
std::size_t exiv2(const File& f) {
  std::size_t seen = 0;
  try {
    auto image = Exiv2::ImageFactory::open(f.bytes.data(), static_cast<long>(f.bytes.size()));
    if (!image.get()) return 0;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    for (const char* key :
         {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.DateTimeOriginal", "Exif.Photo.OffsetTimeOriginal",
          "Exif.Image.Orientation", "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension",
          "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude", "Exif.Photo.ExposureTime", "Exif.Photo.FNumber",
          "Exif.Photo.FocalLength", "Exif.Photo.ISOSpeedRatings", "Exif.Photo.LensModel"}) {
      const auto it = exif.findKey(Exiv2::ExifKey(key));
      if (it != exif.end()) seen += it->count();
    }
    const Exiv2::XmpData& xmp = image->xmpData();
    for (const char* key : {"Xmp.xmp.Rating", "Xmp.xmp.Label", "Xmp.dc.subject", "Xmp.lr.hierarchicalSubject",
                            "Xmp.dc.title", "Xmp.dc.description"}) {
      const auto it = xmp.findKey(Exiv2::XmpKey(key));
      if (it != xmp.end()) seen += it->count();
    }
  } catch (const Exiv2::AnyError&) {
    // Files Exiv2 cannot read (QuickTime movies, CRW) still cost the attempt.
  } catch (const std::exception&) {
  }
  return seen;
}

void BM_File(benchmark::State& state, const File* f, bool use_exiv2) {
  for (auto _ : state) benchmark::DoNotOptimize(use_exiv2 ? exiv2(*f) : ours(*f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->bytes.size()));
}

void BM_AllFiles(benchmark::State& state, bool use_exiv2) {
  for (auto _ : state) {
    for (const auto& f : files()) benchmark::DoNotOptimize(use_exiv2 ? exiv2(f) : ours(f));
  }
  state.counters["files"] = static_cast<double>(files().size());
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(files().size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
  Exiv2::enableBMFF(true);
#endif
  if (files().empty()) {
    std::fprintf(stderr, "metadata_bench: no real fixtures (set BRISOLT_SHARED)\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_AllFiles/Ours", BM_AllFiles, false)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AllFiles/Exiv2", BM_AllFiles, true)->Unit(benchmark::kMillisecond);
  for (const auto& f : files()) {
    benchmark::RegisterBenchmark(("BM_Ours/" + f.name).c_str(), BM_File, &f, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Exiv2/" + f.name).c_str(), BM_File, &f, true)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Exiv2::XmpParser::terminate();
  return 0;
}
