/*
 * Sends media files to a server-side archive and marks them as sent in the catalog's "archive"
 * ledger. archive_pass picks the unsent files present on disk, drops those already held, and lets
 * worker threads upload the rest through put_archive, while the calling thread alone collects
 * outcomes, writes the ledger and reports progress. put_archive sends a file up to single_limit_
 * as one request and a larger one in parts: open an upload, send the parts in order, then complete
 * it. Both paths hash the bytes as they go out, so a file that no longer matches its recorded hash
 * is not completed. Workers and collector share atomic counters, a halt flag, a channel and a
 * Wakeup.
 */
#include "sync/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/client.h"
#include "sync/internal/parts.h"
#include "sync/internal/passes.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using catalog::query::MediaFile;

std::shared_ptr<spdlog::logger> archive_log() { return base::logger("brisolt_sync::media"); }

// Local file trouble is deliberately given the bad-reply kind: halts_pass lets that kind through,
// so one unreadable file is logged and skipped while the pass goes on. The error number is passed
// in because a later call could overwrite errno.
Error file_error(const fs::path& path, int err) {
  return Error::bad_reply(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

// Covers a file that ended early, one that grew and one whose hash differs; the caller need not
// tell them apart.
Error changed(const fs::path& path) { return Error::bad_reply(fmt::format(kChangedSinceImport, path.string())); }

using Fd = base::UniqueFd;

// The file as a request body of the size read beforehand, hashed as it is handed over. The
// last bytes are handed over only once the whole file has been hashed and found unchanged, so
// a changed file aborts the request before the server holds a whole body.
class HashedFile {
 public:
  // Takes ownership of fd, which is closed with this object.
  HashedFile(const fs::path& path, uint64_t size, std::string_view expected, int fd)
      : path_(path), size_(size), expected_(expected), fd_(fd) {}

  // Returns the count read, 0 at the end and nullopt on failure. With a size of 10 and a buffer of
  // 8, the first call hands over 8 bytes; the second is clipped to 2 and runs verify before
  // returning them, so a mismatch leaves the server with 8 of 10 bytes.
  std::optional<size_t> read(std::span<uint8_t> buf) {
    // A failure is final: later reads fail too, and rewind does not clear it.
    if (failed_) return std::nullopt;
    if (sent_ == size_) return 0;
    buf = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - sent_)));
    auto got = internal::read_full(fd_.get(), buf);
    if (!got) return fail(file_error(path_, got.error()));
    if (*got < buf.size()) return fail(changed(path_));  // it ended early
    sha_.update(buf.data(), *got);
    sent_ += *got;
    if (sent_ == size_ && !verify()) return std::nullopt;
    return *got;
  }

  // Starts the body again for a resend. The hash must restart with the file offset, or the bytes
  // already sent would be counted twice and a good file would look changed.
  bool rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      fail(file_error(path_, errno));
      return false;
    }
    sha_ = base::Sha256();
    sent_ = 0;
    verified_ = false;
    return !failed_;
  }

  // Hashes the end of the file: true when it ends here and matches. A file of no bytes is
  // never read by the transfer, so it is checked with this before sending.
  bool verify() {
    // One byte past the expected size shows whether the file has grown. Without this probe, a file
    // with data appended would still match on its first size_ bytes.
    uint8_t extra = 0;
    auto more = internal::read_full(fd_.get(), {&extra, 1});
    if (!more) fail(file_error(path_, more.error()));
    else if (*more != 0 || sha_.finish_hex() != expected_) fail(changed(path_));
    else verified_ = true;
    return verified_;
    return true;
  }

  // The callbacks hold this object's address, so it must stay in place and alive until the
  // transfer is over.
  BodyStream stream() {
    return BodyStream{size_, [this](std::span<uint8_t> b) { return read(b); }, [this] { return rewind(); }};
  }

  const std::optional<Error>& failed() const { return failed_; }
  bool verified() const { return verified_; }

 private:
  // Keeps the first error, which is the cause, and returns nullopt so that read can fail in one
  // statement.
  std::optional<size_t> fail(Error e) {
    if (!failed_) failed_ = std::move(e);
    return std::nullopt;
  }

  fs::path path_;
  uint64_t size_;
  std::string expected_;
  Fd fd_;
  base::Sha256 sha_;
  uint64_t sent_ = 0;
  bool verified_ = false;
  std::optional<Error> failed_;
};

