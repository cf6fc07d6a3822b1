/*
 * Checks that the HEIF box reader finds the Exif item, first against libheif on real files and
 * then on small files assembled in memory. For the second part a Skeleton describes one variation
 * of the layout, small helpers write big-endian fields and boxes, and build lays the file out
 * twice so that the item location can point at the payload. The reader then runs on the complete
 * file and on each shorter prefix of it. The outcome keeps three cases apart: an item found, no
 * Exif item, and a file that cannot be read.
 */
#include "metadata/internal/heif_items.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include "support/fixtures.h"

namespace brisolt::metadata {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The Exif item of the primary image as libheif gives it, or none.
std::optional<Bytes> libheif_exif(const Bytes& file) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  // The context keeps reading from file instead of a copy, so file has to outlive ctx.
  if (heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* h = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &h).code != heif_error_Ok) return std::nullopt;
  // Declared after ctx, so the handle is released before the context it came from.
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(h, heif_image_handle_release);
  heif_item_id id = 0;
  // Room for one ID: with several Exif blocks, the first one listed is the reference.
  if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) < 1) return std::nullopt;
  Bytes item(heif_image_handle_get_metadata_size(h, id));
  if (heif_image_handle_get_metadata(h, id, item.data()).code != heif_error_Ok) return std::nullopt;
  return item;
}

// The box reader against libheif on every real HEIF/AVIF file (and the HEIC Live Photo still):
// the same item bytes, or both finding none.
TEST(HeifItems, AgreeWithLibheifOnRealFiles) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  int found = 0;
  for (const auto& e : fs::recursive_directory_iterator(real)) {
    const auto ext = e.path().extension().string();
    if (ext != ".heic" && ext != ".HEIC" && ext != ".avif") continue;
    SCOPED_TRACE(e.path().string());
    const Bytes file = brisolt::testing::read_file(e.path());
    const auto ours = internal::find_heif_exif(file);
    const auto theirs = libheif_exif(file);
    // Holds for both branches below: a file in which libheif finds nothing must still be readable
    // here and give NoExif.
    ASSERT_NE(ours.outcome, internal::HeifExif::Outcome::Unreadable);
    if (theirs) {
      ASSERT_EQ(ours.outcome, internal::HeifExif::Outcome::Found);
      EXPECT_EQ(Bytes(ours.data.begin(), ours.data.end()), *theirs);
      ++found;
    } else {
      EXPECT_EQ(ours.outcome, internal::HeifExif::Outcome::NoExif);
    }
  }
  // Keeps the test from passing when the directory holds few or no files with Exif.
  EXPECT_GE(found, 6);
}

// A hand-made HEIF skeleton: ftyp, then meta with pitm, iinf, iref, iloc pointing at bytes.
struct Skeleton {
  // Version 0 leaves out the construction field; version 2 widens the item count and item ID from
  // 2 to 4 bytes.
  std::uint32_t iloc_version = 1;
  // 0 makes extent offsets count from the start of the file, 1 from the start of the idat body,
  // and 1 also adds the idat box.
  std::uint32_t construction = 0;
  bool second_extent = false;
  // When false, the cdsc reference names item 7, which iinf does not list.
  bool link_to_primary = true;
  // Zero means the true payload size. Has no effect together with second_extent.
  std::uint32_t extent_length_override = 0;
  bool no_exif = false;
};

