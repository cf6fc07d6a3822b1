// The import dialog's state and what it does: its fields while open, the checks before a start,
// the job's options, and opening it from commands and drops. Drawn by views/import_dialog.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/import.h"

namespace brisolt::desktop {

class App;

// The open dialog's fields, kept across frames while it is open.
struct ImportDialog {
  std::string keywords;  // as typed
  std::optional<std::filesystem::path> folder;
  bool copy = false;  // true: copy into the library; false: add in place
  friend bool operator==(const ImportDialog&, const ImportDialog&) = default;
};

namespace panels {

// Split at commas, each piece trimmed, empty pieces dropped, in order.
std::vector<std::string> import_keywords(std::string_view typed);

// Why the Import button is off, or Ready.
enum class Readiness : std::uint8_t { Ready, NoFolder, NoDestination, Busy };
Readiness import_readiness(const ImportDialog& d, const std::optional<std::filesystem::path>& copy_dest,
                           bool importing);
// The disabled Import button's tooltip; empty when ready.
std::string_view readiness_text(Readiness r);

// The options the job gets from the dialog.
import::Options import_options(const ImportDialog& d, const std::optional<std::filesystem::path>& copy_dest);

// Opens the dialog afresh (an open one is replaced).
void open_import(App& a, bool copy, std::optional<std::filesystem::path> folder = std::nullopt);

// Files dropped on the window: the first one's folder (itself, or its parent for a file) opens
// the dialog afresh; the others are ignored. Empties `dropped_files`.
void take_dropped(App& a);

// What the user asked of the dialog in a frame.
enum class ImportAsk : std::uint8_t { None, Start, Lightroom, Close };
// Acts on it: starting closes the dialog and starts the job (the button is off while an import
// runs, so a start then leaves the dialog open and starts nothing); Lightroom and Close close it.
void import_act(App& a, ImportAsk ask);

}  // namespace panels
}  // namespace brisolt::desktop
