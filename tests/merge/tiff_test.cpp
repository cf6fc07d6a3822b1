/*
 * Checks the 16-bit RGB TIFF writer from both ends: small little-endian readers pick the file
 * apart byte by byte, and libtiff opens one as an independent reader. gradient supplies the
 * picture, write_tiff16 takes over an open file, and directory turns the stored tag table into
 * entries whose offsets lead to the strips and texts. The remaining tests cover refusal and
 * failure: texts that aren't ASCII, a stream that breaks at a chosen write, a full device, and
 * save_tiff16, which must leave a complete file or an unchanged folder.
 */
#include "merge/tiff.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace brisolt::merge {
namespace {

using brisolt::testing::TempDir;

RgbF32 gradient(std::uint32_t w, std::uint32_t h) {
  RgbF32 img{w, h, base::UninitVector<float>(std::size_t{w} * h * 3)};
  // Samples run 0, 0.037, 0.074 and so on up to 1, and start over after 1000. Neighbours differ,
  // so swapped channels are noticed.
  for (std::size_t i = 0; i < img.samples.size(); ++i) img.samples[i] = static_cast<float>((i * 37) % 1000) / 999.0f;
  return img;
}

UniqueFile open_new(const std::filesystem::path& p) { return UniqueFile(std::fopen(p.c_str(), "wb")); }

std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  // The top byte is widened before the shift: as a plain int, a byte of 0x80 or more would be
  // moved into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A value of up to four bytes sits in the entry itself; for a longer one, value is its offset in
// the file. A single 16-bit number occupies the low half, so it can be compared directly.
struct DirEntry {
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

// The directory as stored: tag -> (type, count, value or offset), in file order.
std::vector<std::pair<std::uint16_t, DirEntry>> directory(const std::vector<unsigned char>& b) {
  // Bytes 4 to 7 of the header point to the directory, which begins with a two-byte entry count.
  const std::uint32_t ifd = le32(b, 4);
  const std::uint16_t n = le16(b, ifd);
  std::vector<std::pair<std::uint16_t, DirEntry>> out;
  for (std::uint16_t i = 0; i < n; ++i) {
    // Entries are 12 bytes each: tag, type, count and value at 0, 2, 4 and 8. For a directory at
    // 8, entry 1 starts at 8 + 2 + 12 = 22.
    const std::size_t e = ifd + 2 + 12u * i;
    out.push_back({le16(b, e), {le16(b, e + 2), le32(b, e + 4), le32(b, e + 8)}});
  }
  // The four bytes after the last entry would point to a second image; zero ends the chain.
  EXPECT_EQ(le32(b, ifd + 2 + 12u * n), 0u) << "next directory offset";
  return out;
}

std::string ascii_at(const std::vector<unsigned char>& b, const DirEntry& e) {
  // The count includes the NUL. "abc" has count 4 and is unpacked from the value, low byte first,
  // stopping before the NUL; "SONY" has count 5 and is read through its offset.
  if (e.count <= 4) {
    std::string s;
    for (std::uint32_t i = 0; i + 1 < e.count; ++i) s.push_back(static_cast<char>((e.value >> (8 * i)) & 0xff));
    return s;
  }
  EXPECT_EQ(b[e.value + e.count - 1], 0) << "NUL terminator";
  return std::string(reinterpret_cast<const char*>(b.data() + e.value), e.count - 1);
}

TEST(Tiff, RowsPerStrip) {
  struct Case {
    std::uint32_t width, rows;
  };
  // Rows are 1,000,000 bytes divided by 6 bytes per pixel and row, rounded up, so at least one.
  // 166666 columns make 999,996 bytes, just short, and need two rows; 166667 columns make
  // 1,000,002 and need one.
  for (const Case& c : {Case{6000, 28}, Case{166666, 2}, Case{166667, 1}, Case{1, 166667}, Case{1000000, 1}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(tiff_rows_per_strip(c.width), c.rows);
  }
}

TEST(Tiff, DirectoryHasExactlyTheBaselineTags) {
  TempDir dir("merge-tiff");
  const RgbF32 img = gradient(6000, 60);  // 28 rows per strip: strips of 28, 28 and 4 rows
  Provenance prov;
  prov.make = "SONY";
  prov.model = "DSC-RX100M6";
  prov.date_time = "2019:02:09 00:31:50";
  prov.description = "HDR merge of 3 photos";
  ASSERT_TRUE(write_tiff16(img, open_new(dir / "a.tif"), prov).has_value());
  const std::vector<unsigned char> b = brisolt::testing::read_file(dir / "a.tif");
  ASSERT_GE(b.size(), 8u);
  // "II" marks little-endian order and 42 is the fixed TIFF number; the byte readers here depend
  // on that order.
  EXPECT_EQ(b[0], 'I');
  EXPECT_EQ(b[1], 'I');
  EXPECT_EQ(le16(b, 2), 42);

  const auto entries = directory(b);
  std::vector<std::uint16_t> tags;
  for (const auto& [tag, e] : entries) tags.push_back(tag);
  // TIFF wants the tags in ascending order, so comparing the list as stored checks both the
  // selection and the order.
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{256, 257, 258, 259, 262, 270, 271, 272, 273, 277, 278, 279, 282, 283, 296,
                                              305, 306, 317, 339}));
  std::map<std::uint16_t, DirEntry> by_tag(entries.begin(), entries.end());
  struct Want {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::int64_t value;  // -1: an offset, checked separately
  };
  // Types are 2 for ASCII, 3 for SHORT, 4 for LONG and 5 for RATIONAL. Three SHORTs take six bytes
  // and one RATIONAL eight, so both are stored by offset. Text counts include the NUL: "SONY"
  // gives 5.
  const std::vector<Want> wants = {
      {256, 4, 1, 6000}, {257, 4, 1, 60},  {258, 3, 3, -1},  {259, 3, 1, 1},  {262, 3, 1, 2},
      {270, 2, 22, -1},  {271, 2, 5, -1},  {272, 2, 12, -1}, {273, 4, 3, -1}, {277, 3, 1, 3},
      {278, 4, 1, 28},   {279, 4, 3, -1},  {282, 5, 1, -1},  {283, 5, 1, -1}, {296, 3, 1, 1},
      {305, 2, 8, -1},   {306, 2, 20, -1}, {317, 3, 1, 1},   {339, 3, 3, -1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.tag);
    const DirEntry& e = by_tag.at(w.tag);
    EXPECT_EQ(e.type, w.type);
    EXPECT_EQ(e.count, w.count);
    if (w.value >= 0) {
      EXPECT_EQ(e.value, static_cast<std::uint32_t>(w.value));
    } else {
      EXPECT_EQ(e.value % 2, 0u) << "values start on a word boundary";
    }
  }
  // One number per channel, side by side: 16 bits each, and sample format 1, unsigned integer.
  for (std::uint16_t t : {258, 339}) {
    const std::uint32_t at = by_tag.at(t).value;
    const std::uint16_t v = t == 258 ? 16 : 1;
    EXPECT_EQ(le16(b, at), v);
    EXPECT_EQ(le16(b, at + 2), v);
    EXPECT_EQ(le16(b, at + 4), v);
  }
  // A RATIONAL is two LONGs, numerator then denominator, so the resolution is stored as 1/1.
  for (std::uint16_t t : {282, 283}) {
    EXPECT_EQ(le32(b, by_tag.at(t).value), 1u);
    EXPECT_EQ(le32(b, by_tag.at(t).value + 4), 1u);
  }
  EXPECT_EQ(ascii_at(b, by_tag.at(271)), "SONY");
  EXPECT_EQ(ascii_at(b, by_tag.at(272)), "DSC-RX100M6");
  EXPECT_EQ(ascii_at(b, by_tag.at(306)), "2019:02:09 00:31:50");
  EXPECT_EQ(ascii_at(b, by_tag.at(270)), "HDR merge of 3 photos");
  EXPECT_EQ(ascii_at(b, by_tag.at(305)), "Brisolt");
  // Both tags point to arrays of three LONGs, one for each strip.
  const std::uint32_t offsets = by_tag.at(273).value, counts = by_tag.at(279).value;
  const std::uint32_t rows[3] = {28, 28, 4};
  for (int s = 0; s < 3; ++s) {
    // 28 rows of 36,000 bytes make 1,008,000, and the last 4 rows 144,000.
    EXPECT_EQ(le32(b, counts + 4 * s), rows[s] * 6000u * 6u);
    // Strip s holds rows from s * 28 on, samples as 16-bit little-endian.
    const std::uint32_t at = le32(b, offsets + 4 * s);
    const std::size_t first = std::size_t{28} * s * 6000 * 3;
    // These are sample positions within a strip. 12345 still fits in the last one, which holds 4 *
    // 18,000 = 72,000 samples.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{12345}}) {
      const auto want = static_cast<std::uint16_t>(std::floor(img.samples[first + i] * 65535.0f + 0.5f));
      EXPECT_EQ(le16(b, at + 2 * i), want);
    }
  }
}