// A part already in memory as a request body, lent rather than copied. Its bytes go into the
// whole file's hash as they are first handed over, so that pass overlaps the server's work;
// a resend does not hash them twice.
class PartBody {
 public:
  // Both the bytes and the whole-file hash are borrowed and must outlive this object.
  PartBody(std::span<const uint8_t> bytes, base::Sha256& whole) : bytes_(bytes), whole_(whole) {}

  // Called once per attempt. It resets the send position but not hashed_, which is what lets a
  // retry run without feeding the hash again.
  BodyStream stream() {
    at_ = 0;
    return BodyStream{
        bytes_.size(),
        [this](std::span<uint8_t> buf) -> std::optional<size_t> {
          const size_t n = std::min(buf.size(), bytes_.size() - at_);
          std::memcpy(buf.data(), bytes_.data() + at_, n);
          at_ += n;
          hash_to(at_);
          return n;
        },
        [this] {
          at_ = 0;
          return true;
        },
    };
  }
  // Hashes whatever the transfer did not hand over (a server may answer early).
  void finish() { hash_to(bytes_.size()); }

 private:
  // Moves the hash forward to end and never back. If a first try hands over 4 bytes and the resend
  // 2 and then 6, the hash takes bytes 0 to 4, nothing, then 4 to 6.
  void hash_to(size_t end) {
    if (end <= hashed_) return;
    whole_.update(bytes_.data() + hashed_, end - hashed_);
    hashed_ = end;
  }

  std::span<const uint8_t> bytes_;
  base::Sha256& whole_;
  size_t at_ = 0;
  size_t hashed_ = 0;
};

// Uses up the reply. Text that does not parse becomes a network error, a kind that ends the whole
// archive pass rather than skipping one file.
Result<json::Value> json_of(Reply reply) {
  auto text = std::move(reply).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(Error::network(fmt::format("error decoding response body: {}", doc.error())));
  return std::move(*doc);
}

// A missing value, another type, zero and negatives all give nullopt. The signed and unsigned
// forms are read separately because the parser may hold an integer as either.
std::optional<uint64_t> positive_integer(const json::Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  if (v->type() == json::Type::i64) return v->as_i64() > 0 ? std::optional<uint64_t>(v->as_i64()) : std::nullopt;
  return v->as_u64() > 0 ? std::optional<uint64_t>(v->as_u64()) : std::nullopt;
}

// Failures for which put_parts sends the same part again; others end the upload at once.
bool retried(const Error& e) { return e.kind == Error::Kind::Network || e.is_refused(502) || e.is_refused(422); }

}  // namespace

// Completes a multipart upload with the list of parts. The body is written out anew inside the
// callback because exchange may build the request more than once. The reply comes back unchecked,
// so the caller must pass it to check.
Result<Reply> Media::send(std::string_view key, std::string_view upload, const json::Value& body) {
  const std::string url =
      library_url(fmt::format("media/archive/{}?upload={}", path_segment(key), path_segment(upload)));
  return exchange([&](std::string_view token) {
    Request r = library_request("POST", url, token, device_);
    std::string text;
    json::write_sorted(text, body);
    r.headers.push_back(Header{"content-type", "application/json"});
    r.body = std::move(text);
    return r;
  });
}

