/*
 * Builds photo files in memory and writes, dates, hashes and lists files on disk for tests. The
 * EXIF fields go through one TIFF builder, whose bytes either sit in a JPEG segment after the
 * start marker or stand alone as a raw-like file. No state is kept between calls, and failures to
 * write or date a file throw.
 */
#include "support/import_fixtures.h"

#include <algorithm>
#include <span>

#include "base/hash.h"
#include "support/fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "support/imaging_fixtures.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::testing {

std::vector<std::uint8_t> exif_block(const CameraExif& exif) {
  TiffWriter w(true);
  if (exif.make) w.ascii(0, 271, *exif.make);
  if (exif.model) w.ascii(0, 272, *exif.model);
  if (exif.orientation) w.shorts(0, 274, {static_cast<std::uint16_t>(*exif.orientation)});
  if (exif.date_time_original) {
    // Tag 36867, the original capture time, belongs in the Exif sub-directory, which readers reach
    // through tag 34665 of the main one. Without that link the date would be stored but not found.
    const int sub = w.add_dir();
    w.ascii(sub, 36867, *exif.date_time_original);
    w.link(0, 34665, sub);
  }
  return w.build();
}

std::vector<std::uint8_t> camera_jpeg(const CameraExif& exif, std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                                      int quality) {
  return jpeg_with_exif(exif, gradient_rgb(w, h, seed), w, h, quality);
}

std::vector<std::uint8_t> jpeg_with_exif(const CameraExif& exif, const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                         std::uint32_t h, int quality) {
  Bytes plain = write_jpeg(rgb, w, h, quality);
  std::vector<std::uint8_t> out(plain.begin(), plain.end());
  if (!exif.make && !exif.model && !exif.date_time_original && !exif.orientation) return out;
  const auto tiff = exif_block(exif);
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  // The length counts its own two bytes but not the FF E1 marker, high byte first: a 26-byte TIFF
  // block makes app1 36 bytes, so len is 34, stored as 00 22.
  const size_t len = app1.size() - 2;
  app1[2] = static_cast<std::uint8_t>(len >> 8);
  app1[3] = static_cast<std::uint8_t>(len & 0xFF);
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

std::vector<std::uint8_t> exif_only_raw(const CameraExif& exif, const std::string& filler) {
  // TIFF offsets count from the start of the block, so bytes added at the end leave the EXIF
  // readable.
  auto tiff = exif_block(exif);
  tiff.insert(tiff.end(), filler.begin(), filler.end());
  return tiff;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  // Access time and modification time are both set, to the whole second.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set time of " + path.string());
}

std::string file_b3(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  return base::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).string());
  // Directory iteration has no fixed order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brisolt::testing
