/*
 * Runs one exchange with the server and keeps its progress in the catalog. An empty catalog first
 * tries to start from a snapshot; then pending ops are pushed page by page, ops of other machines
 * are pulled until an empty page comes, and last a snapshot may be uploaded and the local log
 * trimmed. The readers turn each reply into typed records or an error before its ops or
 * acknowledgements are stored. Push and pull draw on one request budget, so a run can end well
 * with work left over, which the next run picks up from the pending ops and the pull cursor.
 */
#include "sync/oplog.h"

#include <algorithm>

#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/client.h"
#include "sync/internal/record.h"

namespace brisolt::sync {
namespace {

using internal::fields_of;
using internal::Read;
using internal::read_field;

std::shared_ptr<spdlog::logger> oplog_log() { return base::logger("brisolt_sync"); }

// Passes syntax errors and shape errors out through the same json::Error, so callers need only one
// failure path.
template <class T>
Read<T> parsed(std::string_view text, Read<T> (*reader)(const json::Value&)) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return reader(*v);
}

// fields_of gives its slots in the order of kKeys, so the indexes here must follow that array. The
// || stops at the first field that fails, and err describes that one.
Read<Ack> ack_from(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"id", "seq"};
  auto f = fields_of(v, "Ack", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  Ack out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], model::read_id<model::OpId>, out.id, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_i64, out.seq, err))
    return std::unexpected(std::move(err));
  return out;
}

// One bad element fails the whole list; a shortened list would look like ops the server did not
// acknowledge.
Read<std::vector<Ack>> acks_from(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<Ack> out;
  out.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) {
    auto a = ack_from(e);
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(*a);
  }
  return out;
}

Read<PushReply> push_reply_from(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"acks"};
  auto f = fields_of(v, "PushReply", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  PushReply out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], acks_from, out.acks, err)) return std::unexpected(std::move(err));
  return out;
}

// An op that read_op refuses fails the whole line even when its seq was fine; sync() then recovers
// the seq through read_seq_only.
Read<Line> line_from(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"seq", "op"};
  auto f = fields_of(v, "Line", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  Line out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], json::read_i64, out.seq, err) ||
      !read_field(kKeys[1], (*f)[1], model::read_op, out.op, err))
    return std::unexpected(std::move(err));
  return out;
}

// Asks for a single key, so a record can give up its number without its other content being read.
Read<int64_t> seq_of(const json::Value& v, std::string_view record, std::string_view key) {
  const std::string_view keys[] = {key};
  auto f = fields_of(v, record, keys);
  if (!f) return std::unexpected(std::move(f.error()));
  int64_t out = 0;
  json::Error err;
  if (!read_field(key, (*f)[0], json::read_i64, out, err)) return std::unexpected(std::move(err));
  return out;
}

Read<int64_t> seq_only_from(const json::Value& v) { return seq_of(v, "SeqOnly", "seq"); }
// The body of a 410 reply; the number goes to rebase().
Read<int64_t> gone_from(const json::Value& v) { return seq_of(v, "Gone", "trimmed"); }

// Counts characters, not bytes: bytes of the form 10xxxxxx continue the character before them.
// With n = 1 and a text starting with a two-byte letter, i steps to 1, then over the continuation
// byte to 2, and both bytes are kept.
std::string first_chars(std::string_view text, size_t n) {
  // Cut on a character boundary so the message stays valid UTF-8.
  size_t count = 0, i = 0;
  for (; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::expected<PushReply, json::Error> read_push_reply(std::string_view text) { return parsed(text, push_reply_from); }
std::expected<Line, json::Error> read_line(std::string_view text) { return parsed(text, line_from); }
std::expected<int64_t, json::Error> read_seq_only(std::string_view text) { return parsed(text, seq_only_from); }
std::expected<int64_t, json::Error> read_gone(std::string_view text) { return parsed(text, gone_from); }

// The views point into `text`, which must outlive them.
std::vector<std::string_view> ndjson_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A '\r' goes only when a '\n' followed it; on an unterminated last line it stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    out.push_back(line);
  }
  return out;
}