// On success, the amounts given to confirmed add up to the file: once with the full size for a
// single request or a file already held, otherwise part by part. After a failure, amounts already
// confirmed are not taken back.
Result<void> Media::put_archive(std::string_view key, std::string_view sha256, const fs::path& path,
                                const std::function<void(uint64_t)>& confirmed) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_error(path, errno));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const std::string url = library_url("media/archive/" + path_segment(key));
  if (size <= single_limit_) {
    if (auto r = put_single(url, sha256, path, size); !r) return r;
    if (confirmed) confirmed(size);
    return {};
  }

  auto start = exchange([&](std::string_view token) {
    Request r = library_request("POST", url + "?uploads=", token, device_);
    r.headers.push_back(Header{"x-sha256", std::string(sha256)});
    r.headers.push_back(Header{"x-total-length", std::to_string(size)});
    return r;
  });
  if (!start) return std::unexpected(std::move(start.error()));
  auto checked = check(std::move(*start));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto doc = json_of(std::move(*checked));
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The server may already hold this content, in which case it opens no upload and there is
  // nothing to send or abort.
  const json::Value* exists = doc->is_object() ? doc->find("exists") : nullptr;
  if (exists && exists->is_bool() && exists->as_bool()) {
    if (confirmed) confirmed(size);
    return {};
  }
  const json::Value* upload = doc->is_object() ? doc->find("upload") : nullptr;
  if (!upload || !upload->is_string()) return std::unexpected(Error::bad_reply("no upload id"));
  const auto part_size = positive_integer(doc->is_object() ? doc->find("part_size") : nullptr);
  if (!part_size) return std::unexpected(Error::bad_reply("no part size"));

  auto sent = put_parts(url, key, upload->as_string(), *part_size, sha256, path, size, confirmed);
  if (sent) return {};
  // After a failure at any point in put_parts, the server is asked to drop the unfinished upload.
  // This is best effort: the caller gets the original error, whatever becomes of the abort.
  auto abort = exchange([&](std::string_view token) {
    return library_request("DELETE", url + "?upload=" + path_segment(upload->as_string()), token, device_);
  });
  if (!abort) archive_log()->debug("abort of an archive upload not sent: {}", abort.error().display());
  return sent;
}

Result<void> Media::put_single(const std::string& url, std::string_view sha256, const fs::path& path, uint64_t size) {
  std::optional<HashedFile> body;
  std::optional<Error> not_opened;
  // Opened afresh for every attempt; a file of no bytes is checked whole at once.
  auto open_body = [&] {
    // The old body goes first, so after a failed open there is none. That is why failure must look
    // at not_opened before it touches body.
    body.reset();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      not_opened = file_error(path, errno);
      return;
    }
    body.emplace(path, size, sha256, fd);
    if (size == 0) body->verify();
  };
  auto failure = [&]() -> const std::optional<Error>& { return not_opened ? not_opened : body->failed(); };
  // Opening before the exchange reports an unreadable or changed empty file without contacting the
  // server. The first attempt then uses this body, and later ones reopen the file.
  open_body();
  if (failure()) return std::unexpected(*failure());
  bool first = true;
  auto reply = exchange([&](std::string_view token) {
    Request r = library_request("PUT", url, token, device_);
    r.headers.push_back(Header{"x-sha256", std::string(sha256)});
    r.headers.push_back(Header{"content-type", "application/octet-stream"});
    if (!first) open_body();
    first = false;
    // The callback cannot return an error, so it supplies a one-byte body whose read fails, which
    // makes the transfer give up.
    if (failure()) r.stream = BodyStream{1, [](std::span<uint8_t>) { return std::optional<size_t>(); }, {}};
    else r.stream = body->stream();
    return r;
  });
  // The local cause comes before the reply: a body that failed midway also breaks the request, and
  // that error would hide the real reason.
  if (failure()) return std::unexpected(*failure());
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto checked = check(std::move(*reply));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A server that answers before the whole file went out has not received it.
  if (!body->verified())
    return std::unexpected(
        Error::bad_reply(fmt::format("{}: the server answered before the whole file was sent", path.string())));
  return {};
}

