/*
 * Shrinks a picture by area averaging while its rows arrive from top to bottom, so the full-size
 * picture need not be held here. The constructor maps source columns to output columns; the add
 * methods sum samples into one row of totals, and finish_row turns these into output pixels once
 * enough source rows are in. Grey and RGBA rows end up in the same three-channel totals.
 */
#include "imaging/internal/row_shrink.h"

#include <algorithm>
#include <cassert>

namespace brisolt::imaging::internal {

RowShrinker::RowShrinker(std::uint32_t width, std::uint32_t height, std::uint32_t out_w, std::uint32_t out_h)
    : width_(width), height_(height) {
  // The output grows as its rows are finished: data that ends early never buys the whole picture.
  out_.width = out_w;
  out_.height = out_h;
  assert(out_w >= 1 && out_h >= 1 && out_w <= width && out_h <= height);
  column_.resize(width);
  across_.assign(out_w, 0);
  for (std::uint32_t x = 0; x < width; ++x) {
    // Width 10 to 4 maps the columns to 0,0,0,1,1,2,2,2,3,3, so across_ becomes 3,2,3,2. With
    // out_w <= width no count stays zero, and finish_row divides by them.
    const auto c = static_cast<std::uint32_t>(std::uint64_t{x} * out_w / width);
    column_[x] = c;
    ++across_[c];
  }
  sums_.assign(std::size_t{out_w} * 3, 0);
  // Output row r sums the source rows y with y * out_h / height == r (as columns do).
  row_end_ = static_cast<std::uint32_t>((std::uint64_t{height} + out_h - 1) / out_h);
}

void RowShrinker::finish_row() {
  // Growing may move the pixels, so the row pointer is taken afterwards.
  out_.pixels.resize(std::size_t{out_y_ + 1} * out_.stride());
  std::uint8_t* d = out_.row(out_y_);
  const std::uint32_t ow = out_.width;
  for (std::uint32_t x = 0; x < ow; ++x) {
    // Source pixels behind this output pixel; n / 2 rounds to nearest, so 11 over 4 gives 3.
    const std::uint64_t n = std::uint64_t{across_[x]} * rows_in_;
    for (int c = 0; c < 3; ++c) d[x * 3 + c] = static_cast<std::uint8_t>((sums_[x * 3 + c] + n / 2) / n);
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  rows_in_ = 0;
  ++out_y_;
  // The end is exclusive and rounded up: height 10 to 4 ends rows at 3, 5, 8 and 10.
  if (out_y_ < out_.height)
    row_end_ = static_cast<std::uint32_t>((std::uint64_t{out_y_ + 1} * height_ + out_.height - 1) / out_.height);
}

void RowShrinker::add_rgb(const std::uint8_t* row) {
  if (done()) return;
  std::uint64_t* s = sums_.data();
  const std::uint32_t* col = column_.data();
  for (std::uint32_t x = 0; x < width_; ++x, row += 3) {
    std::uint64_t* t = s + std::size_t{col[x]} * 3;
    t[0] += row[0];
    t[1] += row[1];
    t[2] += row[2];
  }
  ++rows_in_;
  if (++y_ >= row_end_ || y_ == height_) finish_row();
}

void RowShrinker::add_grey(const std::uint8_t* row) {
  if (done()) return;
  std::uint64_t* s = sums_.data();
  const std::uint32_t* col = column_.data();
  for (std::uint32_t x = 0; x < width_; ++x) s[std::size_t{col[x]} * 3] += row[x];
  ++rows_in_;
  if (++y_ >= row_end_ || y_ == height_) {
    // Grey sums sit in the red slot until the row is finished.
    for (std::size_t x = 0; x < out_.width; ++x) sums_[x * 3 + 1] = sums_[x * 3 + 2] = sums_[x * 3];
    finish_row();
  }
}

void RowShrinker::add_rgba(const std::uint8_t* row, bool premultiplied) {
  scratch_.resize(std::size_t{width_} * 3);
  std::uint8_t* d = scratch_.data();
  for (std::uint32_t x = 0; x < width_; ++x, row += 4, d += 3) {
    if (premultiplied) {
      d[0] = row[0], d[1] = row[1], d[2] = row[2];
    } else {
      // Blends over black: 200 at alpha 128 gives 25727 / 255 = 100.
      const unsigned a = row[3];
      d[0] = static_cast<std::uint8_t>((row[0] * a + 127) / 255);
      d[1] = static_cast<std::uint8_t>((row[1] * a + 127) / 255);
      d[2] = static_cast<std::uint8_t>((row[2] * a + 127) / 255);
    }
  }
  add_rgb(scratch_.data());
}

}  // namespace brisolt::imaging::internal