// Compares sorted copies, so repeats count: sent {1, 2} against acks {1, 1} has equal sizes but is
// refused.
bool acks_match(const std::vector<model::OpId>& sent, const std::vector<Ack>& acks) {
  if (sent.size() != acks.size()) return false;
  std::vector<model::OpId> a = sent, b;
  b.reserve(acks.size());
  for (const Ack& ack : acks) b.push_back(ack.id);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

Result<SyncReport> Client::sync(catalog::Catalog& catalog) { return sync(catalog, RunLimits{}); }

// An error return drops the report, but pages already marked synced or ingested stay in the
// catalog.
Result<SyncReport> Client::sync(catalog::Catalog& catalog, const RunLimits& limits) {
  SyncReport report;
  const std::string ops_url = url(*session_, catalog.library, "ops");
  auto failed = [](catalog::Error e) { return std::unexpected(Error::from_catalog(std::move(e))); };

  auto empty = catalog.is_empty();
  if (!empty) return failed(std::move(empty.error()));
  // A failed bootstrap is not fatal, because the pull below can rebuild the same state from the
  // log, only more slowly.
  if (*empty) {
    auto started = bootstrap(catalog);
    if (!started) {
      oplog_log()->warn("no snapshot, replaying the log: {}", started.error().display());
    } else if (*started) {
      report.started_from = (*started)->seq;
      report.applied += 1;
    }
  }

  auto noted = catalog.take_unreadable(catalog::kOpFormatLevel);
  if (!noted) return failed(std::move(noted.error()));
  if (*noted) {
    auto cursor = catalog.pull_cursor();
    if (!cursor) return failed(std::move(cursor.error()));
    // The pull asks for ops after the cursor, hence the - 1: with the cursor at 900 and the noted
    // op at 350, it goes back to 349 so that 350 comes again. The min keeps the cursor from ever
    // jumping forward here.
    int64_t from = std::max<int64_t>(0, std::min(*cursor, **noted - 1));
    oplog_log()->info("this version reads ops an older one skipped: pulling them again (from={})", from);
    if (auto set = catalog.set_pull_cursor(from); !set) return failed(std::move(set.error()));
  }

  // Shared by both loops. With the defaults, 400 full push pages of 500 ops (200,000 ops) use it
  // up, and this run pulls nothing.
  size_t requests = 0;
  for (;;) {
    if (requests >= limits.requests) break;
    auto ops = catalog.pending_ops(kPushPage);
    if (!ops) return failed(std::move(ops.error()));
    if (ops->empty()) break;
    ++requests;
    std::string body;
    std::vector<model::OpId> sent;
    sent.reserve(ops->size());
    for (const model::Op& op : *ops) {
      model::write_json(body, op);
      body += '\n';
      sent.push_back(op.id);
    }
    // The body is copied into the request, not moved, so the builder gives the same request if it
    // is called again.
    auto reply = send([&](std::string_view token) {
      Request r = library_request("POST", ops_url, token, catalog.device);
      r.headers.push_back(Header{"content-type", "application/x-ndjson"});
      r.body = body;
      return r;
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto ok = check(std::move(*reply));
    if (!ok) return std::unexpected(std::move(ok.error()));
    auto text = std::move(*ok).text();
    if (!text) return std::unexpected(std::move(text.error()));
    auto push = read_push_reply(*text);
    if (!push)
      return std::unexpected(
          Error::bad_reply(fmt::format("{}: {}", push.error().to_string(), first_chars(*text, 200))));
    // acks_match would refuse this too; testing it first lets the error give both counts.
    if (push->acks.size() != sent.size())
      return std::unexpected(
          Error::bad_reply(fmt::format("{} ops pushed, {} acknowledged", sent.size(), push->acks.size())));
    // A reply naming ops never sent would mark them synced and they would never be pushed.
    if (!acks_match(sent, push->acks))
      return std::unexpected(Error::bad_reply("acknowledgements don't match the ops pushed"));
    std::vector<catalog::SyncAck> acks;
    acks.reserve(push->acks.size());
    for (const Ack& a : push->acks) acks.push_back(catalog::SyncAck{a.id, a.seq});
    // Takes the page out of the pending ops; without it the next pass would push the same page
    // again.
    if (auto marked = catalog.mark_synced(acks); !marked) return failed(std::move(marked.error()));
    report.pushed += acks.size();
  }

  while (requests < limits.requests) {
    auto cursor = catalog.pull_cursor();
    if (!cursor) return failed(std::move(cursor.error()));
    std::string page_url = fmt::format("{}?after={}&limit={}", ops_url, *cursor, limits.pull_limit);
    auto reply = send([&](std::string_view token) {
      Request r = library_request("GET", page_url, token, catalog.device);
      r.reply_limit = kPageReplyLimit;
      return r;
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Handled before check(), which takes the reply over. A restart counts as a request, so a
    // server that keeps answering 410 cannot hold the loop past its budget.
    if (reply->status == 410) {
      auto text = std::move(*reply).text();
      if (!text) return std::unexpected(std::move(text.error()));
      auto trimmed = read_gone(*text);
      if (!trimmed) return std::unexpected(Error::network(trimmed.error().to_string()));
      auto info = rebase(catalog, *trimmed);
      if (!info) return std::unexpected(std::move(info.error()));
      ++requests;
      report.started_from = info->seq;
      report.applied += 1;
      continue;
    }
    auto ok = check(std::move(*reply));
    if (!ok) return std::unexpected(std::move(ok.error()));
    auto text = std::move(*ok).text();
    if (!text) return std::unexpected(std::move(text.error()));
    ++requests;

    std::vector<std::string_view> lines = ndjson_lines(*text);
    std::vector<catalog::PulledOp> kept;
    kept.reserve(lines.size());
    // The seq of the page's last line, readable or not.
    std::optional<int64_t> last_seen;
    for (std::string_view line : lines) {
      auto read = read_line(line);
      if (read) {
        last_seen = read->seq;
        kept.push_back(catalog::PulledOp{std::move(read->op), read->seq});
        continue;
      }
      // A readable seq is enough to step over the op and note it for a later version. Without one
      // the cursor could not pass the line, so the run fails before any op of this page is
      // ingested.
      auto seq = read_seq_only(line);
      if (!seq)
        return std::unexpected(
            Error::bad_reply(fmt::format("{}: {}", read.error().to_string(), first_chars(line, 120))));
      oplog_log()->warn("skipping an op this version can't read (seq={}, error={})", *seq, read.error().to_string());
      if (auto n = catalog.note_unreadable(*seq, catalog::kOpFormatLevel); !n) return failed(std::move(n.error()));
      ++report.skipped;
      last_seen = *seq;
    }
    if (!kept.empty()) {
      auto fresh = catalog.ingest_synced(kept);
      if (!fresh) return failed(std::move(fresh.error()));
      report.applied += *fresh;
    }
    // Needed when the page ends in skipped lines: with 10 read and 11 and 12 skipped, ingesting
    // covers only 10, and the next request would bring 11 and 12 again. It comes after ingesting,
    // so a failure there leaves the cursor behind the lost ops, not past them.
    if (last_seen && (kept.empty() || *last_seen > kept.back().server_seq))
      if (auto set = catalog.set_pull_cursor(*last_seen); !set) return failed(std::move(set.error()));
    report.pulled += lines.size();
    // Only a page without lines ends the pull; a short page still leads to one more request.
    if (lines.empty()) break;
  }

  // From here on failures are logged and the run still succeeds, since the exchange itself is
  // already stored.
  auto uploaded = maybe_snapshot(catalog);
  if (!uploaded) {
    oplog_log()->warn("snapshot not made: {}", uploaded.error().display());
    // Told to the user, not only logged: the catalog itself needs mending.
    const Error& e = uploaded.error();
    if (e.kind == Error::Kind::Catalog && e.catalog && e.catalog->kind == catalog::Error::Kind::Corrupt)
      report.damaged = e.catalog->text;
  } else if (*uploaded) {
    report.uploaded = **uploaded;
  }

  trim_if_due(kTrimEvery, [&] {
    auto trimmed = catalog.trim_ops(catalog::kTrimKeep);
    if (!trimmed) oplog_log()->warn("op log not trimmed: {}", trimmed.error().display());
    else if (*trimmed > 0) oplog_log()->info("trimmed the op log here (ops={})", *trimmed);
  });
  return report;
}

}  // namespace brisolt::sync
