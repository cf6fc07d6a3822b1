// The live socket's note reader: an accepted note came from a JSON object, and the note written
// back as an object reads as the same note.
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "runners/live_note.h"

namespace json = brisolt::json;
namespace live = brisolt::desktop::sync::live;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto note = live::read_note(text);
  if (!note) return 0;
  const auto tree = json::parse(text);
  FUZZ_CHECK(tree && tree->is_object());

  json::Object out;
  out.push_back({"ring", note->ring ? json::Value(*note->ring) : json::Value(nullptr)});
  out.push_back({"seq", note->seq ? json::Value(*note->seq) : json::Value(nullptr)});
  const auto again = live::read_note(json::to_string(json::Value(std::move(out))));
  FUZZ_CHECK(again && *again == *note);
  return 0;
}
