/*
 * Walks the nested boxes of a HEIF/AVIF file down to the bytes of one Exif item. A brand check on
 * the first box gates the work; one pass over the children of the first meta box then gathers item
 * ids, links, locations and the idat body, in whatever order they come. Only after that pass is an
 * item chosen and its extents resolved, since the boxes refer to each other. The outcome starts as
 * Unreadable and stays so on a return for an unsupported layout; it changes once the item list
 * proves to hold no Exif item or the bytes are found.
 */
#include "metadata/internal/heif_items.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "metadata/tiff.h"

namespace brisolt::metadata::internal {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Outcome = HeifExif::Outcome;

// Both members are views into the walked buffer, so a box must not outlive it.
struct Box {
  std::string_view type;
  Bytes body;  // after the header
};

// Reads the boxes of `area` one by one; stops at the first that does not fit.
class Boxes {
 public:
  explicit Boxes(Bytes area) : area_(area) {}
  std::optional<Box> next() {
    // Eight bytes hold the 32-bit size and the type, so the unchecked dereference of the size
    // below is valid.
    if (pos_ >= area_.size() || area_.size() - pos_ < 8) return std::nullopt;
    const tiff::Reader r{area_, tiff::ByteOrder::Big};
    std::uint64_t size = *r.u32(pos_);
    std::uint64_t header = 8;
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes; a size of 0
    // means the box runs to the end of the area.
    if (size == 1) {
      const auto large = r.u64(pos_ + 8);
      if (!large) return std::nullopt;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = area_.size() - pos_;
    }
    // The size counts the header too: a smaller one would wrap the body length below. It also
    // means each box moves the position by at least 8, so the walk ends.
    if (size < header || size > area_.size() - pos_) return std::nullopt;
    Box box{std::string_view(reinterpret_cast<const char*>(area_.data() + pos_ + 4), 4),
            area_.subspan(pos_ + header, size - header)};
    pos_ += size;
    return box;
  }

 private:
  Bytes area_;
  std::size_t pos_ = 0;
};

// A big-endian cursor over one box's body; a read past the end fails the cursor for good.
class Cursor {
 public:
  explicit Cursor(Bytes b) : r_{b, tiff::ByteOrder::Big} {}
  bool ok() const { return ok_; }
  // Reads a big-endian number of up to 8 bytes: 01 02 gives 258. A width of 0 gives 0 and moves
  // nothing, which is how optional iloc fields are read. A failed read also gives 0, so callers
  // can take several fields and test ok() once.
  std::uint64_t take(unsigned bytes) {
    if (!ok_ || !r_.fits(pos_, bytes)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = v << 8 | r_.bytes[pos_ + i];
    pos_ += bytes;
    return v;
  }
  std::string_view four_cc() {
    if (!ok_ || !r_.fits(pos_, 4)) {
      ok_ = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(r_.bytes.data() + pos_), 4);
    pos_ += 4;
    return s;
  }
  Bytes rest() const { return ok_ ? r_.bytes.subspan(pos_) : Bytes{}; }

 private:
  tiff::Reader r_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The offset is relative to the location's base; a length of 0 stands for everything up to the end
// of the source.
struct Extent {
  std::uint64_t offset = 0, length = 0;
};

// Method 0 counts offsets from the start of the file, method 1 from the start of the idat body.
// Version 0 of iloc has no such field, so the default of 0 applies.
struct Location {
  std::uint32_t method = 0;
  std::uint64_t base = 0;
  std::vector<Extent> extents;
};

bool heif_brand(Bytes file) {
  Boxes top(file);
  const auto ftyp = top.next();
  if (!ftyp || ftyp->type != "ftyp" || ftyp->body.size() < 8) return false;
  static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                 "mif1", "msf1", "avif", "avis", "mif2", "MiHE"};
  // The major brand sits at 0 and the compatible brands start at 8, so a file with an unlisted
  // major brand still passes when one of its compatible brands is listed.
  for (std::size_t at = 0; at + 4 <= ftyp->body.size(); at += 4) {
    if (at == 4) continue;  // minor version
    const std::string_view brand(reinterpret_cast<const char*>(ftyp->body.data() + at), 4);
    for (const auto b : kBrands) {
      if (brand == b) return true;
    }
  }
  return false;
}

}  // namespace

HeifExif find_heif_exif(Bytes file) {
  HeifExif out;
  if (!heif_brand(file)) return out;
  std::optional<Box> meta;
  Boxes top(file);
  while (const auto box = top.next()) {
    if (box->type == "meta") {
      meta = box;
      break;
    }
  }
  if (!meta || meta->body.size() < 4) return out;

  std::optional<std::uint32_t> primary;
  std::vector<std::uint32_t> exif_items;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> describes;  // (item, described item)
  std::vector<std::pair<std::uint32_t, Location>> locations;
  Bytes idat;
  // These tell a box that is absent from one that is present but empty: an iinf without Exif
  // entries gives NoExif, no iinf at all gives Unreadable.
  bool have_iinf = false, have_iloc = false;

  Boxes children(meta->body.subspan(4));  // after version and flags
  while (const auto box = children.next()) {
    Cursor c(box->body);
    if (box->type == "pitm") {
      const auto version = c.take(1);
      c.take(3);
      primary = static_cast<std::uint32_t>(c.take(version == 0 ? 2 : 4));
      if (!c.ok()) return out;
    } else if (box->type == "iinf") {
      const auto version = c.take(1);
      c.take(3);
      c.take(version == 0 ? 2 : 4);  // entry count: the boxes themselves are read
      if (!c.ok()) return out;
      have_iinf = true;
      Boxes entries(c.rest());
      while (const auto infe = entries.next()) {
        if (infe->type != "infe") continue;
        Cursor e(infe->body);
        const auto v = e.take(1);
        e.take(3);
        if (v < 2) continue;  // no item type in versions 0 and 1
        const auto id = static_cast<std::uint32_t>(e.take(v == 2 ? 2 : 4));
        e.take(2);  // protection index
        const auto type = e.four_cc();
        if (!e.ok()) return out;
        if (type == "Exif") exif_items.push_back(id);
      }
    } else if (box->type == "iref") {
      const auto version = c.take(1);
      c.take(3);
      if (!c.ok()) return out;
      const unsigned id_size = version == 0 ? 2 : 4;
      Boxes refs(c.rest());
      while (const auto ref = refs.next()) {
        if (ref->type != "cdsc") continue;
        Cursor r(ref->body);
        const auto from = static_cast<std::uint32_t>(r.take(id_size));
        const auto count = r.take(2);
        for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
          const auto to = static_cast<std::uint32_t>(r.take(id_size));
          // A truncated reference keeps the pairs read before the cut. Links only steer the choice
          // among Exif items, so damage here does not end the search.
          if (r.ok()) describes.emplace_back(from, to);
        }
      }
    } else if (box->type == "iloc") {
      const auto version = c.take(1);
      c.take(3);
      if (version > 2) return out;
      const auto sizes = c.take(1);
      const auto sizes2 = c.take(1);
      // Two widths are packed in each byte: 0x44 means 4-byte offsets and 4-byte lengths. The low
      // half of the second byte is an index width in versions 1 and 2 only.
      const unsigned offset_size = static_cast<unsigned>(sizes >> 4), length_size = static_cast<unsigned>(sizes & 15);
      const unsigned base_size = static_cast<unsigned>(sizes2 >> 4);
      const unsigned index_size = (version == 1 || version == 2) ? static_cast<unsigned>(sizes2 & 15) : 0;
      for (unsigned s : {offset_size, length_size, base_size, index_size}) {
        if (s != 0 && s != 4 && s != 8) return out;
      }
      const auto items = c.take(version < 2 ? 2 : 4);
      // The cursor test ends the loop at the first failed read, so a huge claimed count cannot
      // keep it running past the data.
      for (std::uint64_t i = 0; i < items && c.ok(); ++i) {
        const auto id = static_cast<std::uint32_t>(c.take(version < 2 ? 2 : 4));
        Location loc;
        if (version == 1 || version == 2) loc.method = static_cast<std::uint32_t>(c.take(2) & 15);
        c.take(2);  // data reference index
        loc.base = c.take(base_size);
        const auto extents = c.take(2);
        for (std::uint64_t k = 0; k < extents && c.ok(); ++k) {
          c.take(index_size);
          Extent e;
          e.offset = c.take(offset_size);
          e.length = c.take(length_size);
          loc.extents.push_back(e);
        }
        if (c.ok()) locations.emplace_back(id, std::move(loc));
      }
      if (!c.ok()) return out;
      have_iloc = true;
    } else if (box->type == "idat") {
      idat = box->body;
    }
  }
  if (!have_iinf) return out;
  if (exif_items.empty()) {
    out.outcome = Outcome::NoExif;
    return out;
  }
  if (!have_iloc) return out;