// Sends the file as numbered parts from 1 and completes the upload. It returns early on errors
// without cleaning up on the server; put_archive does the abort.
Result<void> Media::put_parts(const std::string& url, std::string_view key, std::string_view upload, uint64_t part_size,
                              std::string_view sha256, const fs::path& path, uint64_t size,
                              const std::function<void(uint64_t)>& confirmed) {
  // Declared before the reader, so on an early return the reader is destroyed before the
  // descriptor it reads from is closed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(file_error(path, errno));
  if (part_size > kMaxPartSize)
    return std::unexpected(Error::bad_reply(
        fmt::format("the server asks for parts of {} bytes; at most {} are sent", part_size, kMaxPartSize)));
  // A part never holds more than the file; a file grown since is caught by its hash.
  const size_t capacity = static_cast<size_t>(std::min(part_size, std::max<uint64_t>(size, 1)));
  // The next part is read and hashed while this one is sent. The bytes sent are the bytes hashed:
  // each part is hashed from its buffer, the whole file as the parts go out.
  auto reader = internal::PartReader::start(fd.get(), capacity, internal::part_buffers(capacity));
  if (!reader) reader = internal::PartReader::start(fd.get(), capacity, 1);  // no room to read ahead
  if (!reader) return std::unexpected(Error::bad_reply(fmt::format("no memory for a part of {} bytes", part_size)));
  base::Sha256 whole;
  json::Array parts;
  // An empty result from the reader means the end of the file. Parts go out one after another,
  // which the whole-file hash depends on, since it must see the bytes in file order.
  for (uint64_t number = 1;; ++number) {
    auto got = reader->next();
    if (!got) return std::unexpected(file_error(path, got.error()));
    if (!*got) break;
    const std::span<const uint8_t> part = (*got)->bytes;
    const std::string& part_sha = (*got)->sha256;
    const std::string part_url = fmt::format("{}?upload={}&part={}", url, path_segment(upload), number);
    PartBody body(part, whole);
    Result<Reply> reply = std::unexpected(Error::network("not sent"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      reply = exchange([&](std::string_view token) {
        Request r = library_request("PUT", part_url, token, device_);
        r.headers.push_back(Header{"x-sha256", part_sha});
        r.headers.push_back(Header{"content-type", "application/octet-stream"});
        r.stream = body.stream();
        return r;
      });
      if (reply) reply = check(std::move(*reply));
      if (reply || !retried(reply.error())) break;
      archive_log()->debug("part {} of {} not taken (try {}): {}", number, key, attempt, reply.error().display());
    }
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Must come before the next part: bytes the transfer skipped would otherwise be missing from
    // the whole-file hash, and an unchanged file would be rejected.
    body.finish();
    auto doc = json_of(std::move(*reply));
    if (!doc) return std::unexpected(std::move(doc.error()));
    // The number and etag are passed back as the server gave them; a missing one becomes a default
    // value and is left for the server to judge.
    auto member = [&](std::string_view name) {
      const json::Value* v = doc->is_object() ? doc->find(name) : nullptr;
      return v ? *v : json::Value();
    };
    json::Object entry;
    entry.push_back(json::Member{"part", member("part")});
    entry.push_back(json::Member{"etag", member("etag")});
    parts.emplace_back(std::move(entry));
    if (confirmed) confirmed(part.size());
    // Hands the buffer back to the reader, so part and part_sha must not be used after this.
    reader->release();
  }
  reader.reset();
  // The last check before completion. If the file changed while its parts were going out, the
  // server is never told to assemble them.
  if (whole.finish_hex() != sha256) return std::unexpected(changed(path));
  json::Object body;
  body.push_back(json::Member{"parts", json::Value(std::move(parts))});
  auto done = send(key, upload, json::Value(std::move(body)));
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto c = check(std::move(*done)); !c) return std::unexpected(std::move(c.error()));
  return {};
}

// ---- the archive pass --------------------------------------------------------------------------

namespace {

using PartOutcome = std::pair<size_t, Result<void>>;

using internal::size_of;

// Wakes the collector's timed wait when a worker sends a result or ends.
class Wakeup {
 public:
  // A fresh source is needed per wait, because a stop request cannot be undone. A ring reaches
  // only the latest token, so arm before looking at the channel.
  std::stop_token arm() {
    std::lock_guard lock(mu_);
    source_ = std::stop_source();
    return source_.get_token();
  }
  void ring() {
    std::lock_guard lock(mu_);
    source_.request_stop();
  }