TEST(Tiff, LibtiffReadsItBack) {
  TempDir dir("merge-tiff");
  const RgbF32 img = gradient(37, 23);
  ASSERT_TRUE(write_tiff16(img, open_new(dir / "b.tif"), {}).has_value());
  // The handler is global to the process, so libtiff warnings stay off for later tests in the same
  // run as well.
  TIFFSetWarningHandler(nullptr);
  // "c": no strip chopping, so libtiff reports the strips as stored.
  TIFF* t = TIFFOpen((dir / "b.tif").c_str(), "rc");
  ASSERT_NE(t, nullptr);
  // TIFFGetField takes untyped variadic pointers, so the variables must have the size libtiff
  // writes: 32 bits for the dimensions and rows per strip, 16 for the others.
  std::uint32_t w = 0, h = 0, rps = 0;
  std::uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, planar = 0, format = 0;
  char* software = nullptr;
  char* make = nullptr;
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_COMPRESSION, &compression), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format), 1);
  // The writer stores no planar tag, so this variant is used, which supplies the standard default
  // for a tag the file lacks.
  EXPECT_EQ(TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SOFTWARE, &software), 1);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_MAKE, &make), 0) << "absent texts leave their tags out";
  EXPECT_EQ(w, 37u);
  EXPECT_EQ(h, 23u);
  EXPECT_EQ(rps, 4505u);  // ceil(1,000,000 / 222) rows, more than the image has
  EXPECT_EQ(bps, 16);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(compression, COMPRESSION_NONE);
  EXPECT_EQ(format, SAMPLEFORMAT_UINT);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  EXPECT_STREQ(software, "Brisolt");
  // 4505 rows per strip cover all 23 rows, so one strip holds the image.
  EXPECT_EQ(TIFFNumberOfStrips(t), 1u);
  std::vector<std::uint16_t> data(std::size_t{37} * 23 * 3);
  ASSERT_EQ(TIFFReadEncodedStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size() * 2)),
            static_cast<tmsize_t>(data.size() * 2));
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i], static_cast<std::uint16_t>(std::floor(img.samples[i] * 65535.0f + 0.5f))) << i;
  }
  TIFFClose(t);
}

