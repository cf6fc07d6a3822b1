/*
 * Walks the parsed object's members once, filling a Note and giving up on the first one that
 * breaks the rules.
 */
#include "runners/live_note.h"

#include "base/json.h"

namespace brisolt::desktop::sync::live {

std::optional<Note> read_note(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Note note;
  // Kept apart from the note's fields because a null member leaves its field empty yet still
  // counts: {"seq":null,"seq":5} is rejected.
  bool seq = false, ring = false;
  for (const auto& m : v->as_object()) {
    if (m.key == "seq") {
      if (seq) return std::nullopt;
      seq = true;
      if (m.value.is_null()) continue;
      auto n = json::read_i64(m.value);
      if (!n) return std::nullopt;
      note.seq = *n;
    } else if (m.key == "ring") {
      if (ring) return std::nullopt;
      ring = true;
      if (m.value.is_null()) continue;
      auto s = json::read_string(m.value);
      if (!s) return std::nullopt;
      note.ring = std::move(*s);
    }
  }
  return note;
}

}  // namespace brisolt::desktop::sync::live
