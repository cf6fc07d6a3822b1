/*
 * Puts previews into a cache in a temporary folder and reads them back, to hold the store to its
 * rules. Keys of two forms map to a shard folder and a file name, other keys reach no file, and a
 * write leaves the old or the new bytes with no temporary behind. The usual path is put, then path
 * or get, then slurp to compare the disk with the payload. Faults come in through base::FileOps,
 * whose functions a test swaps before handing it to put. The tests share COUNTER, so they compare
 * it with a value read just before the put.
 */
#include "imaging/cache.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "support/fixtures.h"

namespace brisolt::imaging {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "ab12" + std::string(60, '0');      // a BLAKE3 hex digest
const std::string kDeveloped = kKey + "-e1c3920c98a8c505e";  // digest, "-e", fingerprint

// Byte i is (seed + 7 * i) modulo 256, so payload(3, 1) is 1, 8, 15. Payloads whose seeds differ
// disagree at every shared index, which tells them apart and shows up a mix of both.
std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A file that cannot be opened reads the same as an empty one, so a test that expects an empty
// file asks for its size instead.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> temps_in(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) found.push_back(e.path().string());
  return found;
}

TEST(Cache, LayoutOfWellFormedKeys) {
  PreviewCache cache("/root/previews");
  EXPECT_EQ(cache.path(kKey, PreviewSize::Thumb), fs::path("/root/previews/ab") / (kKey + "-t.jpg"));
  EXPECT_EQ(cache.path(kKey, PreviewSize::Large), fs::path("/root/previews/ab") / (kKey + "-l2.jpg"));
  EXPECT_EQ(cache.path(kDeveloped, PreviewSize::Thumb), fs::path("/root/previews/ab") / (kDeveloped + "-t.jpg"));
  EXPECT_EQ(to_string(PreviewSize::Thumb), "Thumb");
  EXPECT_EQ(to_string(PreviewSize::Large), "Large");
  EXPECT_EQ(suffix(PreviewSize::Thumb), "t");
  EXPECT_EQ(suffix(PreviewSize::Large), "l2");
}

TEST(Cache, OnlyTheCatalogsKeyFormsAreAccepted) {
  struct Case {
    std::string name;
    std::string key;
    bool valid;
  };
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Several bad keys keep the length of 64 so that a length check alone cannot turn them away:
  // "../" replaces three digits, a slash or NUL replaces one, and the two bytes of the multibyte
  // character stand where a two-character shard name would cut through them.
  const Case cases[] = {
      {"digest", hex64, true},
      {"developed", hex64 + "-e0000000000000001", true},
      {"63 digits", hex64.substr(1), false},
      {"65 digits", hex64 + "0", false},
      {"upper case", "AB" + hex64.substr(2), false},
      {"developed with 15 digits", hex64 + "-e000000000000001", false},
      {"developed with 17 digits", hex64 + "-e00000000000000001", false},
      {"developed upper case", hex64 + "-e000000000000000A", false},
      {"other separator", hex64 + "-x0000000000000001", false},
      {"parent folder", "../" + hex64.substr(3), false},
      {"slash inside", hex64.substr(0, 10) + "/" + hex64.substr(11), false},
      {"absolute", "/" + hex64.substr(1), false},
      {"NUL inside", hex64.substr(0, 10) + std::string(1, '\0') + hex64.substr(11), false},
      {"one character", "a", false},
      {"multibyte second character", "a\xC3\xA9" + hex64.substr(3), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache::valid_key(c.key), c.valid);
    EXPECT_EQ(PreviewCache("/tmp/x").path(c.key, PreviewSize::Thumb).has_value(), c.valid);
  }
}

