/*
 * Keeps text settings in memory and moves them to and from a braced map of quoted strings on disk.
 * load() reads a bounded number of bytes, parse_settings() walks them with a Scanner, and the
 * entries that pass the key filter land in the store. set() changes memory alone; nothing reaches
 * the disk until write() turns the entries back into text and replaces the file whole. A file
 * found too large in load() marks the store as refused, and write() checks that mark before
 * touching anything.
 */
#include "app/settings.h"

#include <algorithm>
#include <cassert>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"

namespace brisolt::desktop {
namespace {

// A RON string: Rust's escapes, other controls as \u{..}.
void write_ron_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out.push_back(c);
    }
  }
  out.push_back('"');
}

// A cursor over borrowed text, which must outlive it. Successful calls leave `pos` just behind
// what they consumed, so calls in sequence read the grammar from left to right.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  // Line comments count as space and run to the line feed. Slashes inside a quoted string are not
  // affected, because string() reads its bytes without calling this.
  void skip_space() {
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos;
      } else if (text.substr(pos, 2) == "//") {
        while (pos < text.size() && text[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
  }
  // On a mismatch the space is consumed but the character is not, so the caller can try another
  // one at the same place.
  bool eat(char c) {
    skip_space();
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  std::string where() const { return fmt::format("at byte {}", pos); }

  std::expected<std::string, std::string> string() {
    skip_space();
    if (pos >= text.size() || text[pos] != '"') return std::unexpected("expected a string " + where());
    ++pos;
    std::string out;
    while (pos < text.size()) {
      const char c = text[pos++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and ends in the "unterminated string" error.
      if (pos >= text.size()) break;
      const char e = text[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back('\0'); break;
        case 'u': {
          if (pos >= text.size() || text[pos] != '{') return std::unexpected("bad \\u escape " + where());
          const auto close = text.find('}', pos);
          // `pos` is at the opening brace, so a distance of 7 means six hex digits. For {1F600}
          // the distance is 6, five digits. The limit also keeps `cp` within 24 bits, so the sum
          // below cannot overflow.
          if (close == std::string_view::npos || close - pos > 7) return std::unexpected("bad \\u escape " + where());
          char32_t cp = 0;
          for (std::size_t k = pos + 1; k < close; ++k) {
            const char h = text[k];
            const int d = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0) return std::unexpected("bad \\u escape " + where());
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          // Surrogates and values above the last code point have no valid UTF-8 form.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::unexpected("bad \\u escape " + where());
          base::append_utf8(out, cp);
          pos = close + 1;
          break;
        }
        default: return std::unexpected(fmt::format("unknown escape \\{} {}", e, where()));
      }
    }
    return std::unexpected("unterminated string " + where());
  }
};

}  // namespace

// Entries come out in vector order, each with a trailing comma, which parse_settings() accepts
// before the closing brace.
std::string settings_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{\n";
  for (const auto& [k, v] : entries) {
    out += "    ";
    write_ron_string(out, k);
    out += ": ";
    write_ron_string(out, v);
    out += ",\n";
  }
  out += "}";
  return out;
}

// All or nothing: the first error discards the entries read so far. Errors carry the byte position
// where the scanner stopped.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_settings(std::string_view text) {
  Scanner s{text};
  std::vector<std::pair<std::string, std::string>> entries;
  if (!s.eat('{')) return std::unexpected("expected '{' " + s.where());
  while (!s.eat('}')) {
    auto key = s.string();
    if (!key) return std::unexpected(key.error());
    if (!s.eat(':')) return std::unexpected("expected ':' " + s.where());
    auto value = s.string();
    if (!value) return std::unexpected(value.error());
    // The scanner copies raw bytes unchecked, so the encoding is tested here, after unescaping.
    if (!base::valid_utf8(*key) || !base::valid_utf8(*value)) return std::unexpected("text is not UTF-8 " + s.where());
    bool replaced = false;
    // A repeated key keeps its first position and takes the last value: a=1, b=2, a=3 gives a=3,
    // b=2. Keys in `entries` are therefore unique, and the value is moved at most once.
    for (auto& e : entries) {
      if (e.first == *key) {
        e.second = std::move(*value);
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(std::move(*key), std::move(*value));
    // Without a comma the map has to end here. The brace is then already consumed, so the loop is
    // left by `break` instead of looking for another one.
    if (!s.eat(',')) {
      if (!s.eat('}')) return std::unexpected("expected ',' or '}' " + s.where());
      break;
    }
  }
  s.skip_space();
  if (s.pos != text.size()) return std::unexpected("trailing characters " + s.where());
  return entries;
}

SettingsStore SettingsStore::load(const std::filesystem::path& file, std::span<const std::string_view> known,
                                  std::size_t max_bytes) {
  SettingsStore store(file);
  std::ifstream in(file, std::ios::binary);
  // Neither flag is set for a file that does not open, so a later write() may create it.
  if (!in) return store;
  // Read no more than the limit and one byte: the file's stated size may change under us.
  std::string text(max_bytes + 1, '\0');
  // A short file puts the stream in a failed state, but gcount() still tells how much arrived.
  // With a limit of 4, four bytes are accepted and a fifth one shows that the file is too large.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto log = base::logger("brisolt_desktop::settings");
  if (text.size() > max_bytes) {
    log->warn(
        "the settings file {} is larger than {} bytes: starting with the default settings and leaving the "
        "file as it is (remove it to save settings again)",
        file.string(), max_bytes);
    store.refused_ = true;
    return store;
  }
  auto entries = parse_settings(text);
  if (!entries) {
    log->warn("ignoring unreadable settings {}: {}", file.string(), entries.error());
    // Unlike `refused_`, this does not hold back write(), which will replace the file.
    store.unreadable_ = true;
    return store;
  }
  std::size_t dropped = 0;
  for (auto& entry : *entries) {
    if (known.empty() || std::find(known.begin(), known.end(), entry.first) != known.end())
      store.entries_.push_back(std::move(entry));
    else ++dropped;
  }
  if (dropped > 0) log->info("dropped {} unknown settings from {}", dropped, file.string());
  return store;
}

std::optional<std::string> SettingsStore::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return std::nullopt;
}

void SettingsStore::set(std::string_view key, std::string value) {
  // Other bytes would be written out unchanged, and parse_settings() would then reject the whole
  // file at the next load.
  assert(base::valid_utf8(value));
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The refusal comes before the folder is made, so a refused store leaves the disk untouched. A
// folder that already exists is no error for create_directories().
std::expected<void, std::string> SettingsStore::write() const {
  if (refused_) return std::unexpected(fmt::format("{} is too large; left as it is", file_.string()));
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", file_.parent_path().string(), ec.message()));
  auto r = base::write_file_atomic(file_, settings_text(entries_));
  if (!r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace brisolt::desktop
