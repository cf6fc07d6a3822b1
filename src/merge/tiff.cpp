/*
 * Writes a float RGB image as an uncompressed 16-bit little-endian TIFF. encode streams the
 * header, the values too long for a directory entry, the pixel strips and last the directory,
 * collecting entries with the offsets Out reports; it then goes back to put the directory's offset
 * into the header. write_tiff16 does this on a stream the caller hands over, while save_tiff16
 * writes a temporary file and renames it over the target. Failures travel back as text, and the
 * first one ends the writing.
 */
#include "merge/tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "base/atomic_file.h"

namespace brisolt::merge {

namespace {

enum Type : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

// One directory entry. It is stored field by field as 12 bytes, so the padding and byte order of
// this struct do not reach the file.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::array<std::uint8_t, 4> value;  // the value itself, or the offset of it
};

// Shifting fixes the low byte first on any host: 258 becomes 2, 1. This has to match the II mark
// in the header.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The value takes the first two of the four bytes, and the other two stay zero.
Entry short_entry(std::uint16_t tag, std::uint16_t v) {
  Entry e{tag, kShort, 1, {}};
  put16(e.value.data(), v);
  return e;
}
Entry long_entry(std::uint16_t tag, std::uint32_t v) {
  Entry e{tag, kLong, 1, {}};
  put32(e.value.data(), v);
  return e;
}
Entry at_offset(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t offset) {
  Entry e{tag, type, count, {}};
  put32(e.value.data(), offset);
  return e;
}

std::uint16_t to_u16(float v) {
  // A NaN would pass through clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  const float scaled = std::clamp(v, 0.0f, 1.0f) * 65535.0f;
  // Adding 0.5 before the cast rounds to nearest: 0.5 gives 32768. For 1.0 the sum is 65535.5,
  // which min brings back to 65535.
  return static_cast<std::uint16_t>(std::min(scaled + 0.5f, 65535.0f));
}

// Reads errno, so it must be called right after the failing step, before another call can change
// it.
std::string errno_text(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// A file being written, tracking its length; every write is checked.
class Out {
 public:
  // The stream is borrowed and never closed here. Positions count from 0, so it must stand at the
  // start of the file for them to be valid offsets.
  explicit Out(std::FILE* f) : f_(f) {}

  [[nodiscard]] std::expected<void, std::string> write(const void* data, std::size_t n) {
    // The error flag catches failures that an unbuffered stream reports only there.
    if (n != 0 && (std::fwrite(data, 1, n, f_) != n || std::ferror(f_))) {
      return std::unexpected(errno_text("write"));
    }
    pos_ += n;
    return {};
  }
  // Pads to an even offset, as TIFF wants for values and the directory.
  [[nodiscard]] std::expected<void, std::string> align() {
    if (pos_ % 2 == 0) return {};
    const std::uint8_t zero = 0;
    return write(&zero, 1);
  }
  std::uint64_t pos() const { return pos_; }

 private:
  std::FILE* f_;
  std::uint64_t pos_ = 0;
};

std::expected<void, std::string> check_text(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return {};
  // A zero byte would end the value early, as TIFF text is NUL-terminated. Empty text passes.
  for (unsigned char ch : *text) {
    if (ch == 0 || ch >= 0x80) {
      return std::unexpected(fmt::format("{} is not plain 7-bit ASCII text", name));
    }
  }
  return {};
}

// Writes the whole file through `f` and flushes it; does not close it.
std::expected<void, std::string> encode(const RgbF32& image, std::FILE* f, const Provenance& prov) {
  // The checks on size and text come before the first write, so a rejected image leaves the stream
  // untouched.
  const std::uint32_t width = image.width, height = image.height;
  if (width == 0 || height == 0) return std::unexpected(std::string("the image has no pixels"));
  if (image.samples.size() != std::size_t{width} * height * 3) {
    return std::unexpected(std::string("the image's samples do not match its size"));
  }
  for (auto [name, text] : {std::pair{"Make", &prov.make}, std::pair{"Model", &prov.model},
                            std::pair{"DateTime", &prov.date_time}, std::pair{"ImageDescription", &prov.description}}) {
    if (auto ok = check_text(name, *text); !ok) return ok;
  }
  const std::uint64_t row_bytes = std::uint64_t{width} * 6;
  const std::uint32_t rows_per_strip = tiff_rows_per_strip(width);
  // Rounds up for a shorter last strip. A 6000 x 4000 image has 28 rows per strip, which makes 142
  // full strips and one of 24 rows, 143 in all.
  const std::uint32_t strips = height / rows_per_strip + (height % rows_per_strip != 0 ? 1 : 0);
  // Each text is counted with its NUL and a possible padding byte. In the sum below, each strip
  // adds 8 bytes for its offset and its byte count, and 4096 leaves room for the header, the
  // directory and the other small values.
  std::uint64_t texts = 0;
  for (const auto* t : {&prov.make, &prov.model, &prov.date_time, &prov.description})
    texts += *t ? (*t)->size() + 2 : 0;
  // Everything but the strips is small; the sum must still fit classic TIFF's 32-bit offsets.
  if (row_bytes * height + texts + std::uint64_t{strips} * 8 + 4096 > 0xFFFFFFFFull) {
    return std::unexpected(std::string("the image is too large for a classic TIFF file"));
  }

  Out out(f);
  std::vector<Entry> entries;
  // The last four bytes are the directory's offset, which is not known yet; they are filled in at
  // the end.
  std::array<std::uint8_t, 8> header{'I', 'I', 42, 0, 0, 0, 0, 0};
  if (auto ok = out.write(header.data(), header.size()); !ok) return ok;

  // Entries may be added in whatever order suits the writing, since they are sorted by tag before
  // the directory goes out.
  entries.push_back(long_entry(256, width));
  entries.push_back(long_entry(257, height));
  entries.push_back(short_entry(259, 1));
  entries.push_back(short_entry(317, 1));
  entries.push_back(short_entry(262, 2));
  entries.push_back(long_entry(278, rows_per_strip));
  entries.push_back(short_entry(277, 3));
  // A rational is two 32-bit numbers and does not fit in an entry. The two resolutions of 1/1 land
  // at offsets 8 and 16, already even, so no align is needed. With unit 1, meaning none, they only
  // say that pixels are square.
  for (std::uint16_t tag : {std::uint16_t{282}, std::uint16_t{283}}) {
    std::array<std::uint8_t, 8> one{};
    put32(one.data(), 1);
    put32(one.data() + 4, 1);
    const auto at = static_cast<std::uint32_t>(out.pos());
    if (auto ok = out.write(one.data(), one.size()); !ok) return ok;
    entries.push_back(at_offset(tag, kRational, 1, at));
  }
  entries.push_back(short_entry(296, 1));

  auto text_entry = [&](std::uint16_t tag, std::string_view text) -> std::expected<void, std::string> {
    const auto count = static_cast<std::uint32_t>(text.size() + 1);
    // TIFF keeps values of up to four bytes in the entry itself. The count includes the NUL, so
    // three characters fit, and the zeroed array supplies the terminator.
    if (count <= 4) {
      Entry e{tag, kAscii, count, {}};
      for (std::size_t i = 0; i < text.size() && i < e.value.size(); ++i)
        e.value[i] = static_cast<std::uint8_t>(text[i]);
      entries.push_back(e);
      return {};
    }
    // Aligning must come before the position is taken, or the entry would point at the padding
    // byte.
    if (auto ok = out.align(); !ok) return ok;
    const auto at = static_cast<std::uint32_t>(out.pos());
    if (auto ok = out.write(text.data(), text.size()); !ok) return ok;
    const char nul = 0;
    if (auto ok = out.write(&nul, 1); !ok) return ok;
    entries.push_back(at_offset(tag, kAscii, count, at));
    return {};
  };
  if (prov.make) {
    if (auto ok = text_entry(271, *prov.make); !ok) return ok;
  }
  if (prov.model) {
    if (auto ok = text_entry(272, *prov.model); !ok) return ok;
  }
  if (prov.date_time) {
    if (auto ok = text_entry(306, *prov.date_time); !ok) return ok;
  }
  if (prov.description) {
    if (auto ok = text_entry(270, *prov.description); !ok) return ok;
  }
  if (auto ok = text_entry(305, "Brisolt"); !ok) return ok;

  // The strips, converted in batches so that the 16-bit copy stays small.
  std::vector<std::uint32_t> offsets, counts;
  offsets.reserve(strips);
  counts.reserve(strips);
  if (auto ok = out.align(); !ok) return ok;
  // A batch is 16 whole strips, so no strip crosses a batch. At width 6000 that is 448 rows, or
  // about 16 MB of converted samples.
  const std::uint32_t batch_rows = rows_per_strip * std::max<std::uint32_t>(1, 16);
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t y0 = 0; y0 < height; y0 += batch_rows) {
    const std::uint32_t rows = std::min(batch_rows, height - y0);
    const std::size_t n = std::size_t{rows} * width * 3;
    buffer.resize(n * 2);
    const float* src = image.samples.data() + std::size_t{y0} * width * 3;
    // Sample i fills only bytes 2i and 2i + 1, so the tasks never write the same byte. The loop
    // finishes before the strips are written.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) put16(buffer.data() + 2 * i, to_u16(src[i]));
    });
    for (std::uint32_t s = 0; s < rows; s += rows_per_strip) {
      // Only the last strip of the image can be shorter, since every batch but the last has full
      // strips.
      const std::uint32_t strip_rows = std::min(rows_per_strip, rows - s);
      const std::uint64_t bytes = strip_rows * row_bytes;
      // The narrowing casts hold because the size check above keeps the whole file within 32 bits.
      offsets.push_back(static_cast<std::uint32_t>(out.pos()));
      counts.push_back(static_cast<std::uint32_t>(bytes));
      if (auto ok = out.write(buffer.data() + s * row_bytes, bytes); !ok) return ok;
    }
  }

  // Stores one value per channel. Three shorts take 6 bytes, too many for the entry. Used for 16
  // bits per sample and for sample format 1, unsigned integer.
  auto shorts3 = [&](std::uint16_t tag, std::uint16_t v) -> std::expected<void, std::string> {
    if (auto ok = out.align(); !ok) return ok;
    std::array<std::uint8_t, 6> b{};
    for (int i = 0; i < 3; ++i) put16(b.data() + 2 * i, v);
    const auto at = static_cast<std::uint32_t>(out.pos());
    if (auto ok = out.write(b.data(), b.size()); !ok) return ok;
    entries.push_back(at_offset(tag, kShort, 3, at));
    return {};
  };
  if (auto ok = shorts3(258, 16); !ok) return ok;
  if (auto ok = shorts3(339, 1); !ok) return ok;
  auto longs = [&](std::uint16_t tag, const std::vector<std::uint32_t>& values) -> std::expected<void, std::string> {
    // A single strip's number fits in the entry, so it has to be stored there and not behind an
    // offset.
    if (values.size() == 1) {
      entries.push_back(long_entry(tag, values[0]));
      return {};
    }
    if (auto ok = out.align(); !ok) return ok;
    std::vector<std::uint8_t> b(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) put32(b.data() + 4 * i, values[i]);
    const auto at = static_cast<std::uint32_t>(out.pos());
    if (auto ok = out.write(b.data(), b.size()); !ok) return ok;
    entries.push_back(at_offset(tag, kLong, static_cast<std::uint32_t>(values.size()), at));
    return {};
  };
  // Offsets and counts are complete only after the strip loop, so these arrays follow the pixels.
  if (auto ok = longs(273, offsets); !ok) return ok;
  if (auto ok = longs(279, counts); !ok) return ok;

  // TIFF wants the directory in ascending tag order. No tag occurs twice, so the sort need not be
  // stable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  if (auto ok = out.align(); !ok) return ok;
  const auto ifd = static_cast<std::uint32_t>(out.pos());
  // Two bytes for the number of entries, 12 for each entry and 4 for the offset of a next
  // directory, left zero because there is none. With all four texts present there are 19 entries
  // and 234 bytes.
  std::vector<std::uint8_t> dir(2 + entries.size() * 12 + 4);
  put16(dir.data(), static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = dir.data() + 2 + 12 * i;
    put16(p, entries[i].tag);
    put16(p + 2, entries[i].type);
    put32(p + 4, entries[i].count);
    std::copy(entries[i].value.begin(), entries[i].value.end(), p + 8);
  }
  if (auto ok = out.write(dir.data(), dir.size()); !ok) return ok;

  std::array<std::uint8_t, 4> at{};
  put32(at.data(), ifd);
  // The stream must be seekable. This write overwrites header bytes, so it bypasses Out, whose
  // position counts only appended data.
  if (std::fseek(f, 4, SEEK_SET) != 0) return std::unexpected(errno_text("seek"));
  if (std::fwrite(at.data(), 1, at.size(), f) != at.size()) return std::unexpected(errno_text("write"));
  // Buffered data may fail only when it is flushed. save_tiff16 also relies on this flush, since
  // fsync does not see what is still in the stream's buffer.
  if (std::fflush(f) != 0 || std::ferror(f)) return std::unexpected(errno_text("write"));
  return {};
}

}  // namespace

