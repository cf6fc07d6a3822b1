/*
 * Holds the import dialog's logic apart from its drawing. Opening it, directly or from a drop,
 * puts a fresh dialog on the App; a start is checked for readiness, and then the dialog's fields
 * become the job's options. The dialog is given up only once the start is certain to go ahead.
 */
#include "app/import_state.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "app/app.h"

namespace brisolt::desktop::panels {

namespace fs = std::filesystem;

std::vector<std::string> import_keywords(std::string_view typed) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= typed.size()) {
    // Without another comma, find gives npos; capping it at the length keeps comma + 1 from
    // wrapping round to 0. For "a, b" the pieces are "a" and " b", then start becomes 5, past the
    // length of 4, and the loop ends.
    const std::size_t comma = std::min(typed.find(',', start), typed.size());
    std::string_view piece = typed.substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

Readiness import_readiness(const ImportDialog& d, const std::optional<fs::path>& copy_dest, bool importing) {
  // The order decides which reason is shown when several apply: a missing folder is named before a
  // missing destination, and both before a running import.
  if (!d.folder) return Readiness::NoFolder;
  if (d.copy && !copy_dest) return Readiness::NoDestination;
  if (importing) return Readiness::Busy;
  return Readiness::Ready;
}

std::string_view readiness_text(Readiness r) {
  switch (r) {
    case Readiness::Ready: return "";
    case Readiness::NoFolder: return "Choose a folder to import first";
    case Readiness::NoDestination: return "Choose the library folder the copies go to";
    case Readiness::Busy: return "Another import is running. Wait for it, or cancel it from its progress pill";
  }
  return "";
}

import::Options import_options(const ImportDialog& d, const std::optional<fs::path>& copy_dest) {
  import::Options o;
  o.keywords = import_keywords(d.keywords);
  // When adding in place, copy_to stays unset even if a library folder is configured.
  if (d.copy && copy_dest) o.copy_to = *copy_dest;
  o.batch = 64;
  return o;
}

void open_import(App& a, bool copy, std::optional<fs::path> folder) {
  a.import_dialog = ImportDialog{"", std::move(folder), copy};
}

void take_dropped(App& a) {
  // The list is emptied before the checks, so a drop that opens nothing is not looked at again
  // next frame.
  const auto files = std::exchange(a.dropped_files, {});
  if (files.empty() || files.front().empty()) return;
  std::error_code ec;
  const fs::path& first = files.front();
  // With the error code the test does not throw; a path that can't be examined counts as a file
  // and its parent is used.
  open_import(a, false, fs::is_directory(first, ec) ? first : first.parent_path());
}

void import_act(App& a, ImportAsk ask) {
  if (!a.import_dialog) return;
  switch (ask) {
    case ImportAsk::None: return;
    case ImportAsk::Start: {
      // Never drop what the user chose: a start that cannot go keeps the dialog open.
      if (import_readiness(*a.import_dialog, a.copy_dest, a.import_job.has_value()) != Readiness::Ready) return;
      // Taken out before the reset, because the job's folder and options are still read from it.
      const ImportDialog d = std::move(*a.import_dialog);
      a.import_dialog.reset();
      a.import_job =
          jobs::ImportJob::start(a.paths, d.folder->native(), import_options(d, a.copy_dest), a.host().repaint);
      return;
    }
    case ImportAsk::Lightroom:
      a.import_dialog.reset();
      a.open_lightroom();
      return;
    case ImportAsk::Close: a.import_dialog.reset(); return;
  }
}

}  // namespace brisolt::desktop::panels
