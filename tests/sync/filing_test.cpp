/*
 * Checks how a photo original is filed on disk: given a media file's hash, size, name and capture
 * time, file_with picks a folder and name under a root, and a fill callback supplies the bytes.
 * Most tests build a table of cases, run each in its own temporary root, and compare the returned
 * path, the bytes and the whole tree of files, so a leftover partial file fails them as surely as
 * a wrong name. The fills stand for the source of the bytes: they write, fail, stop or start
 * another transfer part-way. The last tests sweep up abandoned partial files and make one disk
 * operation after another fail.
 */
#include "sync/filing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>

#include "base/clock.h"
#include "base/hash.h"
#include "support/fixtures.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using catalog::query::MediaFile;

// The same size and seed give the same bytes on every run, so a failure can be repeated. Different
// seeds give files of equal length that differ in content, which the collision test needs.
std::string bytes_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string hash_of(std::string_view s) {
  return base::blake3_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The span only points into the string, so the string has to outlive the write that uses it.
std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// wherever the expected bytes are not empty.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the bytes can be read back, or
// the file's times changed, straight after the call.
void filing_write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every regular file under the root, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // Iterating over a root that does not exist would throw; here it counts as holding no files.
  if (!fs::exists(root)) return out;
  // Hidden files are included, so a leftover partial file shows up, while empty folders do not.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Hash and size come from the bytes given here, not from what the fill later writes. A test can
// therefore declare one content and deliver another.
MediaFile media_file(std::string_view bytes, std::string name, std::optional<std::string> capture) {
  MediaFile f;
  f.blake3 = hash_of(bytes);
  f.size = static_cast<int64_t>(bytes.size());
  f.name = std::move(name);
  f.capture_time = std::move(capture);
  return f;
}

// A fill that writes the bytes in blocks of `block`.
Fill writes(std::string bytes, size_t block = 4096) {
  // The closure owns its bytes, so a fill can sit in a case table after the string it was made
  // from is gone. It stops at the first refused write and hands that error back, which is how a
  // refusal by Hashing becomes the result of the transfer.
  return [bytes = std::move(bytes), block](Hashing& out) -> IoResult<bool> {
    // The last block is cut to what is left: 10,000 bytes in blocks of 4096 go out as 4096, 4096
    // and 1808. A block of zero would never advance.
    for (size_t at = 0; at < bytes.size(); at += block)
      if (auto w = out.write_all(span_of(std::string_view(bytes).substr(at, block))); !w)
        return std::unexpected(w.error());
    return true;
  };
}

// A capture time with a hyphen as its fifth character gives a year folder and a day folder; a
// missing, shorter or differently shaped one gives "undated". Only the last part of the name is
// kept, so "DCIM/100CANON/IMG_2.CR3" becomes "IMG_2.CR3" and no name can lead out of the folder.
// Where that part is empty, a dot or two, holds a NUL or looks like a partial file, the hash
// serves as the name.
TEST(FilingTest, FoldersAndNames) {
  const std::string bytes = bytes_of(10'000, 1);
  const std::string h = hash_of(bytes);
  struct Case {
    const char* label;
    std::optional<std::string> capture;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"dated", "2023-05-01T10:00:00.250", "IMG_1.JPG", "2023/2023-05-01/IMG_1.JPG"},
      {"date only", "1999-12-31", "a.jpg", "1999/1999-12-31/a.jpg"},
      {"no capture", std::nullopt, "IMG_1.JPG", "undated/IMG_1.JPG"},
      {"short capture", "2023-05", "b.jpg", "undated/b.jpg"},
      {"fifth not a hyphen", "20230501T100000", "c.jpg", "undated/c.jpg"},
      {"folders in the name", "2023-05-01", "DCIM/100CANON/IMG_2.CR3", "2023/2023-05-01/IMG_2.CR3"},
      {"absolute name", "2023-05-01", "/etc/passwd", "2023/2023-05-01/passwd"},
      {"name walking up", "2023-05-01", "../../..", "2023/2023-05-01/" + h},
      {"name of a dot", "2023-05-01", ".", "2023/2023-05-01/" + h},
      {"empty name", "2023-05-01", "", "2023/2023-05-01/" + h},
      {"trailing slash", "2023-05-01", "photos/", "2023/2023-05-01/" + h},
      {"NUL in the name", "2023-05-01", std::string("a\0b.jpg", 7), "2023/2023-05-01/" + h},
      {"a partial file's name", "2023-05-01", ".brisolt-0123456789abcdef-dl.part", "2023/2023-05-01/" + h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir root;
    auto filed = file_with(media_file(bytes, c.name, c.capture), root.path(), kFromServer, nullptr, writes(bytes));
    ASSERT_TRUE(filed) << filed.error().message;
    // The result has two layers: the outer one tells failure from success, the inner one is empty
    // when the source did not have the photo.
    ASSERT_TRUE(*filed);
    EXPECT_EQ(**filed, root.path() / c.want);
    EXPECT_EQ(tree(root.path()), std::set<std::string>{c.want});
    EXPECT_EQ(read(**filed), bytes);
  }
}

// A bad hash or a date that is shaped like one but impossible ends in EINVAL before the fill is
// asked for bytes and before any folder is made. "2023-05" is merely undated in the test above,
// whereas "2023-13-01" is refused here.
TEST(FilingTest, MalformedHashesAndDatesMakeNothing) {
  const std::string bytes = bytes_of(100, 2);
  const std::string h = hash_of(bytes);
  struct Case {
    const char* label;
    std::string blake3;
    std::optional<std::string> capture;
  };
  // Two cases get past simpler checks. The hash walking up is 12 characters of "../" plus 52 hash
  // digits, 64 in all, so its length is right. The date walking up has its hyphen in fifth place,
  // so it is not taken for undated.
  const Case cases[] = {
      {"upper-case hash",
       [&] {
         std::string u = h;
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }(),
       "2023-05-01"},
      {"short hash", h.substr(0, 63), "2023-05-01"},
      {"long hash", h + "0", "2023-05-01"},
      {"hash walking up", "../../../../" + h.substr(12), "2023-05-01"},
      {"date walking up", h, "../.-../../x"},
      {"month 13", h, "2023-13-01"},
      {"month 0", h, "2023-00-10"},
      {"day 32", h, "2023-05-32"},
      {"letters", h, "abcd-ef-gh"},
      {"slash in the date", h, "2023-05/01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir root;
    MediaFile f = media_file(bytes, "a.jpg", c.capture);
    f.blake3 = c.blake3;
    bool called = false;
    // The root passed in does not exist yet, so its absence afterwards shows that nothing was
    // created, not even an empty folder.
    auto filed = file_with(f, root.path() / "originals", kFromServer, nullptr, [&](Hashing&) -> IoResult<bool> {
      called = true;
      return true;
    });
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error().err, EINVAL) << filed.error().message;
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(root.path() / "originals"));
  }
}

// A taken name gets the first free number before its extension, unless a file already there is the
// same original, in which case that one is returned. With "x" in IMG.JPG and the photo's own bytes
// in IMG-1.JPG, the answer is IMG-1.JPG and no IMG-2.JPG appears. Equal size is not enough to
// count as the same.
TEST(FilingTest, CollisionsAndTheSameOriginal) {
  const std::string bytes = bytes_of(5000, 3);
  struct Case {
    const char* label;
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;  // name, bytes
    std::string want;
  };
  const Case cases[] = {
      {"free name", "IMG.JPG", {}, "IMG.JPG"},
      {"taken by another file", "IMG.JPG", {{"IMG.JPG", "other"}}, "IMG-1.JPG"},
      {"taken twice", "IMG.JPG", {{"IMG.JPG", "other"}, {"IMG-1.JPG", "more"}}, "IMG-2.JPG"},
      {"same size, other bytes", "IMG.JPG", {{"IMG.JPG", bytes_of(5000, 4)}}, "IMG-1.JPG"},
      {"no extension", "README", {{"README", "x"}}, "README-1"},
      {"the same original there", "IMG.JPG", {{"IMG.JPG", bytes}}, "IMG.JPG"},
      {"the same original numbered", "IMG.JPG", {{"IMG.JPG", "x"}, {"IMG-1.JPG", bytes}}, "IMG-1.JPG"},
      {"a folder in the way", "IMG.JPG", {{"IMG.JPG/inner", "x"}}, "IMG-1.JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir root;
    const fs::path dir = root.path() / "2024" / "2024-02-29";
    std::set<std::string> want_tree;
    for (const auto& [name, b] : c.before) {
      filing_write(dir / name, b);
      want_tree.insert("2024/2024-02-29/" + name);
    }
    // When the original is already there this name is in the set already, so the tree comparison
    // also catches a second copy.
    want_tree.insert("2024/2024-02-29/" + c.want);
    auto filed = file_with(media_file(bytes, c.name, "2024-02-29"), root.path(), kFromNearby, nullptr, writes(bytes));
    ASSERT_TRUE(filed) << filed.error().message;
    EXPECT_EQ(**filed, dir / c.want);
    EXPECT_EQ(read(**filed), bytes);
    EXPECT_EQ(tree(root.path()), want_tree);
    for (const auto& [name, b] : c.before) {
      if (name.find('/') == std::string::npos) {
        EXPECT_EQ(read(dir / name), b) << name;
      }
    }
  }
}

// Repeats a whole UTF-8 sequence, which the fill constructor of std::string cannot do because it
// repeats a single char.
std::string times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(FilingTest, NamesTooLongForTheDiskAreShortened) {
  // 255 bytes is as long as a file name gets: a longer one is cut at whole UTF-8 characters, its
  // extension and collision number kept.
  const std::string bytes = bytes_of(3000, 8);
  // With the four bytes of ".JPG" this makes exactly 255.
  const std::string a251 = std::string(251, 'a');
  struct Case {
    const char* label;
    std::string name;
    std::vector<std::string> before;  // names taken by other files
    std::string want;
  };
  // The stem gives way to what follows it. "-1.JPG" takes 6 bytes and leaves 249, "-10.JPG" takes
  // 7 and leaves 248. Of the 251 bytes left beside ".jpg", two-byte characters fill 250 (125 of
  // them), three-byte ones 249 (83) and four-byte ones 248 (62). 83 three-byte characters with
  // "-1.jpg" come to exactly 255, so that collision needs no further cut.
  const Case cases[] = {
      {"255 bytes fit", a251 + ".JPG", {}, a251 + ".JPG"},
      {"300 bytes", std::string(296, 'a') + ".JPG", {}, a251 + ".JPG"},
      {"300 bytes, its cut name taken",
       std::string(296, 'a') + ".JPG",
       {a251 + ".JPG"},
       std::string(249, 'a') + "-1.JPG"},
      {"255 bytes with a collision", a251 + ".JPG", {a251 + ".JPG"}, std::string(249, 'a') + "-1.JPG"},
      {"250 bytes with a collision",
       std::string(246, 'a') + ".JPG",
       {std::string(246, 'a') + ".JPG"},
       std::string(246, 'a') + "-1.JPG"},
      {"the tenth collision",
       a251 + ".JPG",
       {a251 + ".JPG", std::string(249, 'a') + "-1.JPG", std::string(249, 'a') + "-2.JPG",
        std::string(249, 'a') + "-3.JPG", std::string(249, 'a') + "-4.JPG", std::string(249, 'a') + "-5.JPG",
        std::string(249, 'a') + "-6.JPG", std::string(249, 'a') + "-7.JPG", std::string(249, 'a') + "-8.JPG",
        std::string(249, 'a') + "-9.JPG"},
       std::string(248, 'a') + "-10.JPG"},
      {"two-byte characters at the cut", times("\u00e9", 150) + ".jpg", {}, times("\u00e9", 125) + ".jpg"},
      {"three-byte characters at the cut", times("\u20ac", 100) + ".jpg", {}, times("\u20ac", 83) + ".jpg"},
      {"four-byte characters at the cut", times("\U0001F4F7", 75) + ".jpg", {}, times("\U0001F4F7", 62) + ".jpg"},
      {"a collision at the cut",
       times("\u20ac", 100) + ".jpg",
       {times("\u20ac", 83) + ".jpg"},
       times("\u20ac", 83) + "-1.jpg"},
      {"no extension", std::string(300, 'r'), {}, std::string(255, 'r')},
      {"an extension with no room for a stem", "a." + std::string(300, 'x'), {}, "a." + std::string(253, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir root;
    const fs::path dir = root.path() / "2024" / "2024-02-29";
    std::set<std::string> want_tree;
    for (const auto& name : c.before) {
      filing_write(dir / name, "another photo");
      // Confirms that the disk took the long name; otherwise the collision would be missing and
      // the case would test something else.
      ASSERT_EQ(read(dir / name), "another photo");
      want_tree.insert("2024/2024-02-29/" + name);
    }
    want_tree.insert("2024/2024-02-29/" + c.want);
    ASSERT_LE(c.want.size(), kNameMax);
    for (int pass = 0; pass < 2; ++pass) {  // filed again: found where it went, not filed twice
      // The folder in front must not count towards the length, or the name of exactly 255 bytes
      // would be cut.
      auto filed = file_with(media_file(bytes, "DCIM/" + c.name, "2024-02-29"), root.path(), kFromServer, nullptr,
                             writes(bytes));
      ASSERT_TRUE(filed) << filed.error().message;
      ASSERT_TRUE(*filed);
      EXPECT_EQ(**filed, dir / c.want);
      EXPECT_EQ(read(**filed), bytes);
      EXPECT_EQ(tree(root.path()), want_tree);
    }
  }
}

// Covers each way a fill can end. Only a complete, matching file is kept; a source that lacks the
// photo gives success with no path, and the other endings give an error whose message is compared
// in full.
TEST(FilingTest, WhatTheFillEndsWith) {
  const std::string bytes = bytes_of(70'000, 5);
  std::string wrong_last = bytes;
  // One flipped bit leaves the size right, so only the hash can tell the difference.
  wrong_last.back() ^= 1;
  std::atomic<bool> stop{false};
  struct Case {
    const char* label;
    Fill fill;
    const std::atomic<bool>* stop;
    std::string error;  // empty: filed or none
    bool filed;
  };
  // With 4096-byte blocks, 17 of them make 69,632 bytes, so the extra byte arrives in a last block
  // of 369 where 368 are allowed. With 65,536-byte blocks the second one would reach 131,072, well
  // past 70,000.
  const Case cases[] = {
      {"whole", writes(bytes), nullptr, "", true},
      {"last byte differs", writes(wrong_last), nullptr, std::string(kChecksumDiffers), false},
      {"short", writes(bytes.substr(0, 1000)), nullptr, std::string(kChecksumDiffers), false},
      // The catalog's size on both sides: one byte more is refused before it reaches the disk.
      {"one byte more", writes(bytes + "x"), nullptr, fmt::format("{} (70000 bytes)", kLargerThanThePhoto), false},
      {"one block past the size", writes(bytes + bytes, 65536), nullptr,
       fmt::format("{} (70000 bytes)", kLargerThanThePhoto), false},
      {"source lacks it", [](Hashing&) -> IoResult<bool> { return false; }, nullptr, "", false},
      {"source fails",
       [&](Hashing& out) -> IoResult<bool> {
         if (auto w = out.write_all(span_of(std::string_view(bytes).substr(0, 100))); !w)
           return std::unexpected(w.error());
         return std::unexpected(base::IoError{"peer went away", ECONNRESET});
       },
       nullptr, "peer went away", false},
      {"stopped mid-way",
       [&](Hashing& out) -> IoResult<bool> {
         if (auto w = out.write_all(span_of(std::string_view(bytes).substr(0, 100))); !w)
           return std::unexpected(w.error());
         // Set between two writes, so the first one goes through and the second is the one that
         // must notice the stop.
         stop = true;
         auto w = out.write_all(span_of(std::string_view(bytes).substr(100)));
         if (!w) return std::unexpected(w.error());
         return true;
       },
       &stop, std::string(kNotNeeded), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share this flag and a fill may set it, so each starts with it cleared.
    stop = false;
    testing::TempDir root;
    auto filed = file_with(media_file(bytes, "x.heic", "2022-01-02"), root.path(), kFromNearby, c.stop, c.fill);
    if (!c.error.empty()) {
      ASSERT_FALSE(filed);
      EXPECT_EQ(filed.error().message, c.error);
    } else {
      ASSERT_TRUE(filed) << filed.error().message;
      EXPECT_EQ(filed->has_value(), c.filed);
    }
    EXPECT_EQ(tree(root.path()), c.filed ? std::set<std::string>{"2022/2022-01-02/x.heic"} : std::set<std::string>{});
  }
}

TEST(FilingTest, ZeroBytes) {
  testing::TempDir root;
  // For an empty string the fill returns true without a single write, and the file must still be
  // made.
  auto filed = file_with(media_file("", "empty.txt", std::nullopt), root.path(), kFromServer, nullptr, writes(""));
  ASSERT_TRUE(filed && *filed);
  EXPECT_EQ(fs::file_size(**filed), 0u);
  EXPECT_EQ(tree(root.path()), std::set<std::string>{"undated/empty.txt"});
}

TEST(FilingTest, OnePartialFilePerTransfer) {
  const std::string bytes = bytes_of(1000, 6);
  testing::TempDir root;
  const MediaFile f = media_file(bytes, "a.jpg", "2021-03-04");
  // Starts as a success without a path, so the check for a refusal below fails if the fill never
  // ran.
  IoResult<std::optional<fs::path>> inner = std::optional<fs::path>();
  // The other two transfers run inside this fill, on the same thread, so they are certain to
  // overlap with the outer one. The inner one has to be refused at once: waiting for the outer
  // transfer would never end.
  auto outer = file_with(f, root.path(), kFromNearby, nullptr, [&](Hashing& out) -> IoResult<bool> {
    if (auto w = out.write_all(span_of(std::string_view(bytes).substr(0, 10))); !w) return std::unexpected(w.error());
    // The same original from the same source while this one writes: refused, not shared.
    inner = file_with(f, root.path(), kFromNearby, nullptr, writes(bytes));
    // From the other source it goes its own way.
    auto other = file_with(f, root.path(), kFromServer, nullptr, writes(bytes));
    EXPECT_TRUE(other && *other);
    if (auto w = out.write_all(span_of(std::string_view(bytes).substr(10))); !w) return std::unexpected(w.error());
    return true;
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().err, EBUSY);
  ASSERT_TRUE(outer && *outer);
  // Whichever came second found the identical file in place.
  EXPECT_EQ(tree(root.path()), std::set<std::string>{"2021/2021-03-04/a.jpg"});
  EXPECT_EQ(read(**outer), bytes);
}

// Sets both the access and the modification time an hour back. The assertion returns only from
// this helper, so the calling test goes on after a failure.
void make_old(const fs::path& p) {
  const int64_t then = base::wall_now().seconds - 3600;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// What a killed transfer leaves is swept; what a transfer under way holds, a young partial file
// and anything that is not one of filing's partial files stay.
TEST(FilingTest, SweepsThePartialFilesOfKilledTransfers) {
  testing::TempDir root;
  struct Case {
    const char* path;
    bool old;
    bool stays;
  };
  // Both the name and the place decide. The first two are old, carry a partial file's name and lie
  // in a day folder or in "undated", so they go. The same name directly in a year folder or under
  // "other" stays, however old.
  const Case cases[] = {
      {"2021/2021-03-04/.brisolt-0123456789abcdef-dl.part", true, false},
      {"undated/.brisolt-0123456789abcdef-nb.part", true, false},
      {"2021/2021-03-05/.brisolt-0123456789abcdef-dl.part", false, true},
      {"2021/2021-03-04/a.jpg", true, true},
      {"2021/2021-03-04/.a.jpg.part", true, true},
      {"2021/.brisolt-0123456789abcdef-dl.part", true, true},
      {"other/.brisolt-0123456789abcdef-dl.part", true, true},
  };
  for (const auto& c : cases) {
    filing_write(root / c.path, "left");
    // Has to follow the write, which sets the modification time to now.
    if (c.old) make_old(root / c.path);
  }
  // A transfer under way whose partial file has not changed for an hour.
  const std::string bytes = bytes_of(1000, 7);
  const MediaFile f = media_file(bytes, "held.jpg", "2021-03-04");
  // A value the sweep cannot return with so few files, so a fill that never ran is not mistaken
  // for a sweep.
  size_t swept_while_held = 99;
  auto filed = file_with(f, root.path(), kFromServer, nullptr, [&](Hashing& out) -> IoResult<bool> {
    if (auto w = out.write_all(span_of(bytes)); !w) return std::unexpected(w.error());
    // The partial file is named after the first 16 hash digits and a suffix for the source, "-dl"
    // for the server. It is aged after the write, which would have made it young again, so age
    // alone would let the sweep take it.
    make_old(root / "2021/2021-03-04" / (".brisolt-" + f.blake3.substr(0, 16) + "-dl.part"));
    swept_while_held = sweep_partials(root.path());
    return true;
  });
  ASSERT_TRUE(filed && *filed);
  EXPECT_EQ(read(**filed), bytes);
  // Just the first two cases: the held partial file is neither removed nor counted.
  EXPECT_EQ(swept_while_held, 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(root / c.path), c.stays);
  }
  EXPECT_EQ(sweep_partials(root / "missing"), 0u);
}

// Fails the Nth write, fsync or rename (counted together) with `err`; a write may also take
// only part of its bytes.
struct Faulty {
  // Calls count from one, so zero means that nothing fails.
  int fail_at = 0;
  int calls = 0;
  int err = EIO;
  bool fired = false;
  base::FileOps ops;

  // The lambdas hold a pointer to this object, so it must stay in place and outlive the transfer
  // that uses its ops; a copy's ops would still count in the original. Opening is passed through
  // and not counted.
  Faulty() {
    ops.open = filing_ops().open;
    ops.write = [this](int fd, const void* b, size_t n) -> ssize_t {
      if (fail()) return -1;
      // Short writes make the writer loop.
      return ::write(fd, b, n > 1 ? n / 2 : n);
    };
    ops.fsync = [this](int fd) { return fail() ? -1 : ::fsync(fd); };
    ops.rename = [this](const char* a, const char* b) { return fail() ? -1 : filing_ops().rename(a, b); };
  }
  // Fires once at most, because the count moves past fail_at and later calls go through. That lets
  // a retry succeed. Callers return -1 straight after, with errno still set.
  bool fail() {
    if (++calls != fail_at) return false;
    fired = true;
    errno = err;
    return true;
  }
};

// Moves a single failure through the whole transfer, one call further each time, for each error
// code. Whatever the call, the result is either the complete file under the next free name or
// nothing new at all.
TEST(FilingTest, FaultLoopLeavesNoPartialAndNoWrongFile) {
  const std::string bytes = bytes_of(20'000, 7);
  for (int err : {EIO, ENOSPC, EINTR}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("errno {} at call {}", err, n));
      testing::TempDir root;
      const fs::path dir = root.path() / "2020" / "2020-06-07";
      // Taking the wanted name forces the numbered one, and shows that a failure during the rename
      // does not harm a file already there.
      filing_write(dir / "a.jpg", "someone else's");
      Faulty faulty;
      faulty.fail_at = n;
      faulty.err = err;
      auto filed = file_with(media_file(bytes, "a.jpg", "2020-06-07"), root.path(), kFromServer, nullptr, writes(bytes),
                             faulty.ops);
      // An interrupted write is retried: it never ends a transfer.
      if (filed) {
        ASSERT_TRUE(*filed);
        EXPECT_EQ(**filed, dir / "a-1.jpg");
        EXPECT_EQ(read(**filed), bytes);
        EXPECT_EQ(tree(root.path()), (std::set<std::string>{"2020/2020-06-07/a.jpg", "2020/2020-06-07/a-1.jpg"}));
      } else {
        // A transfer may fail only because of the injected error.
        EXPECT_TRUE(faulty.fired);
        EXPECT_EQ(tree(root.path()), std::set<std::string>{"2020/2020-06-07/a.jpg"});
      }
      EXPECT_EQ(read(dir / "a.jpg"), "someone else's");
      // No failure fired, so n is past the last call and every position has been tried. Success
      // alone is no reason to stop, as a retried call also ends in success.
      if (!faulty.fired) break;
      // Ends the test should the number of calls never run out.
      ASSERT_LT(n, 1000);
    }
  }
}

}  // namespace
}  // namespace brisolt::sync