TEST(Cache, HostileKeysTouchNothing) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "previews");
  const auto bytes = payload(100, 1);
  for (const std::string& key : std::vector<std::string>{"../../escape", "../x", std::string(64, 'A'), "/etc/passwd"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(cache.get(key, PreviewSize::Thumb));
    auto put = cache.put(key, PreviewSize::Thumb, bytes);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, ErrorKind::BadKey);
    EXPECT_EQ(put.error().display(), "invalid preview cache key");
  }
  // Not even the cache root was made, and nothing appeared beside it.
  EXPECT_FALSE(fs::exists(dir / "previews"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Cache, GetMisses) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "previews");
  EXPECT_FALSE(cache.get(kKey, PreviewSize::Thumb));  // no shard folder yet
  // create_directories makes the last part a folder as well, so the preview's name exists but is
  // no regular file; get must look at the type and not just at existence.
  fs::create_directories(dir / "previews" / "ab" / (kKey + "-t.jpg"));
  EXPECT_FALSE(cache.get(kKey, PreviewSize::Thumb));  // a folder of that name
  EXPECT_FALSE(cache.get(kKey, PreviewSize::Large));  // missing file
  // A link to a regular file counts.
  testing::write_file(dir / "target.jpg", std::string_view("jpeg"));
  fs::create_symlink(dir / "target.jpg", dir / "previews" / "ab" / (kKey + "-l2.jpg"));
  EXPECT_EQ(cache.get(kKey, PreviewSize::Large), dir / "previews" / "ab" / (kKey + "-l2.jpg"));
}

TEST(Cache, PutCreatesRootAndShardAndReplaces) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "not" / "yet" / "previews");
  const auto first = payload(5000, 3), second = payload(7000, 9);
  const auto before = cache::tempfile_in::COUNTER.load();
  auto p = cache.put(kDeveloped, PreviewSize::Large, first);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, *cache.path(kDeveloped, PreviewSize::Large));
  EXPECT_EQ(cache.get(kDeveloped, PreviewSize::Large), *p);
  EXPECT_EQ(slurp(*p), first);
  ASSERT_TRUE(cache.put(kDeveloped, PreviewSize::Large, second));
  EXPECT_EQ(slurp(*p), second);
  EXPECT_EQ(cache::tempfile_in::COUNTER.load(), before + 2);
  EXPECT_TRUE(temps_in(cache.root()).empty());
  ASSERT_TRUE(cache.put(kKey, PreviewSize::Thumb, std::vector<std::uint8_t>{}));  // empty bytes store an empty file
  EXPECT_EQ(fs::file_size(*cache.path(kKey, PreviewSize::Thumb)), 0u);
}

// Each stored preview carries a checksum of its bytes beside them (the bytes stay as given): bytes
// read back whole match it, a flipped byte does not, and a file without one says so.
TEST(Cache, StoredPreviewsCarryAChecksumOfTheirBytes) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "previews");
  const auto bytes = payload(5000, 3);
  auto p = cache.put(kKey, PreviewSize::Thumb, bytes);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(slurp(*p), bytes);
  // The stored checksum comes from the open file and the bytes from the caller, so the rows can
  // vary the bytes while the file stays as it is.
  const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> read;
    cache::Checksum expected;
  };
  auto flipped = bytes;
  flipped[2500] ^= 0x01;
  auto cut = bytes;
  cut.pop_back();
  const Row rows[] = {
      {"as stored", bytes, cache::Checksum::Matches},
      {"one bit flipped", flipped, cache::Checksum::Differs},
      {"one byte short", cut, cache::Checksum::Differs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cache::check(fd, row.read), row.expected);
  }
  // The contents stay and just the attribute goes, which tells Absent apart from Differs: with no
  // checksum there is nothing to compare.
  ASSERT_EQ(::fremovexattr(fd, cache::kChecksumAttribute), 0);
  EXPECT_EQ(cache::check(fd, bytes), cache::Checksum::Absent) << "a preview of an older build";
  ::close(fd);
}

TEST(Cache, TemporaryNameCarriesPidAndCounter) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir.path());
  std::string opened;
  base::FileOps ops = base::FileOps::system();
  ops.open = [&](const char* path, int flags, mode_t mode) {
    opened = path;
    // O_EXCL makes open fail when the name exists, so two writers cannot share one temporary.
    EXPECT_TRUE(flags & O_EXCL);
    return ::open(path, flags, mode);
  };
  const auto n = cache::tempfile_in::COUNTER.load();
  ASSERT_TRUE(cache.put(kKey, PreviewSize::Thumb, payload(10, 0), ops));
  // The name holds the counter's value from before the put. The temporary sits in the shard folder
  // beside the preview, so the rename stays inside one file system, as rename requires.
  EXPECT_EQ(opened, (dir / "ab" / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n))).string());
}

