// The saved-settings store: text values under text keys in "app.ron" (a RON map of strings), in
// $XDG_CONFIG_HOME/Tormelin. Written whole through a temporary file and a rename.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisolt::desktop {

class SettingsStore {
 public:
  SettingsStore() = default;
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The store of `file`: its entries when it reads, else empty (a missing file is a first start;
  // an unreadable one is logged and will be replaced by the next write).
  static SettingsStore load(const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }
  std::optional<std::string> get(std::string_view key) const;
  // Values must be UTF-8 (asserted): callers refuse other bytes before they get here.
  void set(std::string_view key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // Writes the file whole (its folder made when missing); the error says what failed.
  [[nodiscard]] std::expected<void, std::string> write() const;

 private:
  std::filesystem::path file_;
  std::vector<std::pair<std::string, std::string>> entries_;  // in first-set order
};

// The map's text and its reading; exposed for tests.
std::string settings_text(const std::vector<std::pair<std::string, std::string>>& entries);
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_settings(
    std::string_view text);

}  // namespace brisolt::desktop