 private:
  std::mutex mu_;
  std::stop_source source_;
};

// Counts content rather than files: entries with the same blake3 count once. Content not yet sent
// is pending only if it has a path here; sent content without one counts as archived elsewhere,
// sidecars excepted.
Result<void> report_totals(catalog::Catalog& catalog, Media& media, const std::vector<MediaFile>& files,
                           const Report& report) {
  auto ledger = catalog.media_ledger("archive");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  MediaEvent::ArchiveTotals totals;
  std::unordered_set<std::string> seen;
  for (const MediaFile& f : files) {
    if (!seen.insert(f.blake3).second) continue;
    auto it = ledger->find(f.blake3);
    if (it != ledger->end() && it->second.state == "sent") {
      totals.archived_bytes += size_of(f);
      if (!f.path && f.role != model::FileRole::sidecar) ++totals.archived_elsewhere;
    } else if (f.path) {
      totals.pending_bytes += size_of(f);
    }
  }
  // The server's own figure replaces the sum from the ledger, which stays as the fallback when
  // usage cannot be read.
  if (auto usage = media.backed_up_bytes()) totals.archived_bytes = *usage;
  else archive_log()->debug("archive usage not read: {}", usage.error().display());
  if (report) report(MediaEvent{totals});
  return {};
}

Result<void> mark_sent(catalog::Catalog& catalog, std::vector<std::string> keys) {
  return internal::mark(catalog, "archive", std::move(keys), "sent");
}

// Answers after which no further upload of this pass starts.
bool halts_pass(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Wait:
    case Error::Kind::Network:
    case Error::Kind::TooOld:
    case Error::Kind::Catalog: return true;
    case Error::Kind::Refused: return e.status == 507;
    case Error::Kind::BadReply: return false;
  }
  return false;
}

}  // namespace

