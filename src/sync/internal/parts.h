// The parts of a multipart upload read ahead of the sender: one thread reads the file a part at a
// time into a small ring of buffers and takes each part's SHA-256, while the caller sends the part
// before. The ring bounds the memory; the reader waits for a free buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brisolt::sync::internal {

// Parts read ahead hold at most this many bytes beside the part being sent; a larger part is
// read only once the one before has gone.
inline constexpr uint64_t kReadAheadBytes = uint64_t{128} << 20;

// Buffers of `part_size` for one upload: two when the second fits the read-ahead budget, else one.
size_t part_buffers(uint64_t part_size);

// Reads until `buf` is full or a read returns no bytes: the count, or the errno of a failed read.
std::expected<size_t, int> read_full(int fd, std::span<uint8_t> buf);

class PartReader {
 public:
  struct Part {
    std::span<const uint8_t> bytes;  // valid until release()
    std::string sha256;              // of these bytes alone, lower-case hex
  };

  // Starts reading `fd` (not owned; it must outlive the reader) in parts of `part_size` bytes into
  // `buffers` buffers. None when the buffers cannot be allocated.
  static std::unique_ptr<PartReader> start(int fd, size_t part_size, size_t buffers);
  ~PartReader();
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // The next part, waiting for it; none once a read returned no bytes; or the errno of a failed
  // read. Call release() before asking again.
  std::expected<std::optional<Part>, int> next();
  // Hands the buffer of the part last returned back to the reader.
  void release();

  size_t buffers() const { return slots_.size(); }
  // The most parts read and not yet released at any one time.
  size_t most_held() const;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;
    size_t size = 0;
    std::string sha256;
    int error = 0;
    bool end = false;
    bool full = false;
  };

  PartReader(int fd, size_t part_size, std::vector<Slot> slots);
  void run();

  int fd_;
  size_t part_size_;
  std::vector<Slot> slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t taken_ = 0;  // parts released by the sender
  size_t held_ = 0;
  size_t most_held_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brisolt::sync::internal
