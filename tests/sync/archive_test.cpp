/*
 * Uploads local files to a test server and checks what arrived, what was refused and what was
 * cleaned up afterwards. The first fixture drives one put_archive call at a time, as a single
 * request or as start, parts and completion. The second builds on it and runs archive_pass over a
 * catalog of photos, reading back the ledger state, the events and the log. Faults go in before
 * the request they are meant to hit. The request log, the stored objects and the progress list
 * last for a whole test, so loops use a new key per case or clear what they count.
 */
#include "sync/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "support/log_capture.h"
#include "sync/media_bed.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using testing::server::Fault;
using testing::server::Response;
using namespace std::chrono_literals;

constexpr uint64_t MiB = uint64_t{1} << 20;
// The pattern leaves library, kind and key open, so a fault or route set on it catches the PUT of
// every file in a pass. Tests that aim at one file use object(key) instead.
constexpr std::string_view kObject = "/v1/libraries/{lib}/media/{kind}/{key}";

std::string sha256_of(std::string_view s) {
  return base::sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A file of `size` zero bytes that takes no disk space, and its SHA-256.
std::string sparse(const fs::path& p, uint64_t size) {
  // O_TRUNC matters because some tests write the same name again at another size: the old content
  // goes first, and the bytes that ftruncate then adds read as zeros.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  base::Sha256 sha;
  // One zero block is hashed again and again, so memory stays at 1 MiB however large the file is.
  // For 2 MiB + 1 bytes the loop feeds 1 MiB, 1 MiB and then 1 byte.
  const std::string zeros(MiB, '\0');
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, MiB);
    sha.update(zeros.data(), n);
    left -= n;
  }
  return sha.finish_hex();
}

// The stream is closed when the function returns, so the bytes are in the file before a caller
// starts an upload. An existing file of that name is replaced.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class ArchiveUploadTest : public ::testing::Test, public MediaBed {
 protected:
  // Byte counts in the order the progress callback got them. Nothing here empties the list between
  // uploads, so a loop that checks it clears it before each case.
  std::vector<uint64_t> confirmed;
  std::function<void(uint64_t)> progress() {
    // The callback holds a pointer to the fixture, so it must not be called after the test has
    // ended.
    return [this](uint64_t n) { confirmed.push_back(n); };
  }
  std::string object(std::string_view key) const { return media_path("media/archive/" + std::string(key)); }
  // Matches on method and path only. The query is kept apart, so the parts of an upload and a PUT
  // of the whole object are all found under the same key.
  std::vector<testing::server::Request> log(std::string_view method, std::string_view key) const {
    return server.requests(method, object(key));
  }
  static uint64_t sum(const std::vector<uint64_t>& v) {
    uint64_t s = 0;
    for (uint64_t n : v) s += n;
    return s;
  }
};

