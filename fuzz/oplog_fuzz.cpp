// The op-log page readers: the NDJSON splitter keeps every non-blank line whole and in order (so
// splitting the lines joined again by "\r\n" gives the same lines); each record reader's accepted value
// written back as the server would write it reads as the same value.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "model/op.h"
#include "sync/oplog.h"

namespace json = brisolt::json;
namespace model = brisolt::model;
namespace oplog = brisolt::sync;

namespace {

void check_lines(std::string_view text) {
  const auto lines = oplog::ndjson_lines(text);
  const char* after = text.data();
  std::string joined;
  for (const std::string_view line : lines) {
    // Views into the page, in order, none overlapping, none blank, none holding a line break.
    FUZZ_CHECK(line.data() >= after && line.data() + line.size() <= text.data() + text.size());
    after = line.data() + line.size();
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(line.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos);
    // "\r\n": a line may itself end in "\r" (from "\r\r\n"), which a bare "\n" would lose.
    joined.append(line).append("\r\n");
  }
  const auto again = oplog::ndjson_lines(joined);
  FUZZ_CHECK(again == lines);
}

void check_line(std::string_view text) {
  const auto line = oplog::read_line(text);
  if (!line) return;
  std::string written = "{\"seq\":" + std::to_string(line->seq) + ",\"op\":" + model::to_json(line->op) + "}";
  const auto again = oplog::read_line(written);
  FUZZ_CHECK(again && again->seq == line->seq && again->op == line->op);
  // A line the pull loop reads is one whose sequence number the fallback reader also finds.
  if (const auto tree = json::parse(text); tree && tree->is_object()) {
    const auto seq = oplog::read_seq_only(text);
    FUZZ_CHECK(seq && *seq == line->seq);
  }
}

void check_push_reply(std::string_view text) {
  const auto reply = oplog::read_push_reply(text);
  if (!reply) return;
  json::Array acks;
  std::vector<model::OpId> ids;
  for (const oplog::Ack& a : reply->acks) {
    json::Object o;
    o.push_back({"id", json::Value(a.id.to_string())});
    o.push_back({"seq", json::Value(static_cast<std::int64_t>(a.seq))});
    acks.push_back(json::Value(std::move(o)));
    ids.push_back(a.id);
  }
  json::Object top;
  top.push_back({"acks", json::Value(std::move(acks))});
  const auto again = oplog::read_push_reply(json::to_string(json::Value(std::move(top))));
  FUZZ_CHECK(again && again->acks == reply->acks);
  // The ids sent (each op once) match the acknowledgements exactly when none is acknowledged twice.
  std::vector<model::OpId> sent = ids;
  std::sort(sent.begin(), sent.end());
  sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
  FUZZ_CHECK(oplog::acks_match(sent, reply->acks) == (sent.size() == ids.size()));
  std::reverse(sent.begin(), sent.end());
  FUZZ_CHECK(oplog::acks_match(sent, reply->acks) == (sent.size() == ids.size()));
}

template <class Read>
void check_number(std::string_view text, std::string_view key, const Read& read) {
  const auto n = read(text);
  if (!n) return;
  const auto again = read("{\"" + std::string(key) + "\":" + std::to_string(*n) + "}");
  FUZZ_CHECK(again && *again == *n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_lines(text);
  check_push_reply(text);
  check_number(text, "seq", [](std::string_view t) { return oplog::read_seq_only(t); });
  check_number(text, "trimmed", [](std::string_view t) { return oplog::read_gone(t); });
  for (const std::string_view line : oplog::ndjson_lines(text)) check_line(line);
  return 0;
}