// Runs one pass and returns once its workers have ended. An account with no archive space returns
// at once, without reporting totals. Files that fail stay unmarked in the ledger, so a later pass
// can choose them again.
Result<void> archive_pass(catalog::Catalog& catalog, Media& media, const std::atomic<bool>& stop, const Report& report,
                          const std::function<void()>& tick) {
  auto account = media.account();
  if (!account) return std::unexpected(std::move(account.error()));
  if (account->archive_gb == 0) return {};
  auto listed = catalog.media_files(0);
  if (!listed) return std::unexpected(Error::from_catalog(std::move(listed.error())));
  const std::vector<MediaFile>& files = *listed;
  if (auto r = report_totals(catalog, media, files, report); !r) return r;

  auto ledger = catalog.media_ledger("archive");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  std::vector<const MediaFile*> chosen;
  std::unordered_set<std::string> keys_taken;
  for (const MediaFile& f : files) {
    auto it = ledger->find(f.blake3);
    if (it != ledger->end() && it->second.state == "sent") continue;
    if (!f.path) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*f.path, ec)) continue;
    // Tested after the file check on purpose: if two entries share content and the first has no
    // file on disk, the second can still be chosen.
    if (!keys_taken.insert(f.blake3).second) continue;
    chosen.push_back(&f);
  }
  if (chosen.empty()) return {};

  std::vector<std::string> keys;
  for (const MediaFile* f : chosen) keys.push_back(f->blake3);
  auto held = media.have(MediaKind::Archive, keys);
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<std::string> held_keys;
  std::vector<const MediaFile*> items;
  for (const MediaFile* f : chosen) {
    if (held->contains(f->blake3)) held_keys.push_back(f->blake3);
    else items.push_back(f);
  }
  // Files already held need no upload, only the ledger entry, and they stay out of the progress
  // total.
  if (auto r = mark_sent(catalog, std::move(held_keys)); !r) return r;

  uint64_t total = 0;
  for (const MediaFile* f : items) total += size_of(*f);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<bool> halt{false};
  Wakeup wake;
  auto channel = base::channel<PartOutcome>();
  auto& rx = channel.second;
  std::vector<std::thread> workers;
  const size_t count = std::min(items.size(), kArchiveWorkers);
  for (size_t w = 0; w < count; ++w)
    workers.emplace_back([&, tx = channel.first]() mutable {
      {
        // Moved into the inner scope so that this sender is gone before the final ring. The
        // collector woken by it can then see the channel as finished instead of waiting for
        // another poll.
        const auto out = std::move(tx);
        for (;;) {
          // Claims one index per worker, so no two upload the same item. stop and halt are looked
          // at here, between files; this loop does not interrupt an upload under way.
          const size_t i = next.fetch_add(1);
          if (i >= items.size() || stop.load() || halt.load()) break;
          const MediaFile& f = *items[i];
          auto r = media.put_archive(f.blake3, f.sha256, *f.path, [&](uint64_t n) { bytes_done += n; });
          // Set here, not by the collector, so this worker never starts another upload after it.
          if (!r && halts_pass(r.error())) halt = true;
          const bool delivered = out.send(PartOutcome{i, std::move(r)});
          wake.ring();
          if (!delivered) break;
        }
      }
      wake.ring();
    });
  {
    // Drops this thread's own sender. While it lived, the channel could never count as finished
    // and the loop below would not end.
    auto drop = std::move(channel.first);
  }

  const base::Steady& clock = media.clock();
  std::optional<Error> first;
  std::optional<Error> catalog_failure;
  base::SteadyTime last_tick = clock.now();
  auto note_first = [&](const Error& e) {
    if (!first) first = e;
  };
  for (;;) {
    if (report)
      report(MediaEvent{
          MediaEvent::Progress{bytes_done.load() / 1'000'000, std::max<uint64_t>(total / 1'000'000, 1), kBackingUp}});
    if (clock.now() - last_tick > kTickEvery) {
      if (tick) tick();
      last_tick = clock.now();
    }
    // Armed before the channel is read. A result that arrives between try_recv and the wait then
    // stops this token, and the wait ends at once rather than after kArchivePoll.
    const std::stop_token woken = wake.arm();
    auto got = rx.try_recv();
    if (!got) {
      if (rx.finished()) break;
      clock.wait_until(base::saturating_add(clock.now(), kArchivePoll), woken);
      got = rx.try_recv();
      if (!got) continue;
    }
    const MediaFile& f = *items[got->first];
    const Result<void>& r = got->second;
    if (r) {
      if (auto m = mark_sent(catalog, {f.blake3}); !m) {
        catalog_failure = std::move(m.error());
        halt = true;
        // Without a working ledger, further results cannot be recorded, so collecting stops here.
        // Uploads still running are waited for below, but their files stay unmarked.
        break;
      }
      if (report) report(MediaEvent{MediaEvent::Archived{size_of(f)}});
      continue;
    }
    const Error& e = r.error();
    // Decides what the pass returns: the first error that affects more than one file is kept,
    // while other refusals and bad replies are only logged. Workers have already set halt through
    // halts_pass, so the two switches must agree.
    switch (e.kind) {
      case Error::Kind::Wait: note_first(e); break;
      case Error::Kind::Refused:
        if (e.status == 507) note_first(e);
        else archive_log()->warn("not archived: {} (file={})", e.message, f.name);
        break;
      case Error::Kind::BadReply: archive_log()->warn("not archived: {} (file={})", e.message, f.name); break;
      case Error::Kind::Network:
      case Error::Kind::TooOld:
      case Error::Kind::Catalog:
        halt = true;
        note_first(e);
        break;
    }
  }
  // Must precede the returns below: the workers use this function's locals by reference, and
  // destroying a thread that was not joined terminates the program.
  for (auto& w : workers) w.join();
  // A ledger failure takes precedence over an upload error seen earlier.
  if (catalog_failure) return std::unexpected(std::move(*catalog_failure));
  if (first) return std::unexpected(std::move(*first));
  if (stop.load()) return {};
  return report_totals(catalog, media, files, report);
}

}  // namespace brisolt::sync
