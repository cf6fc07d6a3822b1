/*
 * Exercises moving a whole catalog as one gzip file: packing it, unpacking it under size limits,
 * starting a catalog from it, and uploading a new one when enough of the log has passed. The bed
 * builds a source catalog, writes and compresses its snapshot, and the test places those bytes in
 * the fake server's log; the client then fetches, checks and loads them, and the synced rows of
 * both catalogs are compared. Tests that watch for leftovers redirect TMPDIR before they make the
 * bed, since the bed's own folders land there too. Failures are checked by their exact text, and
 * the bootstrap ones also by the catalog staying empty.
 */
#include "sync/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/clock.h"
#include "base/hash.h"
#include "sync/oplog.h"
#include "sync/sync_bed.h"

namespace brisolt::sync {
namespace {

using catalog::Catalog;
using catalog::testing::dump_synced;
using catalog::testing::LibraryShape;
using catalog::testing::LogCapture;
using catalog::testing::pulled_library;
using testing::server::Fault;

// The length is passed because the header ends in a zero byte; built from the bare literal, the
// string would stop there and hold 15 bytes instead of 16.
const std::string kSqliteMagic("SQLite format 3\0", 16);

// `data` as one gzip member.
std::string gzip_string(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer rather than its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to reach
  // Z_STREAM_END; the string is cut to the bytes really written afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `prefix` and then `zeros` zero bytes as one gzip member, made a piece at a time.
std::string gzip_zeros(std::string_view prefix, uint64_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One buffer of 1 MiB of zeros is fed again and again, so 200 MiB of input takes 200 rounds and
  // memory grows only with the compressed output.
  std::string in(size_t{1} << 20, '\0'), out;
  char chunk[1 << 16];
  auto feed = [&](const char* data, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    // A full output chunk may mean that deflate holds more, so the loop runs on until a call
    // leaves room in the chunk and has taken the whole input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
  // Z_FINISH goes with the piece that brings `left` to 0, and it is what writes the end of the
  // member, so `zeros` must be above 0. An empty prefix is fine.
  for (uint64_t left = zeros; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
    left -= n;
    feed(in.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  return out;
}

// A file that can't be opened reads as an empty string, so a missing output shows up as a mismatch
// with the expected bytes rather than as an error here.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the system's temporary directory at a folder of the test while alive.
struct TmpDir {
  testing::TempDir dir{"tmp"};
  // Copied before the constructor body overwrites the variable, because the pointer from getenv
  // need not outlive a setenv. Unset and empty both become an empty string, and the destructor
  // turns either into unset.
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  TmpDir() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~TmpDir() { old.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", old.c_str(), 1); }
  // No snapshot folder left behind (the beds' own folders live here too).
  bool empty() const {
    // Looks for the name prefix rather than for an empty folder, since other temporary folders may
    // rightly be here while a bed is alive.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("brisolt-snapshot-")) return false;
    return true;
  }
};

// Adds a source catalog to the sync bed. Making a snapshot also fills in the schema version to
// store it under and the rows a catalog loaded from it should show.
struct SnapshotBed : SyncBed {
  // Stays 0 until make_snapshot runs; tests that store their own bytes set it from the catalog
  // they open, so that the client asks for the same schema.
  int64_t schema = 0;
  // A catalog of another machine's photos whose cursor is `seq`, as gzip bytes.
  std::string make_snapshot(int64_t seq) {
    Catalog src = open(fmt::format("src{}.db", seq));
    auto lib_ops = pulled_library(library, LibraryShape{.photos = 4}, 1);
    auto in = src.ingest_synced(lib_ops.ops);
    EXPECT_TRUE(in);
    // Set after the ingest so that the snapshot carries exactly the cursor asked for, whatever
    // sequence numbers the ingested ops had.
    EXPECT_TRUE(src.set_pull_cursor(seq));
    schema = *src.schema_version();
    auto file = dir / fmt::format("snap{}.db", seq);
    auto info = src.write_snapshot(file);
    EXPECT_TRUE(info) << info.error().display();
    // Taken from the source itself, before packing, so a later comparison covers the whole way
    // through file, gzip, server and load.
    source_rows = dump_synced(src.conn);
    return *gzip_file(file, 6);
  }
  // Synced rows of the catalog made last; a second make_snapshot on the same bed replaces them.
  std::vector<std::string> source_rows;
  std::string snapshot_path() const { return "/v1/libraries/" + lib + "/snapshot"; }
};

// Packs 2,500,000 bytes and unpacks them under varied limits, along with damaged and foreign
// input. Each row has either the exact error text or none, which means the output must equal the
// input byte for byte.
TEST(Snapshot, GzipRoundTripAndUnpackFailures) {
  testing::TempDir dir;
  std::string data(2'500'000, 'x');  // more than one piece each way
  // Changing every seventh byte breaks up the run of x. It also hits offsets 0, 7 and 14, which is
  // why the 16-byte database header is put in after this loop and not before it.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  data.replace(0, kSqliteMagic.size(), kSqliteMagic);
  testing::write_file(dir / "data", data);
  auto gz = gzip_file(dir / "data", 6);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(gz);
  // No flags (so no name or comment) and a modification time of 0.
  EXPECT_EQ(gz->substr(0, 8), std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
  EXPECT_EQ(gzip_file(dir / "missing", 6).error().display(), "bad reply: No such file or directory");
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // Space open to ordinary users, in fragments times fragment size; the count is widened first so
  // that the product is made in 64 bits. The disk row asks for 64 GiB more than this to be kept
  // free.
  uint64_t free_now = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  const std::string not_db = gzip_string(std::string(100'000, 'x'));
  // A correct start that is one byte short of the 16-byte header, so a check that compared just
  // the bytes it got would wrongly accept it.
  const std::string short_db = gzip_string(kSqliteMagic.substr(0, 15));
  const std::string limit_text =
      fmt::format("bad reply: snapshot unpack: the snapshot unpacks to more than {} bytes", data.size() - 1);
  struct Row {
    const char* name;
    std::string bytes;
    SnapshotLimits limits;
    std::string error;  // empty: unpacks to `data`
  };
  // The limit rows sit on either side of 2,500,000 bytes. Were the gzip 40,000 bytes long,
  // 2,500,000 / 40,000 + 1 gives a ratio of 63 and a limit of 2,520,000, which passes; 2,499,999 /
  // 40,000 gives 62 and 2,480,000, which doesn't. Setting the ratio or the floor to 0 leaves the
  // other to decide.
  const Row rows[] = {
      {"whole", *gz, {}, ""},
      {"not gzip", "plain text, not gzip", {}, "bad reply: snapshot unpack: incorrect header check"},
      {"cut short", gz->substr(0, gz->size() / 2), {}, "bad reply: snapshot unpack: unexpected end of the gzip data"},
      {"trailing bytes", *gz + "zz", {}, "bad reply: snapshot unpack: data after the gzip member"},
      // Beyond what is free by more than other processes could free meanwhile.
      {"would fill the disk",
       *gz,
       {.keep_free = free_now + (uint64_t{1} << 36)},
       "bad reply: snapshot unpack: not enough free space for the unpacked snapshot"},
      {"not a database", not_db, {}, "bad reply: snapshot unpack: not a SQLite database"},
      {"shorter than a database header", short_db, {}, "bad reply: snapshot unpack: not a SQLite database"},
      // Each limit on both sides: the floor, the ratio to the compressed size, the absolute cap.
      {"at the floor", *gz, {.ratio = 0, .floor = data.size()}, ""},
      {"past the floor", *gz, {.ratio = 0, .floor = data.size() - 1}, limit_text},
      {"at the ratio", *gz, {.ratio = data.size() / gz->size() + 1, .floor = 0}, ""},
      {"past the ratio",
       *gz,
       {.ratio = (data.size() - 1) / gz->size(), .floor = 0},
       fmt::format("bad reply: snapshot unpack: the snapshot unpacks to more than {} bytes",
                   (data.size() - 1) / gz->size() * gz->size())},
      {"at the cap", *gz, {.unpacked = data.size()}, ""},
      {"past the cap", *gz, {.unpacked = data.size() - 1}, limit_text},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an output name of its own, so bytes left by an earlier row can't make a later
    // one pass.
    auto to = dir / fmt::format("out{}.db", n++);
    auto r = gunzip_to_file(row.bytes, to, row.limits);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(slurp(to), data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  // The newest-snapshot reply is read both as an object and as an array in field order; a reply
  // without the checksum is refused.
  EXPECT_EQ(read_latest(R"({"seq": 5, "sha256": "ab"})"), (Latest{5, "ab"}));
  EXPECT_EQ(read_latest(R"([5, "ab"])"), (Latest{5, "ab"}));
  EXPECT_FALSE(read_latest(R"({"seq": 5})"));
}

// Checks the arithmetic alone, without gzip. Cut to 32 bits, a size of 4 GiB + 1 would count as 1
// byte and get no more than the floor, so a large but honest snapshot would be refused.
TEST(Snapshot, UnpackLimitsCountInSixtyFourBits) {
  const SnapshotLimits d;
  EXPECT_EQ(unpack_limit(0, d), kUnpackFloor);
  // At 1 MiB compressed the ratio outweighs the floor, and multiplying by 2^20 is the same as
  // shifting the ratio by 20.
  EXPECT_EQ(unpack_limit(1 << 20, d), kUnpackRatio << 20);
  // Past 4 GiB compressed the ratio still counts the whole size, up to the cap, never wrapping.
  EXPECT_EQ(unpack_limit((uint64_t{1} << 32) + 1, {.unpacked = UINT64_MAX}), ((uint64_t{1} << 32) + 1) * kUnpackRatio);
  EXPECT_EQ(unpack_limit(uint64_t{5} << 30, d), kUnpackLimit);
  // This size times the ratio doesn't fit in 64 bits, so the result has to stop at the cap instead
  // of wrapping to a small limit.
  EXPECT_EQ(unpack_limit(UINT64_MAX, {.unpacked = UINT64_MAX}), UINT64_MAX);
}

// A gzip member of `blocks` stored blocks of 65,535 bytes each, made as it is read: more than
// 4 GiB compressed costs no memory or disk.
class StoredBlocks {
 public:
  // Builds one block and the bytes around it. A stored block opens with a zero byte (not the last,
  // not compressed), then its length in two bytes, low first, then the complement of that length:
  // ff ff 00 00 for 65,535. The same block is served over and over, so one copy is enough.
  explicit StoredBlocks(uint64_t blocks) : blocks_(blocks), block_(5 + kLen) {
    block_[1] = kLen & 0xff;
    block_[2] = kLen >> 8;
    block_[3] = static_cast<uint8_t>(~block_[1]);
    block_[4] = static_cast<uint8_t>(~block_[2]);
    for (size_t i = 0; i < kLen; ++i) block_[5 + i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    // Puts the database header at the start of the repeated block, so the unpacked data begins as
    // a SQLite file does.
    std::memcpy(block_.data() + 5, kSqliteMagic.data(), kSqliteMagic.size());
    const uLong one = crc32(0, block_.data() + 5, kLen);
    uLong crc = crc32(0, nullptr, 0);
    // Joins the checksum of one block to the running one by length, so over 4 GiB of output gets
    // its CRC without being made or read here.
    for (uint64_t b = 0; b < blocks_; ++b) crc = crc32_combine(crc, one, kLen);
    const uint64_t size = blocks_ * kLen;
    head_ = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    // An empty stored block with the last-block bit set, length 0 and complement ffff. It ends the
    // deflate data, as none of the repeated blocks carries that bit.
    tail_ = std::string("\x01\0\0\xff\xff", 5);
    for (int i = 0; i < 4; ++i) tail_ += static_cast<char>((crc >> (8 * i)) & 0xff);
    // The gzip trailer keeps the size modulo 2^32, low byte first. For 65,540 blocks the output is
    // 4,295,163,900 bytes, so the field holds 196,604.
    for (int i = 0; i < 4; ++i) tail_ += static_cast<char>((size >> (8 * i)) & 0xff);
  }
  uint64_t size() const { return head_.size() + blocks_ * block_.size() + tail_.size(); }
  uint64_t unpacked() const { return blocks_ * kLen; }
  // Fills the buffer from the head, the repeated block and the tail in turn, crossing from one to
  // the next within a call. A short count comes just at the end of the member, and a call after
  // that returns 0.
  size_t read(std::span<uint8_t> buf) {
    size_t n = 0;
    while (n < buf.size()) {
      std::string_view from;
      if (at_ < head_.size()) {
        from = std::string_view(head_).substr(at_);
      } else if (at_ < head_.size() + blocks_ * block_.size()) {
        // Position inside the current copy of the block: the bytes served since the head, modulo
        // the block's 65,540 bytes.
        const uint64_t in = (at_ - head_.size()) % block_.size();
        from = std::string_view(reinterpret_cast<const char*>(block_.data()) + in, block_.size() - in);
      } else if (at_ < size()) {
        from = std::string_view(tail_).substr(at_ - head_.size() - blocks_ * block_.size());
      } else {
        break;
      }
      const size_t k = std::min(from.size(), buf.size() - n);
      std::memcpy(buf.data() + n, from.data(), k);
      n += k;
      at_ += k;
    }
    return n;
  }

 private:
  // The largest length a stored block's 16-bit field can hold.
  static constexpr size_t kLen = 65535;
  uint64_t blocks_;
  std::vector<uint8_t> block_;
  std::string head_, tail_;
  // Bytes handed out so far. It moves forward and isn't reset, so an object serves its member
  // once.
  uint64_t at_ = 0;
};

TEST(Snapshot, UnpacksASnapshotOverFourGibibytesCompressed) {
  StoredBlocks gz(65'540);
  // Guards the premise: 65,540 blocks of 65,540 bytes plus 23 bytes of head and tail make
  // 4,295,491,623, just over 2^32.
  ASSERT_GT(gz.size(), uint64_t{1} << 32);
  uint64_t out = 0;
  // The source returns 0 at the end of the data, and the sink counts bytes without keeping them,
  // so the test runs in little memory. Both the returned total and the sink's count must match.
  auto got = gunzip_stream([&](std::span<uint8_t> buf) -> Result<size_t> { return gz.read(buf); },
                           [&](std::span<const uint8_t> b) -> Result<void> {
                             out += b.size();
                             return {};
                           },
                           unpack_limit(gz.size(), {}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, gz.unpacked());
  EXPECT_EQ(out, gz.unpacked());
}

// An empty catalog starts from a snapshot at sequence 1000 but not at 999. Having nothing to start
// from is a success without a value, while a bad checksum or bad gzip is an error that leaves the
// catalog empty.
TEST(Snapshot, BootstrapAnEmptyCatalog) {
  struct Row {
    const char* name;
    std::optional<int64_t> seq;  // none: the server has none
    bool upper_sha = false;
    bool not_gzip = false;
    std::optional<int64_t> started;
    std::string error;
  };
  const Row rows[] = {
      {"no snapshot", std::nullopt, false, false, std::nullopt, ""},
      {"999 is too early", 999, false, false, std::nullopt, ""},
      {"1000", 1000, false, false, 1000, ""},
      {"checksum in upper case", 1000, true, false, std::nullopt, "bad reply: the snapshot doesn't match its checksum"},
      {"not gzip", 1000, false, true, std::nullopt, "bad reply: snapshot unpack: incorrect header check"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TmpDir tmp;
    SnapshotBed bed;
    if (row.seq) {
      std::string gz = bed.make_snapshot(*row.seq);
      std::string sha = base::sha256_hex({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()});
      // Still the same digest as a number, so this row shows that the checksum is compared as text
      // in lower case.
      if (row.upper_sha)
        for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (row.not_gzip) {
        gz = "not gzip";
        // Computed again for the replaced bytes, so the checksum passes and the failure has to
        // come from unpacking.
        sha = base::sha256_hex({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()});
      }
      bed.log.put_snapshot(bed.lib, bed.schema, *row.seq, gz, sha);
    }
    Catalog cat = bed.open("b.db");
    LogCapture logs;
    auto got = bed.client.bootstrap(cat);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), row.error);
      EXPECT_TRUE(dump_synced(cat.conn).empty());
      EXPECT_EQ(cat.is_empty().value(), true);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->has_value(), row.started.has_value());
      if (row.started) {
        EXPECT_EQ((*got)->seq, *row.started);
        EXPECT_EQ(cat.pull_cursor().value(), *row.started);
        EXPECT_EQ(dump_synced(cat.conn), bed.source_rows);
        EXPECT_EQ(logs.matching("started from a snapshot").size(), 1u);
      }
    }
    EXPECT_EQ(bed.server.requests("GET", bed.snapshot_path()).size(), 1u);
    // A download follows when the newest sequence is at least 1000. With no snapshot the optional
    // compares as less than any number, so the row expects 0 requests, and the path ending in 0 is
    // just a filler.
    EXPECT_EQ(bed.server.requests("GET", bed.snapshot_path() + "/" + std::to_string(row.seq.value_or(0))).size(),
              row.seq >= 1000 ? 1u : 0u);
    EXPECT_TRUE(tmp.empty());
  }
}

// Sets both file times one hour back, which is old enough for the sweep to take the folder.
void make_old(const std::filesystem::path& p) {
  const int64_t then = base::wall_now().seconds - 3600;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A killed run's unpacked snapshot folder is swept when the next one is made; the folder of a
// load under way, a young one and other folders stay.
TEST(Snapshot, SweepsTheFoldersOfKilledRuns) {
  TmpDir tmp;
  SnapshotBed bed;
  const std::string gz = bed.make_snapshot(1000);
  const std::string sha = base::sha256_hex({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()});
  bed.log.put_snapshot(bed.lib, bed.schema, 1000, gz, sha);
  const auto folder = [&](const char* name) { return tmp.dir.path() / name; };
  struct Case {
    const char* name;
    bool old;
    bool stays;
  };
  const Case cases[] = {
      {"brisolt-snapshot-killed", true, false},
      {"brisolt-snapshot-young", false, true},
      {"other-folder", true, true},
  };
  // Every folder is first made old, and the young ones are then set back to now. The file is
  // written before the ageing because adding an entry to a folder renews the folder's modification
  // time.
  for (const auto& c : cases) {
    std::filesystem::create_directory(folder(c.name));
    std::ofstream(folder(c.name) / "snapshot.db") << "left";
    make_old(folder(c.name));
  }
  for (const auto& c : cases)
    if (!c.old) std::filesystem::last_write_time(folder(c.name), std::filesystem::file_time_type::clock::now());

  Catalog cat = bed.open("b.db");
  // Starts away from the expected 0, so the check below also fails if the callback didn't run.
  size_t swept_during = 99;
  auto r = bed.client.with_snapshot(cat, 1000, sha, [&](const std::filesystem::path& file) {
    // The folder of this load, unchanged for an hour as far as the clock can tell, is still held.
    make_old(file.parent_path());
    // Counts 0 although this load's folder looks an hour old: the killed run's folder went when
    // this one was made, and the rest are held, young or differently named.
    swept_during = sweep_snapshot_folders(tmp.dir.path());
    EXPECT_TRUE(std::filesystem::exists(file));
    auto loaded = cat.load_snapshot(file);
    return loaded ? Result<catalog::SnapshotInfo>(*loaded)
                  : std::unexpected(Error::from_catalog(std::move(loaded.error())));
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(swept_during, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(folder(c.name)), c.stays);
  }
  EXPECT_EQ(dump_synced(cat.conn), bed.source_rows);
}

// Serves bytes that would cost far more than a real snapshot and checks that each is cut off by
// the right limit. The checksums are correct, so no row fails merely for a mismatch.
TEST(Snapshot, HostileDownloadsCostBoundedMemoryAndDisk) {
  using testing::server::Fault;
  // Starts with a real database header so that the content check lets it through and the size
  // limit is what stops it.
  const std::string bomb = gzip_zeros(kSqliteMagic, uint64_t{200} << 20);
  const std::string zeros = gzip_zeros("", uint64_t{100} << 20);
  struct Row {
    const char* name;
    std::string gz;  // stored on the server with its right checksum
    std::optional<Fault> fault;
    SnapshotLimits limits;
    std::string error;
  };
  const Row rows[] = {
      // Bytes with no end: held to the download limit, on disk, never in memory.
      {"endless body",
       "x",
       Fault::endless(200, "", size_t{256} << 20),
       {.download = uint64_t{8} << 20},
       "bad reply: snapshot download: the snapshot is larger than 8388608 bytes"},
      // 200 KB that unpack to 200 MiB: stopped at the floor (the ratio allows less).
      {"gzip bomb",
       bomb,
       std::nullopt,
       {},
       fmt::format("bad reply: snapshot unpack: the snapshot unpacks to more than {} bytes", kUnpackFloor)},
      // Refused after the first block, not after 100 MiB.
      {"not a database", zeros, std::nullopt, {}, "bad reply: snapshot unpack: not a SQLite database"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TmpDir tmp;
    SnapshotBed bed;
    Catalog cat = bed.open("b.db");
    // No source catalog is made here, so the schema comes from the client's own; stored under
    // another, the snapshot wouldn't be the one asked for.
    bed.schema = cat.schema_version().value();
    const std::string sha = base::sha256_hex({reinterpret_cast<const uint8_t*>(row.gz.data()), row.gz.size()});
    bed.log.put_snapshot(bed.lib, bed.schema, 2000, row.gz, sha);
    // Set on the download route and not on the query for the newest, so the client gets as far as
    // fetching the body.
    if (row.fault) bed.server.fault("GET", "/v1/libraries/{lib}/snapshot/{seq}", *row.fault);
    bed.client.set_snapshot_limits_for_tests(row.limits);
    auto got = bed.client.bootstrap(cat);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), row.error);
    EXPECT_EQ(cat.is_empty().value(), true);
    EXPECT_TRUE(tmp.empty());
    // What the server wrote before the client hung up: the limit and the sockets' buffers.
    if (row.fault) {
      // For this row that is 8 MiB plus 32 MiB, so under 40 MiB may leave the server.
      EXPECT_LT(bed.server.endless_bytes(), row.limits.download + (uint64_t{32} << 20));
    }
  }
}

// A catalog whose cursor lies before the trimmed part of the log can't catch up page by page. It
// starts over from a snapshot if one reaches the trim at 5000; one at 4999 would leave a gap, so
// the run fails and the cursor stays put.
TEST(Snapshot, RestartAfterTheServerTrimmedItsLog) {
  struct Row {
    const char* name;
    int64_t snapshot;
    bool ok;
    size_t cap = kRequestsPerRun;
  };
  const Row rows[] = {{"snapshot below the trim", 4999, false},
                      {"snapshot at the trim", 5000, true},
                      // The restart is a request of the run: with a cap of one, no page follows it.
                      {"restart at the cap", 5000, true, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SnapshotBed bed;
    std::string gz = bed.make_snapshot(row.snapshot);
    bed.log.put_snapshot(bed.lib, bed.schema, row.snapshot, gz);
    bed.log.trim(bed.lib, 5000);
    Catalog cat = bed.open("b.db");
    // A catalog that took in a little of the log long ago.
    auto early = pulled_library(bed.library, LibraryShape{.photos = 1, .extras = false}, 1, 0x300);
    ASSERT_TRUE(cat.ingest_synced(early.ops));
    auto report = bed.client.sync(cat, RunLimits{.requests = row.cap});
    if (!row.ok) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(),
                "bad reply: this computer was away too long to catch up with this version of Brisolt; update it");
      EXPECT_EQ(cat.pull_cursor().value(), early.ops.back().server_seq);
      continue;
    }
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->started_from, 5000);
    EXPECT_EQ(report->applied, 1u);
    EXPECT_EQ(cat.pull_cursor().value(), 5000);
    auto pulls = bed.server.requests("GET", bed.ops_path());
    // The first request is the one from the old cursor that the trimmed log can't serve; the
    // second goes on from the snapshot. A cap of one leaves no room for the second.
    ASSERT_EQ(pulls.size(), row.cap == 1 ? 1u : 2u);
    if (row.cap > 1) {
      EXPECT_EQ(pulls[1].query, "after=5000&limit=5000");
    }
    // The catalog held rows of its own before, yet ends with exactly the source's.
    EXPECT_EQ(dump_synced(cat.conn), bed.source_rows);
  }
}

// A first snapshot is due at cursor 5000, and a later one 20,000 past the newest: 10,000 + 20,000
// = 30,000, so 29,999 is too early. Ops still waiting to be pushed hold the upload back.
TEST(Snapshot, UploadWhenDue) {
  struct Row {
    const char* name;
    std::optional<int64_t> newest;
    int64_t cursor;
    bool pending;
    bool upload;
  };
  const Row rows[] = {
      {"first, cursor 4999", std::nullopt, 4999, false, false},
      {"first, cursor 5000", std::nullopt, 5000, false, true},
      {"newest 10000, cursor 29999", 10000, 29999, false, false},
      {"newest 10000, cursor 30000", 10000, 30000, false, true},
      {"one op still to push", std::nullopt, 5000, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TmpDir tmp;
    SnapshotBed bed;
    Catalog cat = bed.open("a.db");
    bed.schema = cat.schema_version().value();
    if (row.newest) bed.log.put_snapshot(bed.lib, bed.schema, *row.newest, "old");
    ASSERT_TRUE(cat.ingest_synced(pulled_library(bed.library, LibraryShape{.photos = 3}, 1).ops));
    ASSERT_TRUE(cat.set_pull_cursor(row.cursor));
    if (row.pending) {
      // A local change not yet pushed, at a cursor where an upload would otherwise be due.
      ASSERT_TRUE(cat.commit_all(keywords(1, 0x900)));
    }
    auto up = bed.client.maybe_snapshot(cat);
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->has_value(), row.upload);
    if (row.upload) {
      EXPECT_EQ(**up, row.cursor);
      auto stored = bed.log.snapshot(bed.lib, bed.schema, row.cursor);
      ASSERT_TRUE(stored);
      // What went up starts another catalog with the same rows.
      Catalog fresh = bed.open("fresh.db");
      auto info = bed.client.with_snapshot(fresh, row.cursor, stored->sha256, [&](const std::filesystem::path& f) {
        auto r = fresh.load_snapshot(f);
        return r ? Result<catalog::SnapshotInfo>(*r) : std::unexpected(Error::from_catalog(r.error()));
      });
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(dump_synced(fresh.conn), dump_synced(cat.conn));
    }
    // Within half an hour no check is made at all; after it, one is.
    size_t asked = bed.server.requests("GET", bed.snapshot_path()).size();
    // The newest snapshot is asked for once in every row, even where no upload follows, so the
    // half-hour wait below starts from that check.
    EXPECT_EQ(asked, 1u);
    bed.clock.advance(std::chrono::seconds(1799));
    ASSERT_TRUE(bed.client.maybe_snapshot(cat));
    EXPECT_EQ(bed.server.requests("GET", bed.snapshot_path()).size(), asked);
    // Brings the total to 1800 seconds, so the wait ends at exactly half an hour and not after it.
    bed.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(bed.client.maybe_snapshot(cat));
    EXPECT_EQ(bed.server.requests("GET", bed.snapshot_path()).size(), asked + 1);
    EXPECT_TRUE(tmp.empty());
  }
}

// A catalog whose rows no loader takes uploads nothing; the run goes on and reports the damage
// so that the window can tell it.
TEST(Snapshot, ADamagedCatalogUploadsNothingAndTheRunSaysSo) {
  SnapshotBed bed;
  Catalog cat = bed.open("a.db");
  ASSERT_TRUE(cat.ingest_synced(pulled_library(bed.library, LibraryShape{.photos = 2}, 1).ops));
  // Past the 5000 needed for a first snapshot, so an upload is due and the damage is what prevents
  // it.
  ASSERT_TRUE(cat.set_pull_cursor(6000));
  // Written straight through the connection, to put in a rating that the snapshot's own checks
  // then reject.
  ASSERT_TRUE(cat.conn.exec("UPDATE assets SET rating = 9"));
  LogCapture logs;
  auto report = bed.client.sync(cat);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->uploaded);
  ASSERT_TRUE(report->damaged);
  EXPECT_NE(report->damaged->find("has a bad rating"), std::string::npos) << *report->damaged;
  EXPECT_EQ(logs.matching("snapshot not made: catalog: corrupt catalog: ").size(), 1u);
  EXPECT_TRUE(bed.server.requests("PUT", "/v1/libraries/" + bed.lib + "/snapshot/6000").empty());
}

// A server that answers 503 to the upload costs the run its snapshot and nothing else. The
// half-hour wait applies afterwards, so the 9 seconds the server named don't bring an earlier try.
TEST(Snapshot, ARefusedUploadDoesNotFailTheRun) {
  SnapshotBed bed;
  Catalog cat = bed.open("a.db");
  ASSERT_TRUE(cat.ingest_synced(pulled_library(bed.library, LibraryShape{.photos = 1}, 1).ops));
  ASSERT_TRUE(cat.set_pull_cursor(6000));
  bed.server.fault("PUT", "/v1/libraries/{lib}/snapshot/{seq}", Fault::reply(503).header("retry-after", "9"));
  LogCapture logs;
  auto report = bed.client.sync(cat);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->uploaded);
  auto lines = logs.matching("snapshot not made: server says wait 9s");
  EXPECT_EQ(lines.size(), 1u);
  // The refused check counts: the next comes half an hour later.
  const std::string put = "/v1/libraries/" + bed.lib + "/snapshot/6000";
  EXPECT_EQ(bed.server.requests("PUT", put).size(), 1u);
  bed.clock.advance(std::chrono::seconds(1799));
  ASSERT_TRUE(bed.client.sync(cat));
  EXPECT_EQ(bed.server.requests("PUT", put).size(), 1u);
  bed.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bed.client.sync(cat));
  EXPECT_EQ(bed.server.requests("PUT", put).size(), 2u);
}

}  // namespace
}  // namespace brisolt::sync
