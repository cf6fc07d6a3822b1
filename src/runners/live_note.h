// The notes the account server sends on the live change socket, read apart from the socket so
// the reader can be tested and fuzzed without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt::desktop::sync::live {

struct Note {
  std::optional<std::int64_t> seq;
  std::optional<std::string> ring;
  friend bool operator==(const Note&, const Note&) = default;
};

// A JSON object; other members ignored; none for anything else, a mistyped member or a member
// named twice.
std::optional<Note> read_note(std::string_view text);

}  // namespace brisolt::desktop::sync::live
