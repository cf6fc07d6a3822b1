/*
 * Runs a modal folder picker whose directory reads happen on a detached thread, so drawing does
 * not wait for the disk. Opening a folder resets the view and starts a reader that sends one
 * listing through a channel. Each show() call first polls that channel, then either hands out an
 * answer already decided or draws the popup. Moving to another folder is only noted while drawing
 * and carried out at the end of the call. A generation number ties each listing to the request it
 * belongs to.
 */
#include "desktop/chooser.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <imgui.h>

#include "base/log.h"
#include "base/text.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string shown(const fs::path& p) { return base::lossy_utf8(p.native()); }

}  // namespace

// Runs on the reader thread, so it works from its argument alone. A folder that cannot be opened
// gives only an error; a failure midway keeps the folders found so far and adds the error.
FolderChooser::Listing list_folders(const fs::path& folder) {
  FolderChooser::Listing out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.native().starts_with(".")) continue;
    // A separate error code means an entry that cannot be examined is just left out, not reported
    // as a failed listing. Links to folders are followed and listed.
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) out.folders.push_back(name);
  }
  if (ec) out.error = ec.message();
  // Case is ignored first; names equal that way, such as "Photos" and "photos", fall back to plain
  // path order so the result does not depend on disk order.
  std::sort(out.folders.begin(), out.folders.end(), [](const fs::path& a, const fs::path& b) {
    return lower(a.native()) < lower(b.native()) || (lower(a.native()) == lower(b.native()) && a < b);
  });
  return out;
}

FolderChooser::FolderChooser(std::string title, fs::path start, jobs::Repaint repaint)
    : title_(std::move(title)), repaint_(std::move(repaint)) {
  open(std::move(start));
}

void FolderChooser::open(fs::path folder) {
  folder_ = std::move(folder);
  typed_ = shown(folder_);
  folders_.clear();
  error_.clear();
  picked_.reset();
  auto [tx, rx] = base::channel<Listing>();
  rx_.emplace(std::move(rx));
  const std::uint64_t generation = ++generation_;
  try {
    // The thread holds copies and never this, so it can outlive the chooser.
    std::thread([tx = std::move(tx), folder = folder_, generation, repaint = repaint_]() {
      Listing listing = list_folders(folder);
      listing.generation = generation;
      if (tx.send(std::move(listing)) && repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread means no listing will come, so the receiver goes and the message takes its place.
    rx_.reset();
    error_ = e.what();
  }
}

bool FolderChooser::poll() {
  if (!rx_) return false;
  auto got = rx_->try_recv();
  if (!got) {
    if (rx_->finished()) rx_.reset();
    return false;
  }
  rx_.reset();
  if (got->generation != generation_) return false;
  folders_ = std::move(got->folders);
  error_ = std::move(got->error);
  return true;
}

void FolderChooser::decide(Answer answer) { decided_ = std::move(answer); }

std::optional<FolderChooser::Answer> FolderChooser::show() {
  poll();
  // The exchange empties decided_, so an answer given through decide() is returned once.
  if (decided_) return std::exchange(decided_, std::nullopt);

  const std::string label = title_ + "###folder-chooser";
  if (!opened_popup_) {
    ImGui::OpenPopup(label.c_str());
    opened_popup_ = true;
  }
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowSize(ImVec2(560, 420), ImGuiCond_Appearing);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  std::optional<Answer> answer;
  // Applied after the popup ends, because open() clears folders_ while the list loop is still
  // indexing it.
  std::optional<fs::path> go;
  if (ImGui::BeginPopupModal(label.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    // The root is its own parent, so the second test is what disables Up at "/".
    const bool has_parent = folder_.has_parent_path() && folder_.parent_path() != folder_;
    ImGui::BeginDisabled(!has_parent);
    if (ImGui::Button("Up")) go = folder_.parent_path();
    ImGui::EndDisabled();
    ImGui::SameLine();
    char buffer[4096];
    const std::size_t n = std::min(typed_.size(), sizeof buffer - 1);
    std::memcpy(buffer, typed_.data(), n);
    buffer[n] = '\0';
    ImGui::SetNextItemWidth(-1);
    if (ImGui::InputText("##folder-chooser-path", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue)) {
      go = fs::path(buffer);
    }
    // Copied back each frame so half-typed text survives; only Enter navigates.
    typed_ = buffer;

    const float footer = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
    if (ImGui::BeginChild("folder-chooser-list", ImVec2(0, -footer), true)) {
      if (reading()) {
        ImGui::TextDisabled("Reading…");
      } else if (!error_.empty() && folders_.empty()) {
        ImGui::TextDisabled("%s", error_.c_str());
      } else if (folders_.empty()) {
        ImGui::TextDisabled("No folders here");
      }
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(folders_.size()));
      while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
          const auto idx = static_cast<std::size_t>(i);
          // Two names can look the same once shown, so the row index keeps their widget IDs apart.
          ImGui::PushID(i);
          const std::string name = shown(folders_[idx]);
          if (ImGui::Selectable(name.c_str(), picked_ == idx, ImGuiSelectableFlags_AllowDoubleClick)) {
            picked_ = idx;
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) go = folder_ / folders_[idx];
          }
          ImGui::PopID();
        }
      }
    }
    ImGui::EndChild();

    if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) answer = Answer{};
    ImGui::SameLine();
    // Without a picked row, the open folder itself is chosen.
    if (ImGui::Button("Choose"))
      answer = Answer{picked_ && *picked_ < folders_.size() ? folder_ / folders_[*picked_] : folder_};
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  if (go && !answer) open(std::move(*go));
  return answer;
}

}  // namespace brisolt::desktop
