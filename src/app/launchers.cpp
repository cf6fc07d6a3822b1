// Launchers: the export of the edit targets to a chosen folder, and the share sheet.
#include "app/app.h"

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "jobs/notices.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

fs::path App::chooser_start(FolderUse use) const {
  std::optional<fs::path> last;
  switch (use) {
    case FolderUse::Export: last = export_folder; break;
    case FolderUse::Import: last = import_folder; break;
    case FolderUse::Library: last = copy_dest; break;
  }
  std::error_code ec;
  if (last && last->is_absolute() && fs::is_directory(*last, ec)) return *last;
  if (auto pictures = host_.pictures ? host_.pictures() : std::nullopt;
      pictures && pictures->is_absolute() && fs::is_directory(*pictures, ec))
    return *pictures;
  if (auto home = home_folder(); home && home->is_absolute()) return *home;
  return "/";
}

void App::folder_chosen(FolderUse use, const fs::path& folder) {
  switch (use) {
    case FolderUse::Export: export_folder = folder; return;
    case FolderUse::Import: import_folder = folder; return;
    case FolderUse::Library: return;
  }
}

void App::start_export() {
  const std::size_t n = target_count();
  if (n == 0 || export_job) return;
  // A folder typed in that is not there yet is made, as the library folder is at import.
  folder_chooser.emplace(fmt::format("Export {} photo{} to", n, n == 1 ? "" : "s"), chooser_start(FolderUse::Export),
                         host_.repaint, FolderChooser::Options{.make_missing = true});
  on_folder_chosen = [](App& a, const fs::path& folder) {
    a.folder_chosen(FolderUse::Export, folder);
    a.start_export_to(folder);
  };
}

void App::start_export_to(const fs::path& folder) {
  if (export_job) return;
  // The develop edit on screen is what the export reads from the catalog; one that cannot be
  // saved would export the settings before it (the failed save has said so).
  // The listing shows the saved settings only after its next refresh.
  std::unordered_map<model::AssetId, model::Develop> saved;
  for (const auto& [asset, settings] : develop_unsaved) saved.insert_or_assign(asset, settings);
  if (session) saved.insert_or_assign(session->asset, session->current);
  if (!commit_develop()) return;
  const auto targets = edit_targets();
  const std::unordered_set<model::AssetId> chosen(targets.begin(), targets.end());
  std::vector<jobs::ExportItem> items;
  for (const auto& r : rows) {
    if (!chosen.contains(r.id)) continue;
    auto source = source_for(r);
    if (!source) continue;
    if (const auto it = saved.find(r.id); it != saved.end()) source->develop = it->second;
    items.push_back(jobs::ExportItem{r.name, std::move(*source)});
  }
  if (items.empty()) return;
  export_job = host_.jobs.export_(std::move(items), folder, host_.repaint);
}

void App::open_share_sheet(const model::CollectionId& album) {
  if (!syncer) {
    flash_note("Sign in (Sync) to share albums");
    return;
  }
  std::string name;
  for (const auto& a : albums) {
    if (a.id == album) name = a.name;
  }
  desktop::share_sheet::ShareSheet sheet;
  sheet.collection = album;
  sheet.title = std::move(name);
  sheet.from_name = share_from_name;
  share_sheet = std::move(sheet);
}

}  // namespace brisolt::desktop