  // The Exif item that describes the primary image, else the first one.
  std::uint32_t chosen = exif_items.front();
  // With Exif items 5 and 6, primary item 1 and the link (6, 1), item 6 is chosen; without a
  // matching link item 5 stays.
  if (primary) {
    for (const auto id : exif_items) {
      const bool linked = std::any_of(describes.begin(), describes.end(),
                                      [&](const auto& d) { return d.first == id && d.second == *primary; });
      if (linked) {
        chosen = id;
        break;
      }
    }
  }
  const Location* loc = nullptr;
  for (const auto& [id, l] : locations) {
    if (id == chosen) {
      loc = &l;
      break;
    }
  }
  // Methods above 1 place the data relative to other items, which is not followed here.
  if (!loc || loc->extents.empty() || loc->method > 1) return out;
  const Bytes source = loc->method == 0 ? file : idat;
  std::vector<Bytes> parts;
  std::uint64_t total = 0;
  for (const auto& e : loc->extents) {
    // Tested before adding, because a wrapped sum could pass the range check that follows.
    if (e.offset > UINT64_MAX - loc->base) return out;
    const std::uint64_t at = loc->base + e.offset;
    if (at > source.size()) return out;
    const std::uint64_t length = e.length == 0 ? source.size() - at : e.length;
    if (length > source.size() - at) return out;
    parts.push_back(source.subspan(at, length));
    total += length;
    // Extents may overlap or repeat, so their sum can exceed the file even though each one fits.
    // The cap bounds the allocation below.
    if (total > file.size()) return out;
  }
  out.outcome = Outcome::Found;
  if (parts.size() == 1) {
    out.data = parts.front();
  } else {
    out.owned.reserve(total);
    for (const auto p : parts) out.owned.insert(out.owned.end(), p.begin(), p.end());
    // Set only after the last insert, as growth could move the buffer. Moving the result keeps
    // this view valid, but a copy's view would still point into the source's vector.
    out.data = out.owned;
  }
  return out;
}

}  // namespace brisolt::metadata::internal
