// The saved-settings store: text values under text keys in "app.ron" (a RON map of strings), in
// $XDG_CONFIG_HOME/Tormelin. Written whole through a temporary file and a rename.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisolt::desktop {

// The keys the application writes; others found in the file are dropped when it is read.
inline constexpr std::array<std::string_view, 13> kSettingsKeys = {
    "place",  "share_from_name", "thumb_size", "glass",         "copy_dest",     "optimize_storage", "onboarded",
    "window", "sidebar_width",   "info_width", "develop_width", "export_folder", "import_folder"};
// A larger file is no settings file of ours: it is neither read nor replaced.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;

class SettingsStore {
 public:
  SettingsStore() = default;
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The store of `file`: its entries under `known` keys (all when `known` is empty) when it
  // reads, else empty (a missing file is a first start; an unreadable one is logged and will be
  // replaced by the next write). A file over `max_bytes` is logged and refused: the store starts
  // empty and never writes, so the file stays as it is.
  static SettingsStore load(const std::filesystem::path& file, std::span<const std::string_view> known = kSettingsKeys,
                            std::size_t max_bytes = kMaxSettingsBytes);

  const std::filesystem::path& file() const { return file_; }
  // The file was too large to read: write() leaves it alone.
  bool refused() const { return refused_; }
  // The file was there but could not be parsed: the store started empty.
  bool unreadable() const { return unreadable_; }
  std::optional<std::string> get(std::string_view key) const;
  // Values must be UTF-8 (asserted): callers refuse other bytes before they get here.
  void set(std::string_view key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // Writes the file whole (its folder made when missing); the error says what failed. A refused
  // file is kept: nothing is written and the error says so.
  [[nodiscard]] std::expected<void, std::string> write() const;

 private:
  std::filesystem::path file_;
  std::vector<std::pair<std::string, std::string>> entries_;  // in first-set order
  bool refused_ = false;
  bool unreadable_ = false;
};

// The map's text and its reading; exposed for tests.
std::string settings_text(const std::vector<std::pair<std::string, std::string>>& entries);
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_settings(
    std::string_view text);

}  // namespace brisolt::desktop