TEST_F(ArchiveUploadTest, OneRequestHashedAsItGoes) {
  const fs::path p = dir / "a.jpg";
  const std::string bytes = random_bytes(300'000, 1);
  write(p, bytes);
  auto r = media->put_archive("k1", sha256_of(bytes), p, progress());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(store.get(lib, "archive", "k1"), bytes);
  // A single request is confirmed in one step with the full size, not piece by piece.
  EXPECT_EQ(confirmed, std::vector<uint64_t>{300'000});
  const auto puts = log("PUT", "k1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(*puts[0].header("x-sha256"), sha256_of(bytes));
  EXPECT_EQ(*puts[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(*puts[0].header("content-length"), "300000");

  // An empty file is checked before anything is sent.
  const fs::path empty = dir / "empty.jpg";
  write(empty, "");
  ASSERT_TRUE(media->put_archive("k0", sha256_of(""), empty, progress()));
  EXPECT_EQ(store.get(lib, "archive", "k0"), "");
  // The recorded hash is of "x" while the file is empty. With no body to cut short, the mismatch
  // has to be found before the request, which is why the log below holds no PUT at all.
  auto grown = media->put_archive("k0b", sha256_of("x"), empty, progress());
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().display(), "bad reply: " + empty.string() + ", changed since it was imported; not archived");
  EXPECT_TRUE(log("PUT", "k0b").empty());

  // A token refused once: the file goes again, opened afresh.
  server.fault("PUT", object("k2"), Fault::reply(401).once());
  // The count is taken just before the call because earlier uploads in this test have already
  // renewed the token; only the difference says what the 401 caused.
  const size_t before = renewals();
  ASSERT_TRUE(media->put_archive("k2", sha256_of(bytes), p, progress()));
  EXPECT_EQ(renewals(), before + 1);
  // Both sends are logged: the one answered with 401 and the one made with the new token.
  EXPECT_EQ(log("PUT", "k2").size(), 2u);
  EXPECT_EQ(store.get(lib, "archive", "k2"), bytes);
}

TEST_F(ArchiveUploadTest, AChangedFileNeverReachesTheServerWhole) {
  struct Case {
    const char* name;
    std::string on_disk;
    std::string imported;  // what the recorded hash was taken of
  };
  const std::string bytes = random_bytes(2'000'000, 2);
  std::string edited = bytes;
  // Flipping one bit of the last byte keeps the size the same and puts the difference at the very
  // end, so the mismatch can't be known until the whole file has been read.
  edited.back() ^= 1;
  // Disk content and imported content have equal length in all three cases, so a size check would
  // pass each of them and only the hash tells them apart.
  const Case cases[] = {
      {"last byte changed", edited, bytes},
      {"first byte changed", "X" + bytes.substr(1), bytes},
      {"same size, other hash recorded", bytes, edited},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / fmt::format("c{}.jpg", n);
    // n goes up here, after the file name has used it, so file and key carry the same number
    // within a case.
    const std::string key = fmt::format("changed{}", n++);
    write(p, c.on_disk);
    confirmed.clear();
    auto r = media->put_archive(key, sha256_of(c.imported), p, progress());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bad reply: " + p.string() + ", changed since it was imported; not archived");
    EXPECT_FALSE(store.get(lib, "archive", key));
    // The transfer was cut: the server logged no whole request.
    EXPECT_TRUE(log("PUT", key).empty());
    EXPECT_TRUE(confirmed.empty());
  }

  // The server's own check: a body whose SHA-256 differs from its header is refused.
  auto http = http_builder().build();
  ASSERT_TRUE(http);
  auto token = session->access_token();
  ASSERT_TRUE(token);
  // The request is built by hand and sent with a plain client, since put_archive would catch the
  // mismatch itself and the server's check would go untested.
  sync::Request put = library_request("PUT", server.url() + object("direct"), *token, cat.device);
  put.headers.push_back(Header{"x-sha256", sha256_of("other")});
  put.body = "bytes";
  auto reply = http->send(put);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 422);
  EXPECT_FALSE(store.get(lib, "archive", "direct"));
}

TEST_F(ArchiveUploadTest, FileErrors) {
  const fs::path missing = dir / "gone.jpg";
  auto r = media->put_archive("k", "sha", missing, progress());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad reply: " + missing.string() + ": No such file or directory");
  // With no arguments this covers every request, so the failed open comes even before a token is
  // fetched. The text "sha" is no real hash, and that doesn't matter because the file is never
  // read.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ArchiveUploadTest, TheNinetyMebibyteBoundary) {
  // With 64 MiB parts, the file one byte over the limit needs two: a full part and the rest.
  store.set_part_size(64 * MiB);
  struct Case {
    uint64_t size;
    size_t puts;   // whole-object PUTs
    size_t parts;  // part PUTs
  };
  // The limit itself still goes as one request; a single byte more switches to parts. These two
  // sizes pin down on which side the limit falls.
  for (const Case c : {Case{Media::kSingleLimit, 1, 0}, Case{Media::kSingleLimit + 1, 2, 2}}) {
    SCOPED_TRACE(c.size);
    const fs::path p = dir / "big.raw";
    const std::string sha = sparse(p, c.size);
    const std::string key = fmt::format("big{}", c.size);
    confirmed.clear();
    auto r = media->put_archive(key, sha, p, progress());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log("POST", key).size(), c.parts == 0 ? 0u : 2u);  // start and complete
    // Part PUTs share the object's path, so this counts them too: 1 for the whole object, 2 for
    // the upload in two parts.
    EXPECT_EQ(log("PUT", key).size(), c.puts);
    // However the file was split, the confirmed counts must add up to its size, or a progress
    // display would end short of the total or run past it.
    EXPECT_EQ(sum(confirmed), c.size);
    auto stored = store.get(lib, "archive", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), c.size);
    EXPECT_EQ(store.open_uploads(), 0u);
  }
}

TEST_F(ArchiveUploadTest, PartsAreNumberedAndSized) {
  // The shape of 10 MiB parts of 100 MiB, a thousand times smaller.
  constexpr uint64_t KiB = 1024;
  // The limit has to be below the file size, or the 100 KiB file would go as one request and no
  // part would be sent.
  media->set_single_limit_for_tests(90 * KiB);
  store.set_part_size(10 * KiB);
  for (const uint64_t size : {100 * KiB, 100 * KiB + 1}) {
    SCOPED_TRACE(size);
    const fs::path p = dir / "parts.raw";
    const std::string sha = sparse(p, size);
    const std::string key = fmt::format("parts{}", size);
    confirmed.clear();
    auto r = media->put_archive(key, sha, p, progress());
    ASSERT_TRUE(r) << r.error();
    const auto puts = log("PUT", key);
    // 100 KiB divides evenly into 10 parts of 10 KiB, and no empty eleventh part may follow. One
    // more byte makes 11 parts.
    const size_t want = size % (10 * KiB) == 0 ? 10 : 11;
    ASSERT_EQ(puts.size(), want);
    for (size_t i = 0; i < puts.size(); ++i) {
      // The store numbers its uploads from 1 within a test, so the first size gets up-1 and the
      // second up-2. Part numbers also start at 1, hence i + 1.
      EXPECT_EQ(puts[i].query, fmt::format("upload=up-{}&part={}", size == 100 * KiB ? 1 : 2, i + 1));
      EXPECT_EQ(*puts[i].header("x-sha256"), sha256_of(puts[i].body));
      // Progress comes once per part, in part order, with the size of that part rather than a
      // running total.
      EXPECT_EQ(confirmed[i], puts[i].body.size());
    }
    // The last part holds what is left: a full 10 KiB in the even case, 1 byte in the other.
    EXPECT_EQ(puts.back().body.size(), want == 10 ? 10 * KiB : 1);
    const auto posts = log("POST", key);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].query, "uploads=");
    // The start request already carries the hash and length of the whole file, whereas each part
    // carries only the hash of its own bytes.
    EXPECT_EQ(*posts[0].header("x-sha256"), sha);
    EXPECT_EQ(*posts[0].header("x-total-length"), std::to_string(size));
    EXPECT_TRUE(posts[1].query.starts_with("upload=up-"));
    EXPECT_TRUE(posts[1].body.starts_with(R"({"parts":[{"etag":")")) << posts[1].body.substr(0, 80);
    EXPECT_EQ(store.get(lib, "archive", key)->size(), size);
  }
}

TEST_F(ArchiveUploadTest, StartReplies) {
  media->set_single_limit_for_tests(MiB);
  const fs::path p = dir / "start.raw";
  // One byte over the limit is the smallest file that makes the client send a start request.
  const std::string sha = sparse(p, MiB + 1);
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> error;  // none: success without parts
    // Means exactly one PUT in the log: the first part is refused as unknown and no second one
    // follows, although parts of 1000000 bytes would need two for this file.
    bool parts_sent = false;
    bool aborted = false;
  };
  // An upload id the server does not know: the first part is refused, so the upload went on.
  const std::string unknown = "server refused: 404 no such upload";
  // Only a literal true for "exists" skips the upload; false and 1 don't. A missing or unusable
  // part size ends the call without a DELETE, even when an upload id was given. A part size above
  // 268435456 is refused too, but there the upload is aborted. At exactly that bound the upload
  // goes on.
  const Case cases[] = {
      {"exists", R"({"exists":true})", std::nullopt},
      {"exists false goes on", R"({"exists":false,"upload":"u","part_size":1000000})", unknown, true, true},
      {"exists 1 goes on", R"({"exists":1,"upload":"u","part_size":1000000})", unknown, true, true},
      {"no upload", R"({"part_size":10})", "bad reply: no upload id"},
      {"upload a number", R"({"upload":7,"part_size":10})", "bad reply: no upload id"},
      {"part size 0", R"({"upload":"u","part_size":0})", "bad reply: no part size"},
      {"part size negative", R"({"upload":"u","part_size":-1})", "bad reply: no part size"},
      {"part size fractional", R"({"upload":"u","part_size":2.5})", "bad reply: no part size"},
      {"part size missing", R"({"upload":"u"})", "bad reply: no part size"},
      {"part size too large", R"({"upload":"u","part_size":268435457})",
       "bad reply: the server asks for parts of 268435457 bytes; at most 268435456 are sent", false, true},
      {"part size at the bound", R"({"upload":"u","part_size":268435456})", unknown, true, true},
      {"not JSON", "<html>", "network: error decoding response body: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("start{}", n++);
    // Only the start is answered from the table. The fault is then used up, so the parts and the
    // DELETE reach the real store, which has no upload "u".
    server.fault("POST", object(key), Fault::reply(200, c.reply).once());
    confirmed.clear();
    auto r = media->put_archive(key, sha, p, progress());
    if (c.error) {
      ASSERT_FALSE(r);
      // Compared as a prefix because the text of the JSON decoding error goes on after the part
      // given in the table.
      EXPECT_TRUE(r.error().display().starts_with(*c.error)) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error();
      // When the server already has the object, the full size is confirmed at once, so the
      // progress sum is right although no byte was sent.
      EXPECT_EQ(confirmed, std::vector<uint64_t>{MiB + 1});
    }
    EXPECT_EQ(log("PUT", key).size(), c.parts_sent ? 1u : 0u);
    EXPECT_EQ(log("DELETE", key).size(), c.aborted ? 1u : 0u);
    if (c.aborted) {
      EXPECT_EQ(log("DELETE", key)[0].query, "upload=u");
    }
  }
}

TEST_F(ArchiveUploadTest, PartRetries) {
  media->set_single_limit_for_tests(MiB);
  store.set_part_size(MiB);
  const fs::path p = dir / "retry.raw";
  // Makes three parts: 1 MiB, 1 MiB and 1 byte.
  const std::string sha = sparse(p, 2 * MiB + 1);
  struct Case {
    const char* name;
    Fault fault;
    size_t first_part_sends;
    std::optional<std::string> error;
  };
  // A part is sent at most three times. A 502, a 422 or a dropped connection uses up one try, so
  // two of them can be survived and a third 502 fails the upload. A 409 and a request to wait end
  // it on the first answer. A 503 that names no delay is reported as a wait of 60 s.
  const Case cases[] = {
      {"502 twice, then taken", Fault::reply(502, R"({"error":"bad gateway"})").count(2), 3, std::nullopt},
      {"422 once, then taken", Fault::reply(422, R"({"error":"checksum"})").once(), 2, std::nullopt},
      {"connection dropped twice", Fault::drop().count(2), 3, std::nullopt},
      {"502 three times", Fault::reply(502, R"({"error":"bad gateway"})").count(3), 3,
       "server refused: 502 bad gateway"},
      {"409 once", Fault::reply(409, R"({"error":"conflict"})").once(), 1, "server refused: 409 conflict"},
      {"wait once", Fault::reply(503, R"({"error":"busy"})").once(), 1, "server says wait 60s: busy"},
      {"401 once: renewed within the try", Fault::reply(401).once(), 2, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("retry{}", n++);
    // The fault matches the key, not a part number. It falls on part 1 because that is sent first
    // and its tries use the fault up before part 2 goes out.
    server.fault("PUT", object(key), c.fault);
    auto r = media->put_archive(key, sha, p, progress());
    server.clear_faults();
    const auto puts = log("PUT", key);
    size_t first = 0;
    for (const auto& put : puts) first += put.query.ends_with("&part=1") ? 1 : 0;
    // A dropped connection leaves no reply, but the request is logged.
    EXPECT_EQ(first, c.first_part_sends);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(log("DELETE", key).size(), 1u);
      EXPECT_EQ(log("POST", key).size(), 1u);  // started, never completed
      EXPECT_FALSE(store.get(lib, "archive", key));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(log("DELETE", key).size(), 0u);
      EXPECT_EQ(store.get(lib, "archive", key)->size(), 2 * MiB + 1);
      // Parts 2 and 3 go once each, on top of the sends of part 1. With two 502s that is 3 + 2 = 5
      // PUTs.
      EXPECT_EQ(puts.size(), c.first_part_sends + 2);
    }
  }
  EXPECT_EQ(store.open_uploads(), 0u);
}

TEST_F(ArchiveUploadTest, AChangedFileIsSentInPartsThenAborted) {
  media->set_single_limit_for_tests(MiB);
  store.set_part_size(MiB);
  const fs::path p = dir / "changed.raw";
  // The hash of the zeros is dropped on purpose: the call below gets the hash of some other text,
  // so the file counts as changed. The size gives two parts, 1 MiB and 1 MiB - 1.
  sparse(p, 2 * MiB - 1);
  auto r = media->put_archive("changed", sha256_of("what was imported"), p, progress());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad reply: " + p.string() + ", changed since it was imported; not archived");
  // Each part is valid by its own hash, so both are accepted. The mismatch concerns the whole file
  // and shows only once the last part has been read, in time to hold back the completion.
  EXPECT_EQ(log("PUT", "changed").size(), 2u);
  const auto posts = log("POST", "changed");
  ASSERT_EQ(posts.size(), 1u);  // the start; no completion
  EXPECT_EQ(log("DELETE", "changed").size(), 1u);
  EXPECT_FALSE(store.get(lib, "archive", "changed"));
  EXPECT_EQ(store.open_uploads(), 0u);
}

// The next part is read while one is sent: a change to the file is still caught wherever it
// falls, and what the server stores is what was hashed.
TEST_F(ArchiveUploadTest, ChangesWhilePartsAreInFlight) {
  media->set_single_limit_for_tests(MiB);
  store.set_part_size(MiB);
  // Gives five parts: four of 1 MiB and a last one of 17 bytes.
  const std::string bytes = random_bytes(4 * MiB + 17, 9);
  struct Case {
    const char* name;
    // Done to the file when part 1 is confirmed; at most parts 1 and 2 have been read then.
    std::function<void(const fs::path&)> change;
    bool archived;
  };
  // Returns the change as a function with the offset copied into it. A failed ASSERT in there
  // leaves only that function, not the test.
  auto overwrite = [](uint64_t at) {
    return [at](const fs::path& p) {
      // Opened without O_TRUNC so that only seven bytes change and the length stays the same; the
      // hash alone can reveal it.
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "changed", 7, static_cast<off_t>(at)), 7);
      ::close(fd);
    };
  };
  // Offset 3 MiB + 5 lies in part 4. Seven bytes at 4 MiB + 10 end exactly at the file's end, 4
  // MiB + 17, so the file doesn't grow. The cut at 2 MiB + 3 falls inside part 3. Offset 5 lies in
  // part 1, which has been read and sent by then, so that change can't affect the upload.
  const Case cases[] = {
      {"a part not yet read", overwrite(3 * MiB + 5), false},
      {"the last byte", overwrite(4 * MiB + 10), false},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 2 * MiB + 3); }, false},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, false},
      {"a part already sent", overwrite(5), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / fmt::format("flight{}.raw", n);
    const std::string key = fmt::format("flight{}", n++);
    write(p, bytes);
    bool changed = false;
    auto r = media->put_archive(key, sha256_of(bytes), p, [&](uint64_t) {
      // exchange returns the old value, so the change is made on the first confirmation and not
      // again for later parts.
      if (!std::exchange(changed, true)) c.change(p);
    });
    EXPECT_EQ(store.open_uploads(), 0u);
    if (c.archived) {
      ASSERT_TRUE(r) << r.error();
      // The file on disk now differs from bytes at offset 5, yet the stored object equals what was
      // read and hashed before the change.
      EXPECT_EQ(store.get(lib, "archive", key), bytes);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bad reply: " + p.string() + ", changed since it was imported; not archived");
    EXPECT_FALSE(store.get(lib, "archive", key));
    EXPECT_EQ(log("POST", key).size(), 1u);  // the start; no completion
    EXPECT_EQ(log("DELETE", key).size(), 1u);
    // Every part that went out carried its own bytes' hash.
    for (const auto& put : log("PUT", key)) EXPECT_EQ(*put.header("x-sha256"), sha256_of(put.body));
  }
}