// Appends the low n bytes of v, highest first: be(out, 0x1234, 2) adds 0x12, 0x34.
void be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes box(std::string_view type, const Bytes& body) {
  Bytes out;
  // The size field counts its own 8-byte header, so a 20-byte body gives 28.
  be(out, body.size() + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Puts the version byte and three zero flag bytes in front, as a full box needs before its fields.
Bytes full(std::uint8_t version, Bytes body) {
  Bytes out{version, 0, 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes build(const Skeleton& s, const Bytes& payload) {
  Bytes ftyp;
  // The explicit length of 16 keeps the zero bytes inside the literal, which would otherwise end
  // the string after the first brand.
  for (auto c : std::string_view("heic\0\0\0\0mif1heic", 16)) ftyp.push_back(static_cast<std::uint8_t>(c));
  Bytes infe_image = full(2, {0, 1, 0, 0, 'h', 'v', 'c', '1', 0});
  Bytes infe_exif = full(2, {0, 2, 0, 0, 'E', 'x', 'i', 'f', 0});
  if (s.no_exif) infe_exif = full(2, {0, 2, 0, 0, 'm', 'i', 'm', 'e', 0});
  Bytes iinf = full(0, {0, 2});
  for (const auto& b : {box("infe", infe_image), box("infe", infe_exif)}) iinf.insert(iinf.end(), b.begin(), b.end());
  Bytes cdsc;
  // From item 2, one reference, to item 1, the primary image that pitm names.
  be(cdsc, 2, 2), be(cdsc, 1, 2), be(cdsc, s.link_to_primary ? 1 : 7, 2);
  Bytes iref = full(0, box("cdsc", cdsc));
  Bytes idat = payload;
  // iloc with 4-byte offsets and lengths; offsets of construction 0 are fixed up below.
  auto make_iloc = [&](std::uint64_t data_at) {
    Bytes body;
    body.push_back(0x44);  // offset size 4, length size 4
    body.push_back(0x00);  // base offset size 0, index size 0
    const int id_size = s.iloc_version < 2 ? 2 : 4;
    be(body, 1, id_size);  // one item
    be(body, 2, id_size);  // item 2
    if (s.iloc_version >= 1) be(body, s.construction, 2);
    be(body, 0, 2);  // data reference
    const std::uint32_t half = static_cast<std::uint32_t>(payload.size() / 2);
    be(body, s.second_extent ? 2 : 1, 2);
    const std::uint64_t base = s.construction == 0 ? data_at : 0;
    if (s.second_extent) {
      be(body, base, 4), be(body, half, 4);
      // The second extent starts where the first ends and takes the remainder, so an odd payload
      // size loses no byte.
      be(body, base + half, 4), be(body, payload.size() - half, 4);
    } else {
      be(body, base, 4), be(body, s.extent_length_override ? s.extent_length_override : payload.size(), 4);
    }
    return box("iloc", full(static_cast<std::uint8_t>(s.iloc_version), body));
  };
  auto assemble = [&](std::uint64_t data_at) {
    Bytes meta_body = full(0, {});
    for (const auto& b : {box("pitm", full(0, {0, 1})), box("iinf", iinf), box("iref", iref), make_iloc(data_at)}) {
      meta_body.insert(meta_body.end(), b.begin(), b.end());
    }
    if (s.construction == 1) {
      const Bytes b = box("idat", idat);
      meta_body.insert(meta_body.end(), b.begin(), b.end());
    }
    Bytes file = box("ftyp", ftyp);
    const Bytes meta = box("meta", meta_body);
    file.insert(file.end(), meta.begin(), meta.end());
    const Bytes mdat = box("mdat", payload);
    file.insert(file.end(), mdat.begin(), mdat.end());
    return file;
  };
  // Offsets have a fixed width, so a first pass with offset 0 already has the final size. The
  // payload ends the file, so its start is size minus payload: by default 192 - 20 = 172.
  const Bytes probe = assemble(0);
  return assemble(probe.size() - payload.size());
}

TEST(HeifItems, SkeletonTable) {
  // The first four bytes are a big-endian 6, the distance over "Exif\0\0" to the TIFF header. They
  // belong to the item, so the reader must return them too.
  const Bytes payload = {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  using O = internal::HeifExif::Outcome;
  struct Row {
    const char* name;
    Skeleton skeleton;
    O outcome;
  };
  // Each row changes at most one field of the default skeleton, so a failure points at one
  // feature.
  const Row rows[] = {
      {"iloc version 1, file offsets", {}, O::Found},
      {"iloc version 0", {.iloc_version = 0}, O::Found},
      {"iloc version 2", {.iloc_version = 2}, O::Found},
      {"item data in idat", {.construction = 1}, O::Found},
      {"two extents joined", {.second_extent = true}, O::Found},
      {"not linked to the primary: the first Exif item still", {.link_to_primary = false}, O::Found},
      {"no Exif item", {.no_exif = true}, O::NoExif},
      {"extent past the end", {.extent_length_override = 0x7FFFFFFF}, O::Unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes file = build(row.skeleton, payload);
    const auto got = internal::find_heif_exif(file);
    EXPECT_EQ(got.outcome, row.outcome);
    if (row.outcome == O::Found) {
      EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), payload);
    }
    // Every truncation of the file is read without going out of bounds.
    for (std::size_t n = 0; n < file.size(); ++n) {
      const auto cut = internal::find_heif_exif(std::span(file).first(n));
      if (cut.outcome == O::Found) {
        // Found is allowed on a cut file, for instance when the item lies in idat and just mdat is
        // cut. Its content is not compared here.
        EXPECT_LE(cut.data.size(), n);
      }
    }
  }
}

}  // namespace
}  // namespace brisolt::metadata
