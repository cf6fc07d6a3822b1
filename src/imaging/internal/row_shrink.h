// Box reduction fed one source row at a time, so that a picture too large to hold whole is reduced
// while it is decoded: only one output row of sums is kept besides the output, which grows as its
// rows are finished. Of the output size the source's own, it collects the rows unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace brisolt::imaging::internal {

class RowShrinker {
 public:
  // Source width x height reduced to out_w x out_h (each at least 1 and at most the source's).
  RowShrinker(std::uint32_t width, std::uint32_t height, std::uint32_t out_w, std::uint32_t out_h);

  // The next source row from the top: width pixels of 3 (RGB) or 1 (grey) bytes.
  void add_rgb(const std::uint8_t* row);
  void add_grey(const std::uint8_t* row);
  // Interleaved RGBA, composited over black (premultiplied when `premultiplied`).
  void add_rgba(const std::uint8_t* row, bool premultiplied);

  std::uint32_t rows_seen() const { return y_; }
  bool done() const { return y_ >= height_; }
  // The output; whole once done().
  Rgb8 take() { return std::move(out_); }

 private:
  void finish_row();
  std::uint32_t width_, height_;
  std::vector<std::uint32_t> column_;  // output column of each source column
  std::vector<std::uint32_t> across_;  // source columns of each output column
  std::vector<std::uint64_t> sums_;    // out_w x 3
  std::vector<std::uint8_t> scratch_;  // one RGB row for the RGBA path
  std::uint32_t y_ = 0;                // source rows added
  std::uint32_t out_y_ = 0;            // output row being summed
  std::uint32_t row_end_ = 0;          // first source row of the next output row
  std::uint32_t rows_in_ = 0;          // source rows summed into the current output row
  Rgb8 out_;
};

}  // namespace brisolt::imaging::internal