std::uint32_t tiff_rows_per_strip(std::uint32_t width) {
  const std::uint64_t row = std::uint64_t{width} * 6;
  if (row == 0) return 1;
  // Rounds up, so a full strip holds at least 1,000,000 bytes: at width 6000 a row is 36,000 bytes
  // and 28 rows make 1,008,000. A row longer than that is a strip by itself.
  return static_cast<std::uint32_t>((1'000'000 + row - 1) / row);
}

std::expected<void, std::string> write_tiff16(const RgbF32& image, UniqueFile file, const Provenance& provenance) {
  if (!file) return std::unexpected(std::string("no file to write to"));
  // The stream is closed whether or not encoding worked, and an encoding error takes precedence
  // over a close error. What was written before a failure stays in the file.
  auto written = encode(image, file.get(), provenance);
  const int closed = std::fclose(file.release());
  if (!written) return written;
  if (closed != 0) return std::unexpected(errno_text("close"));
  return {};
}

std::expected<void, std::string> save_tiff16(const std::filesystem::path& path, const RgbF32& image,
                                             const Provenance& provenance) {
  static std::atomic<std::uint64_t> counter{0};
  // The temporary file lives beside the target because rename cannot cross file systems. A bare
  // file name has no parent path, so the current directory is used.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.{}-{}-{:x}.tmp", path.filename().string(), ::getpid(), counter++, rd());
    // O_EXCL refuses an existing name, so another writer's file is never opened. Only that case is
    // retried, with a new counter and random part, up to 16 times.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", temp.string(), std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // The text is built first because close may change errno.
    const std::string err = errno_text("open");
    ::close(fd);
    std::filesystem::remove(temp);
    return std::unexpected(err);
  }
  UniqueFile file(f);
  // Closes the stream if it is still owned, then removes the temporary file. An error from the
  // removal is dropped so that the caller gets the original message.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    file.reset();
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::move(message));
  };
  if (auto ok = encode(image, file.get(), provenance); !ok) return fail(ok.error());
  // The data must be on disk before the rename; otherwise a crash could leave the target name on
  // an incomplete file.
  if (::fsync(::fileno(file.get())) != 0) return fail(errno_text("fsync"));
  if (std::fclose(file.release()) != 0) return fail(errno_text("close"));
  // Replaces an existing target in one step, so readers see either the old file or the whole new
  // one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_text("rename"));
  // Makes the rename itself durable. If this fails the new file is already in place and the
  // temporary name is gone, so there is nothing for fail to clean up.
  if (auto ok = base::fsync_dir(dir); !ok) return std::unexpected(ok.error().message);
  return {};
}

}  // namespace brisolt::merge