// Fail the Nth system call of the write path, for N = 1.. until none fires.
TEST(Cache, FaultLoopLeavesOldOrNewAndNoTemp) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "previews");
  const auto old_bytes = payload(3000, 1);
  ASSERT_TRUE(cache.put(kKey, PreviewSize::Large, old_bytes));
  const auto new_bytes = payload(200000, 2);
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    int calls = 0;
    bool fired = false;
    // open, write and rename share this count, so n runs through them in the order put makes them.
    // errno is set here because a call that returns -1 leaves its reason there.
    auto gate = [&]() {
      if (++calls == n) {
        fired = true;
        errno = EIO;
        return true;
      }
      return false;
    };
    base::FileOps ops = base::FileOps::system();
    ops.open = [&](const char* p, int f, mode_t m) { return gate() ? -1 : ::open(p, f, m); };
    // Short writes so the write loop runs several times.
    ops.write = [&](int fd, const void* b, size_t len) -> ssize_t {
      // At 65536 bytes or fewer per call, 200000 bytes need at least four writes, so failures also
      // hit a half-written temporary.
      return gate() ? -1 : ::write(fd, b, std::min<size_t>(len, 65536));
    };
    ops.rename = [&](const char* a, const char* b) { return gate() ? -1 : ::rename(a, b); };
    auto r = cache.put(kKey, PreviewSize::Large, new_bytes, ops);
    const auto now = slurp(*cache.path(kKey, PreviewSize::Large));
    EXPECT_TRUE(temps_in(cache.root()).empty());
    if (r) {
      EXPECT_EQ(now, new_bytes);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::Io);
      EXPECT_EQ(r.error().os_error, EIO);
      // Failing rounds expect the old bytes, so a fault that put swallowed would show in the next
      // failing round: the file would already hold the new ones.
      EXPECT_EQ(now, old_bytes);
    }
    // A round in which the gate did not fire has passed every call, so it must succeed, and no
    // later n can find anything more to fail.
    if (!fired) {
      ASSERT_TRUE(r);
      break;
    }
    ASSERT_LT(n, 50);
  }
}

TEST(Cache, WriteThatAcceptsNothingFails) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir.path());
  base::FileOps ops = base::FileOps::system();
  // Zero is neither an error nor progress: a write loop that simply tried again would not end.
  ops.write = [](int, const void*, size_t) -> ssize_t { return 0; };
  auto r = cache.put(kKey, PreviewSize::Thumb, payload(10, 0), ops);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("failed to write whole buffer"), std::string::npos) << r.error();
  EXPECT_TRUE(temps_in(dir.path()).empty());
  EXPECT_FALSE(cache.get(kKey, PreviewSize::Thumb));
}

TEST(Cache, EightThreadsPuttingOneKeyLeaveOneWholeFile) {
  testing::TempDir dir("imaging-cache");
  PreviewCache cache(dir / "previews");
  std::vector<std::vector<std::uint8_t>> payloads;
  // Lengths from 100000 to 107777 and seeds from 0 to 119 make the payloads differ in both, so a
  // file mixed from two of them equals none.
  for (int t = 0; t < 8; ++t) payloads.push_back(payload(100000 + t * 1111, static_cast<std::uint8_t>(t * 17)));
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Each thread waits until all eight have arrived, so the puts start close together and are
        // likely to overlap.
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        // Failures are counted and judged after the joins, since an ASSERT here would return from
        // the lambda and not from the test.
        if (!cache.put(kKey, PreviewSize::Thumb, payloads[t])) failures.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto now = slurp(*cache.get(kKey, PreviewSize::Thumb));
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), now), payloads.end());
    EXPECT_TRUE(temps_in(cache.root()).empty());
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(cache.root())) ++files;
    EXPECT_EQ(files, 2u);  // the shard folder and the preview
  }
}

}  // namespace
}  // namespace brisolt::imaging