TEST(Tiff, SampleConversion) {
  struct Case {
    std::string name;
    float v;
    std::uint16_t stored;
  };
  // The stored number is floor(v * 65535 + 0.5) after limiting to 0..1: 0.5 gives 32767.5 and
  // rounds up to 32768, while 0.49 of a step falls back to 0. NaN has to end up as 0 too.
  const std::vector<Case> cases = {
      {"above one", 1.5f, 65535},
      {"below zero", -0.2f, 0},
      {"half rounds up", 0.5f, 32768},
      {"one", 1.0f, 65535},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
      {"infinity", std::numeric_limits<float>::infinity(), 65535},
      {"one step", 1.0f / 65535.0f, 1},
      {"just under half a step", 0.49f / 65535.0f, 0},
  };
  TempDir dir("merge-tiff");
  // One row with one pixel per case and the same value in all three channels.
  RgbF32 img{static_cast<std::uint32_t>(cases.size()), 1, {}};
  for (const Case& c : cases) img.samples.insert(img.samples.end(), {c.v, c.v, c.v});
  ASSERT_TRUE(write_tiff16(img, open_new(dir / "c.tif"), {}).has_value());
  const auto b = brisolt::testing::read_file(dir / "c.tif");
  const auto entries = directory(b);
  std::uint32_t strip = 0;
  for (const auto& [tag, e] : entries) {
    // With a single strip the count is 1, so the entry holds the strip offset itself and not the
    // offset of an array.
    if (tag == 273) strip = e.value;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Case i starts 6 * i bytes into the strip; "half rounds up", the third, is at byte 12.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(le16(b, strip + 2 * (3 * i + c)), cases[i].stored);
  }
}

