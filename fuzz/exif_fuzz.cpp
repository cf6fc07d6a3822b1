// The TIFF reader and EXIF reading: every view the TIFF reader hands out lies inside the buffer,
// a directory never yields more than the entry limit, and the capture metadata read from any bytes
// holds only values in their documented ranges (valid UTF-8 text, a real date, orientation 1..8).
#include <cmath>
#include <span>
#include <string>

#include "base/text.h"
#include "check.h"
#include "metadata/exif.h"
#include "metadata/tiff.h"

namespace tiff = brisolt::metadata::tiff;
namespace exif = brisolt::metadata::exif;

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_ifd(const tiff::Tiff& t, const tiff::Ifd& dir) {
  FUZZ_CHECK(dir.size() <= tiff::kMaxEntries);
  for (std::uint32_t i = 0; i < dir.size(); ++i) {
    const tiff::Entry e = dir.entry(i);
    if (const auto d = dir.data(e)) {
      FUZZ_CHECK(inside(*d, t.bytes()));
      FUZZ_CHECK(d->size() == std::uint64_t{e.count} * tiff::type_size(e.type));
    }
    if (const auto raw = dir.raw(e.tag)) FUZZ_CHECK(inside(*raw, t.bytes()));
    if (const auto strings = dir.ascii_strings(e.tag))
      for (const auto& s : *strings) FUZZ_CHECK(inside(s, t.bytes()));
    if (const auto s = exif::ascii(dir, e.tag)) {
      FUZZ_CHECK(!s->empty());
      FUZZ_CHECK(brisolt::base::valid_utf8(*s));
    }
  }
}

void check_text(const std::optional<std::string>& s) {
  if (s) FUZZ_CHECK(brisolt::base::valid_utf8(*s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto t = tiff::Tiff::parse(bytes)) {
    // The first directory and a chain of a few after it, strict and forgiving.
    std::uint64_t offset = t->first_ifd_offset();
    for (int hop = 0; hop < 4; ++hop) {
      const auto strict = t->ifd(offset);
      const auto lenient = t->ifd_lenient(offset);
      if (strict) {
        FUZZ_CHECK(lenient.has_value());
        // Strict wants 8 bytes of each entry, the forgiving form whole 12-byte entries.
        FUZZ_CHECK(lenient->size() <= strict->size());
        check_ifd(*t, *strict);
      }
      if (!lenient) break;
      check_ifd(*t, *lenient);
      const auto next = t->reader().u32(lenient->offset() + 2 + std::uint64_t{lenient->size()} * 12);
      if (!next || *next == 0) break;
      offset = *next;
    }
  }

  if (const auto block = exif::find_container_block(bytes)) {
    FUZZ_CHECK(inside(block->tiff, block->owned.empty() ? bytes : std::span<const std::uint8_t>(block->owned)));
  }

  const auto meta = exif::read_exif(bytes);
  if (meta) {
    if (meta->orientation) FUZZ_CHECK(*meta->orientation >= 1 && *meta->orientation <= 8);
    if (const auto& c = meta->capture_time) {
      FUZZ_CHECK(
          brisolt::model::CaptureTime::make(c->year, c->month, c->day, c->hour, c->minute, c->second, c->nanos) == c);
    }
    check_text(meta->camera_make);
    check_text(meta->camera_model);
    check_text(meta->lens);
    check_text(meta->exposure);
    if (meta->aperture) FUZZ_CHECK(std::isfinite(*meta->aperture));
    if (meta->focal_length) FUZZ_CHECK(std::isfinite(*meta->focal_length));
    if (meta->gps) FUZZ_CHECK(std::fabs(meta->gps->latitude) <= 90 && std::fabs(meta->gps->longitude) <= 180);
    if (meta->camera_make) FUZZ_CHECK(!meta->camera_make->empty());
    if (meta->exposure) FUZZ_CHECK(!meta->exposure->empty());
  }
  FUZZ_CHECK(meta == exif::read_exif(bytes));

  if (const auto when = exif::parse_datetime(bytes)) {
    FUZZ_CHECK(brisolt::model::CaptureTime::make(when->year, when->month, when->day, when->hour, when->minute,
                                                 when->second, when->nanos) == when);
    FUZZ_CHECK(when->second < 60);
  }
  return 0;
}
