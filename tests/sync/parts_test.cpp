/*
 * Checks how a file is cut into fixed-size parts, each with its SHA-256, by a reader that works
 * ahead of its consumer in a bounded number of buffers. The tests write bytes to a scratch file,
 * hand the descriptor to PartReader, then call next() and release() in turn until next() yields no
 * part. They cover the choice of buffer count, part boundaries, a failing read, and destroying the
 * reader while it still has parts to read.
 */
#include "sync/internal/parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/hash.h"
#include "sync/media.h"

namespace brisolt::sync::internal {
namespace {

namespace fs = std::filesystem;

std::string parts_sha256(std::string_view s) {
  return base::sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class PartsTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's folder, which
  // the destructor deletes whole.
  fs::path dir = fs::temp_directory_path() / fmt::format("brisolt-parts-{}", ::getpid());
  PartsTest() { fs::create_directories(dir); }
  ~PartsTest() override { fs::remove_all(dir); }

  base::UniqueFd file_of(std::string_view bytes) {
    const fs::path p = dir / "f.raw";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the open below reads the file.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return base::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

TEST(PartBuffers, TheReadAheadNeverOutgrowsTheLargestPart) {
  struct Case {
    uint64_t part_size;
    size_t buffers;
  };
  // The switch from two buffers to one falls just past kReadAheadBytes: a part of exactly that
  // size still gets two, one byte more gets one.
  const Case cases[] = {
      {1, 2}, {uint64_t{64} << 20, 2}, {kReadAheadBytes, 2}, {kReadAheadBytes + 1, 1}, {Media::kMaxPartSize, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part_size);
    EXPECT_EQ(part_buffers(c.part_size), c.buffers);
    EXPECT_LE(c.buffers * c.part_size, Media::kMaxPartSize);
  }
}

TEST_F(PartsTest, PartsAreTheFileInOrderEachWithItsHash) {
  constexpr size_t kPart = 1000;
  struct Case {
    const char* name;
    size_t size;
    size_t buffers;
  };
  const Case cases[] = {
      {"empty", 0, 2},
      {"one byte", 1, 2},
      {"one part", kPart, 2},
      {"parts exactly", 7 * kPart, 2},
      {"one byte over", 7 * kPart + 1, 2},
      {"one buffer", 7 * kPart + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = random_text(c.size, 3);
    auto fd = file_of(bytes);
    ASSERT_TRUE(fd);
    auto reader = PartReader::start(fd.get(), kPart, c.buffers);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->buffers(), c.buffers);
    std::string seen;
    for (;;) {
      auto part = reader->next();
      ASSERT_TRUE(part) << part.error();
      if (!*part) break;
      const std::string_view got(reinterpret_cast<const char*>((*part)->bytes.data()), (*part)->bytes.size());
      // What has been seen so far gives the offset of the expected part. With 7001 bytes, the
      // eighth part starts at 7000 and is 1 byte long.
      EXPECT_EQ(got, std::string_view(bytes).substr(seen.size(), kPart));
      EXPECT_EQ((*part)->sha256, parts_sha256(got));
      seen += got;
      // The view into the part's bytes must be used up before this call, which hands the buffer
      // back to the reader.
      reader->release();
    }
    EXPECT_EQ(seen, bytes);
    // Never more parts held than buffers, however far the reader got ahead.
    EXPECT_LE(reader->most_held(), c.buffers);
  }
}

TEST_F(PartsTest, AReadErrorComesWithItsPart) {
  // A folder opens but cannot be read: the first part reports the system's error.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto reader = PartReader::start(fd.get(), 1000, 2);
  ASSERT_TRUE(reader);
  auto part = reader->next();
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), EISDIR);
}

TEST_F(PartsTest, StoppedWhileReadingAhead) {
  // The sender gives up after the first part; the reader is stopped and joined, not left blocked.
  const std::string bytes = random_text(50'000, 4);
  auto fd = file_of(bytes);
  auto reader = PartReader::start(fd.get(), 1000, 2);
  ASSERT_TRUE(reader);
  auto part = reader->next();
  ASSERT_TRUE(part && *part);
  // The part is still unreleased and 50 parts do not fit in two buffers, so the reader cannot have
  // finished. A destructor that failed to wake it would hang here.
  reader.reset();
}

}  // namespace
}  // namespace brisolt::sync::internal