TEST(Tiff, TextsMustBePlainAscii) {
  struct Case {
    std::string name;
    Provenance prov;
    std::string error;  // empty: written
  };
  std::vector<Case> cases(5);
  cases[0] = {"ascii", {}, ""};
  cases[0].prov.description = "ok";
  cases[1] = {"accent in the description", {}, "ImageDescription is not plain 7-bit ASCII text"};
  // The accented letter is two UTF-8 bytes, both above 0x7f.
  cases[1].prov.description = "caf\xc3\xa9";
  cases[2] = {"high byte in the make", {}, "Make is not plain 7-bit ASCII text"};
  cases[2].prov.make = "\x80";
  cases[3] = {"NUL inside the model", {}, "Model is not plain 7-bit ASCII text"};
  // The length is given because building the string from the literal alone would stop at the NUL
  // and leave just "a".
  cases[3].prov.model = std::string("a\0b", 3);
  cases[4] = {"short texts sit in the entry", {}, ""};
  cases[4].prov.make = "abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("merge-tiff");
    const auto r = write_tiff16(gradient(4, 4), open_new(dir / "d.tif"), c.prov);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A three-character text is stored inside its entry.
  TempDir dir("merge-tiff");
  Provenance p;
  p.make = "abc";
  ASSERT_TRUE(write_tiff16(gradient(4, 4), open_new(dir / "e.tif"), p).has_value());
  const auto b = brisolt::testing::read_file(dir / "e.tif");
  for (const auto& [tag, e] : directory(b)) {
    if (tag == 271) {
      // Three characters and the NUL fill the four bytes of the value field, the longest text that
      // fits there.
      EXPECT_EQ(e.count, 4u);
      EXPECT_EQ(ascii_at(b, e), "abc");
    }
  }
}

// A FILE whose Nth write fails with EIO, for the failure paths of the encoder.
struct Faulty {
  // Counted from 1, as calls goes up before the comparison.
  int fail_at;
  int calls = 0;
  std::vector<char> data;
  long pos = 0;
};

ssize_t faulty_write(void* cookie, const char* buf, size_t n) {
  auto* f = static_cast<Faulty*>(cookie);
  // Just this one write fails and later ones work again, so the encoder has to hold on to the
  // error; it can't count on meeting it a second time.
  if (++f->calls == f->fail_at) {
    errno = EIO;
    return -1;
  }
  // The buffer grows only when a write passes its end. A write after seeking back replaces bytes
  // in place and keeps what follows.
  if (f->data.size() < static_cast<std::size_t>(f->pos) + n) f->data.resize(f->pos + n);
  std::memcpy(f->data.data() + f->pos, buf, n);
  f->pos += static_cast<long>(n);
  return static_cast<ssize_t>(n);
}