TEST_F(ArchiveUploadTest, APartRefusedWhileTheNextIsReadAborts) {
  media->set_single_limit_for_tests(MiB);
  store.set_part_size(MiB);
  const fs::path p = dir / "refused.raw";
  const std::string sha = sparse(p, 5 * MiB);
  bool armed = false;
  auto r = media->put_archive("refused", sha, p, [&](uint64_t) {
    // Armed from the first confirmation, so part 1 is already through and the 409 hits part 2.
    // Setting the fault before the call would test a refusal of part 1 instead.
    if (!std::exchange(armed, true))
      server.fault("PUT", object("refused"), Fault::reply(409, R"({"error":"no"})").once());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "server refused: 409 no");
  // Part 1 was taken and part 2 refused. Parts 3 to 5 of the 5 MiB file never go out, even if one
  // had been read ahead.
  EXPECT_EQ(log("PUT", "refused").size(), 2u);
  EXPECT_EQ(log("DELETE", "refused").size(), 1u);
  EXPECT_EQ(log("POST", "refused").size(), 1u);
  EXPECT_EQ(store.open_uploads(), 0u);
}

// ---- the archive pass ---------------------------------------------------------------------------

class ArchivePassTest : public ArchiveUploadTest {
 protected:
  // Guarded by events_mu while a pass is running, because reports may come from another thread
  // than the test's own.
  std::vector<MediaEvent> events;
  std::mutex events_mu;
  std::atomic<bool> stop{false};
  std::atomic<size_t> ticks{0};

  // Gives the account an archive. NoArchiveNoWork sets the second number to 0, and the pass then
  // asks for the account and does nothing more.
  ArchivePassTest() { store.set_account(1, 10); }

  Report report() {
    return [this](const MediaEvent& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    };
  }
  std::function<void()> tick() {
    return [this] { ++ticks; };
  }
  Result<void> run() { return archive_pass(cat, *media, stop, report(), tick()); }

  // A photo whose file lies in the test folder, recorded with its real SHA-256.
  Photo on_disk(std::string bytes, std::string name, std::optional<std::string> imported = std::nullopt) {
    const fs::path p = dir / name;
    write(p, bytes);
    // The initialisers run in the order written, so bytes has been moved from by the time the hash
    // is taken. That is why the content is read back from the file. Passing imported records the
    // hash of another text, which makes the file look edited since its import.
    return add(Spec{.bytes = std::move(bytes),
                    .name = name,
                    .local = p.string(),
                    .sha256 = sha256_of(imported.value_or(read_back(p)))});
  }
  static std::string read_back(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Empty when the ledger has no row for the photo's blake3 key, which is how the tests see that a
  // file was not archived.
  std::string state(const Photo& p) {
    auto ledger = cat.media_ledger("archive");
    auto it = ledger->find(p.blake3);
    return it == ledger->end() ? "" : it->second.state;
  }
  // Copies the events of one kind, in the order they were reported, so the caller can look at them
  // without holding the lock.
  template <class E>
  std::vector<E> all() {
    std::lock_guard lock(events_mu);
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
    return out;
  }
  // Files whose upload was tried (a transport may send one request twice).
  size_t uploads() {
    // A set of paths, so a resent request or a second photo with the same key counts once.
    std::set<std::string> paths;
    for (const auto& r : server.requests())
      if (r.method == "PUT" && r.path.find("/media/archive/") != std::string::npos) paths.insert(r.path);
    return paths.size();
  }
};

TEST_F(ArchivePassTest, NoArchiveNoWork) {
  store.set_account(1, 0);
  on_disk("bytes", "a.jpg");
  ASSERT_TRUE(run());
  std::vector<std::string> asked;
  for (const auto& r : server.requests())
    if (r.path != "/v1/auth/access") asked.push_back(r.path);
  EXPECT_EQ(asked, std::vector<std::string>{"/v1/me"});
  EXPECT_TRUE(events.empty());
}

TEST_F(ArchivePassTest, UploadsWhatTheArchiveLacks) {
  std::vector<Photo> photos;
  uint64_t lacking = 0;
  // Photos 0, 3, 6 and 9 are put into the archive beforehand, which leaves six to upload. Their
  // sizes add up to 60,027 bytes: six times 10,000 plus 1 + 2 + 4 + 5 + 7 + 8.
  for (int i = 0; i < 10; ++i) {
    photos.push_back(on_disk(random_bytes(10'000 + i, 10 + i), fmt::format("p{}.jpg", i)));
    if (i % 3 == 0) store.put(lib, "archive", photos.back().blake3, photos.back().bytes);
    else lacking += photos.back().bytes.size();
  }
  // A copy of p1 (the same key) and a file whose local copy is gone: neither uploads.
  add(Spec{.bytes = photos[1].bytes,
           .name = "copy.jpg",
           .local = (dir / "p1.jpg").string(),
           .sha256 = sha256_of(photos[1].bytes)});
  // Its path points at nothing, so it can't be uploaded. Its 4 bytes stay pending before and after
  // the pass.
  const Photo gone = add(Spec{.bytes = "gone", .name = "gone.jpg", .local = (dir / "nothing here").string()});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(uploads(), 6u);
  for (const auto& p : photos) {
    // Holds for all ten: a photo the archive already had is marked as sent as well, without a PUT.
    EXPECT_EQ(state(p), "sent");
    EXPECT_EQ(store.get(lib, "archive", p.blake3), p.bytes);
  }
  EXPECT_EQ(state(gone), "");
  const auto archived = all<MediaEvent::Archived>();
  EXPECT_EQ(archived.size(), 6u);
  uint64_t sum = 0;
  for (const auto& a : archived) sum += a.bytes;
  EXPECT_EQ(sum, lacking);
  const auto progress = all<MediaEvent::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().label, kBackingUp);
  EXPECT_EQ(progress.back().total, 1u);  // under a million bytes
  const auto totals = all<MediaEvent::ArchiveTotals>();
  // One report before the uploads and one after. The first counts 60,027 lacking bytes, 40,018 of
  // the four photos already on the server, whose ledger rows are not yet set, and 4 of the missing
  // file: 100,049 in all.
  ASSERT_EQ(totals.size(), 2u);
  // Before: the pending bytes count p1's key once and the missing file too; the usage reply
  // stands for the archived bytes.
  EXPECT_EQ(totals[0].pending_bytes, lacking + photos[0].bytes.size() + photos[3].bytes.size() +
                                         photos[6].bytes.size() + photos[9].bytes.size() + 4);
  EXPECT_EQ(totals[1].pending_bytes, 4u);
  EXPECT_EQ(totals[1].archived_bytes, *media->backed_up_bytes());
  EXPECT_EQ(totals[1].archived_elsewhere, 0u);
}

TEST_F(ArchivePassTest, RefusalsOfOneFileAreLoggedAndTheRestGoesOn) {
  testing::LogCapture log;
  // The disk holds "edited since" while the recorded hash is that of "as imported".
  const Photo changed = on_disk("edited since", "changed.jpg", std::string("as imported"));
  const Photo refused = on_disk("refused bytes", "refused.jpg");
  const Photo fine = on_disk("fine bytes", "fine.jpg");
  // Set without a count, so it holds for the whole pass, but only for this one key.
  server.fault("PUT", object(refused.blake3), Fault::reply(409, R"({"error":"conflict"})"));
  auto r = run();
  // Two files failed and the pass still succeeds: errors that concern one file go to the log, not
  // into the result.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(state(fine), "sent");
  EXPECT_EQ(state(changed), "");
  EXPECT_EQ(state(refused), "");
  EXPECT_EQ(log.matching("not archived: conflict (file=refused.jpg)").size(), 1u);
  EXPECT_EQ(log.matching(fmt::format("not archived: {}, changed since it was imported; not archived (file=changed.jpg)",
                                     (dir / "changed.jpg").string()))
                .size(),
            1u);
  EXPECT_FALSE(store.get(lib, "archive", changed.blake3));
}

TEST_F(ArchivePassTest, HaltsOnNoRoomWaitOrTransport) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"no room", Fault::reply(507, R"({"error":"full"})"), "server refused: 507 full"},
      {"wait", Fault::reply(429, R"({"error":"slow down"})").header("retry-after", "30"),
       "server says wait 30s: slow down"},
      {"transport", Fault::drop(), "network: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed and name both depend on n and i, so each round adds twelve new files with keys of their
    // own. A repeated key would already be marked as sent and cause no upload.
    for (int i = 0; i < 12; ++i) on_disk(random_bytes(1000, 100 * n + i), fmt::format("h{}-{}.jpg", n, i));
    ++n;
    // uploads() reads the whole log, and the retry at the end of the previous round has put twelve
    // paths there.
    server.clear_log();
    server.fault("PUT", std::string(kObject), c.fault);
    events.clear();
    auto r = run();
    // Must come before the second run, since the fault has no count and would stop that pass too.
    server.clear_faults();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    // Only the uploads under way when the first answer came; none after.
    EXPECT_GE(uploads(), 1u);
    // Each worker can have one upload under way when the first failure comes. Twelve files are
    // queued, so going on after the failure would show as a higher count.
    EXPECT_LE(uploads(), kArchiveWorkers);
    EXPECT_EQ(all<MediaEvent::ArchiveTotals>().size(), 1u);
    // The next pass uploads them all.
    ASSERT_TRUE(run());
  }
}

TEST_F(ArchivePassTest, StopEndsWithoutFinalTotals) {
  for (int i = 0; i < 3; ++i) on_disk(random_bytes(1000, i), fmt::format("s{}.jpg", i));
  stop = true;
  ASSERT_TRUE(run());
  EXPECT_EQ(uploads(), 0u);
  // The opening totals are still reported. The closing ones are left out, and the stopped pass
  // returns success.
  EXPECT_EQ(all<MediaEvent::ArchiveTotals>().size(), 1u);
}

TEST_F(ArchivePassTest, ProgressEveryHalfSecondAndATickEveryMinute) {
  const Photo p = on_disk(random_bytes(3'000'000, 7), "slow.jpg");
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Replaces the store's handling of the PUT and holds the reply back until go is set, so the
  // upload stays under way while the test moves the clock.
  server.route("PUT", std::string(kObject), [&](const testing::server::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return Response{204, {}, {}};
  });
  auto running = std::async(std::launch::async, [&] {
    // The pass on the other thread gets a catalog object of its own, and cat stays with the test
    // thread, which reads the result through it at the end.
    catalog::Catalog own = open("catalog.db");
    return archive_pass(own, *media, stop, report(), tick());
  });
  const size_t before = clock.deadlines().size();
  // Each advance is followed by waiting for one more timed wait, so the checks run after the pass
  // has woken, done its work and gone back to sleep. Until go is set, use EXPECT and not ASSERT:
  // an early return would leave the future's destructor waiting for an upload that is never
  // released.
  clock.await_waits(before + 1);
  clock.advance(500ms);
  clock.await_waits(before + 2);
  EXPECT_EQ(ticks, 0u);
  clock.advance(59s);
  clock.await_waits(before + 3);
  EXPECT_EQ(ticks, 0u);  // 59.5 s: not more than a minute yet
  // Brings the total to 60.5 s, the first wake-up past a full minute.
  clock.advance(1s);
  clock.await_waits(before + 4);
  EXPECT_EQ(ticks, 1u);
  {
    // The flag is changed under the mutex the handler waits with, so the wake-up can't slip in
    // between its check and its sleep.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(state(p), "sent");
  const auto progress = all<MediaEvent::Progress>();
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front().done, 0u);
  // Progress is counted in millions of bytes, so 3,000,000 bytes give a total of 3.
  EXPECT_EQ(progress.front().total, 3u);
  EXPECT_EQ(progress.back().done, 3u);
}

}  // namespace
}  // namespace brisolt::sync
