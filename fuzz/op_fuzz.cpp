// The operation reader: an accepted operation (or body) writes back to text that reads as the same
// operation and writes the same again, and the value-tree reader accepts what the text reader does.
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "model/op.h"

namespace json = brisolt::json;
namespace model = brisolt::model;

namespace {

template <class Parse, class ReadTree>
void check_accepted(std::string_view text, const Parse& parse, const ReadTree& read_tree) {
  const auto read = parse(text);
  if (!read) return;
  const std::string written = model::to_json(*read);
  const auto again = parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(model::to_json(*again) == written);
  const auto tree = json::parse(text);
  FUZZ_CHECK(tree.has_value());
  const auto from_tree = read_tree(*tree);
  FUZZ_CHECK(from_tree.has_value());
  FUZZ_CHECK(*from_tree == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Errors of a whole operation always say where.
  if (const auto op = model::parse_op(text); !op) FUZZ_CHECK(op.error().position.has_value());
  check_accepted(
      text, [](std::string_view t) { return model::parse_op(t); },
      [](const json::Value& v) { return model::read_op(v); });
  check_accepted(
      text, [](std::string_view t) { return model::parse_op_body(t); },
      [](const json::Value& v) { return model::read_op_body(v); });
  return 0;
}