int faulty_seek(void* cookie, off64_t* offset, int whence) {
  // The stream library passes the requested offset through the pointer and expects the resulting
  // absolute position back in the same place.
  auto* f = static_cast<Faulty*>(cookie);
  if (whence == SEEK_SET) f->pos = *offset;
  if (whence == SEEK_CUR) f->pos += *offset;
  if (whence == SEEK_END) f->pos = static_cast<long>(f->data.size()) + *offset;
  *offset = f->pos;
  return 0;
}

TEST(Tiff, EveryFailingWriteEndsTheCallWithAnError) {
  TempDir dir("merge-tiff");
  const RgbF32 img = gradient(3000, 400);  // 56 rows per strip: several strips and batches
  Provenance prov;
  prov.make = "Maker";
  ASSERT_TRUE(write_tiff16(img, open_new(dir / "good.tif"), prov).has_value());
  const auto good = brisolt::testing::read_file(dir / "good.tif");
  bool succeeded = false;
  // Moves the failure one write further each round until it lies beyond the last write and the
  // call succeeds. The limit of 200 ends the loop if that doesn't happen.
  for (int n = 1; !succeeded && n < 200; ++n) {
    SCOPED_TRACE(n);
    // Declared before the stream that points to it and fresh for each round, so it outlives the
    // stream and the write count starts again at zero.
    Faulty f{};
    f.fail_at = n;
    std::FILE* file = fopencookie(&f, "w", cookie_io_functions_t{nullptr, faulty_write, faulty_seek, nullptr});
    ASSERT_NE(file, nullptr);
    // Without buffering the encoder's writes reach faulty_write directly. A buffer would join
    // small writes and delay the error to a later flush. The mode has to be set before the stream
    // is used.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const auto r = write_tiff16(img, UniqueFile(file), prov);
    if (r) {
      succeeded = true;
      EXPECT_EQ(std::vector<unsigned char>(f.data.begin(), f.data.end()), good);
    } else {
      EXPECT_NE(r.error().find("write"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(std::strerror(EIO)), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST(Tiff, FullDeviceFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full opens normally but refuses writes with ENOSPC. On a buffered stream such an error
  // may appear only at a flush or at closing, so those results count as well.
  const auto r = write_tiff16(gradient(600, 600), UniqueFile(std::fopen("/dev/full", "wb")), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(std::strerror(ENOSPC)), std::string::npos) << r.error();
}

TEST(SaveTiff, WholeOrNothing) {
  TempDir dir("merge-tiff");
  const auto ok = save_tiff16(dir / "m.tif", gradient(20, 10), {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "m.tif"));

  Provenance bad;
  // A byte above 0x7f makes the encoder refuse, which gives a failed save without needing a broken
  // disk.
  bad.description = "\xff";
  const auto refused = save_tiff16(dir / "n.tif", gradient(20, 10), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "n.tif"));
  // Nothing else is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // The list covers both saves so far, the good one and the refused one.
  EXPECT_EQ(names, std::vector<std::string>{"m.tif"});

  // An existing file is replaced only by a complete one.
  const auto before = brisolt::testing::read_file(dir / "m.tif");
  // The new image has another width, so even a partly written replacement would change the bytes
  // compared next.
  EXPECT_FALSE(save_tiff16(dir / "m.tif", gradient(30, 10), bad).has_value());
  EXPECT_EQ(brisolt::testing::read_file(dir / "m.tif"), before);

  const auto missing = save_tiff16(dir / "no-such-folder" / "x.tif", gradient(2, 2), {});
  ASSERT_FALSE(missing.has_value());
  // The message has to name the path, so that the user can see which folder is missing.
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();

  // An image without pixels is an error, and no file may appear for it.
  EXPECT_FALSE(save_tiff16(dir / "empty.tif", RgbF32{}, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.tif"));
}

}  // namespace
}  // namespace brisolt::merge
