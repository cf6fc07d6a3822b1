/*
 * Reads a file in parts on a thread of its own and hashes each part on the way, so that the next
 * part can be ready while the current one is in use. The thread and the consumer go round the same
 * ring of slots in the same order, and a slot's `full` flag, guarded by the mutex, says whose turn
 * it is. The consumer calls next() and then release() for each part, until next() gives none or an
 * error.
 */
#include "sync/internal/parts.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

#include "base/hash.h"
#include "base/thread.h"

namespace brisolt::sync::internal {
namespace {

constexpr size_t kHashStep = size_t{1} << 20;

}  // namespace

// With one buffer nothing is read ahead: the thread waits for release() before it reads again.
size_t part_buffers(uint64_t part_size) { return part_size <= kReadAheadBytes ? 2 : 1; }

std::expected<size_t, int> read_full(int fd, std::span<uint8_t> buf) {
  // A read may return less than asked, so it is repeated; a count below buf.size() therefore means
  // the end of the file.
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::unique_ptr<PartReader> PartReader::start(int fd, size_t part_size, size_t buffers) {
  std::vector<Slot> slots(buffers);
  for (auto& s : slots) {
    // Not zeroed: every byte handed out is read into it first.
    s.buf.reset(new (std::nothrow) uint8_t[part_size]);
    if (!s.buf) return nullptr;
  }
  return std::unique_ptr<PartReader>(new PartReader(fd, part_size, std::move(slots)));
}

PartReader::PartReader(int fd, size_t part_size, std::vector<Slot> slots)
    : fd_(fd), part_size_(part_size), slots_(std::move(slots)), thread_([this] { run(); }) {}

PartReader::~PartReader() {
  {
    std::lock_guard lock(mu_);
    // The thread looks at this only between parts, so the join may wait for the part being read.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PartReader::run() {
  base::set_thread_name("archive-read");
  for (uint64_t n = 0;; ++n) {
    Slot& s = slots_[n % slots_.size()];
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !s.full; });
      if (stop_) return;
    }
    // The slot is the reader's alone until it is marked full. Hashed a step at a time as it is
    // read, while the bytes are still in the cache.
    base::Sha256 part;
    std::expected<size_t, int> got = 0;
    while (*got < part_size_) {
      const size_t step = std::min(kHashStep, part_size_ - *got);
      auto more = read_full(fd_, {s.buf.get() + *got, step});
      if (!more) {
        got = std::unexpected(more.error());
        break;
      }
      part.update(s.buf.get() + *got, *more);
      *got += *more;
      // A short step ends the part, and the next round finds nothing. Parts of 10 bytes from a
      // file of 25 give 10, 10, 5 and then an empty slot that marks the end.
      if (*more < step) break;
    }
    std::string sha;
    if (got && *got > 0) sha = part.finish_hex();
    {
      std::lock_guard lock(mu_);
      s.error = got ? 0 : got.error();
      s.end = got && *got == 0;
      s.size = got ? *got : 0;
      s.sha256 = std::move(sha);
      s.full = true;
      if (got && *got > 0) most_held_ = std::max(most_held_, ++held_);
    }
    cv_.notify_all();
    // The last slot stays full, so further calls of next() give the same end or error instead of
    // waiting.
    if (!got || *got == 0) return;
  }
}

std::expected<std::optional<PartReader::Part>, int> PartReader::next() {
  std::unique_lock lock(mu_);
  Slot& s = slots_[taken_ % slots_.size()];
  cv_.wait(lock, [&] { return s.full; });
  if (s.error != 0) return std::unexpected(s.error);
  if (s.end) return std::nullopt;
  // The bytes stay valid until release(); calling next() again before that gives the same part.
  return Part{{s.buf.get(), s.size}, s.sha256};
}

void PartReader::release() {
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[taken_ % slots_.size()];
    assert(s.full && s.size > 0);
    s.full = false;
    ++taken_;
    --held_;
  }
  cv_.notify_all();
}

size_t PartReader::most_held() const {
  std::lock_guard lock(mu_);
  return most_held_;
}

}  // namespace brisolt::sync::internal
