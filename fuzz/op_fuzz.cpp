// The operation reader: an accepted operation (or body) writes back to text that reads as the same
// operation and writes the same again, and the value-tree reader accepts what the text reader does.
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "model/op.h"

namespace json = brisolt::json;
namespace model = brisolt::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto op = model::parse_op(text)) {
    const std::string written = model::to_json(*op);
    const auto again = model::parse_op(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *op);
    FUZZ_CHECK(model::to_json(*again) == written);
    const auto tree = json::parse(text);
    FUZZ_CHECK(tree.has_value());
    const auto from_tree = model::read_op(*tree);
    FUZZ_CHECK(from_tree.has_value());
    FUZZ_CHECK(*from_tree == *op);
  } else {
    FUZZ_CHECK(op.error().position.has_value());
  }

  if (const auto body = model::parse_op_body(text)) {
    const std::string written = model::to_json(*body);
    const auto again = model::parse_op_body(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *body);
    FUZZ_CHECK(model::to_json(*again) == written);
    const auto tree = json::parse(text);
    FUZZ_CHECK(tree.has_value());
    const auto from_tree = model::read_op_body(*tree);
    FUZZ_CHECK(from_tree.has_value());
    FUZZ_CHECK(*from_tree == *body);
  }
  return 0;
}
