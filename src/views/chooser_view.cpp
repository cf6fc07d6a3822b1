// FolderChooser::show, the chooser's drawing: the class and its listing live with the App state.
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/chooser.h"
#include "base/text.h"
#include "toolkit/probe.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

// For display only: opening a folder uses the path itself, so a name that isn't valid UTF-8 can
// still be opened.
std::string shown_name(const fs::path& p) { return base::lossy_utf8(p.native()); }

}  // namespace

// Runs once a frame and returns nothing until there is an answer. Clicks inside the popup are only
// recorded in `answer` and `go`, and are acted on towards the end.
std::optional<FolderChooser::Answer> FolderChooser::show() {
  poll();
  // Decided before it was ever drawn: there is no popup to close.
  if (decided_ && !opened_popup_) return std::exchange(decided_, std::nullopt);

  // ImGui takes the id from "###" onward, so the title isn't part of it. OpenPopup and
  // BeginPopupModal must be given the same id.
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
  // The folder to move to, opened only after the popup is drawn, so that folder_ and folders_ stay
  // as they are while the rows read them.
  std::optional<fs::path> go;
  if (ImGui::BeginPopupModal(label.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    // A root path is its own parent, so the second test is what disables Up there.
    const bool has_parent = folder_.has_parent_path() && folder_.parent_path() != folder_;
    ImGui::BeginDisabled(!has_parent);
    if (ImGui::Button("Up")) go = folder_.parent_path();
    probe::note_last_item("chooser/Up");
    ImGui::EndDisabled();
    ImGui::SameLine();
    char buffer[4096];
    // One byte is kept back for the terminator, which memcpy doesn't add.
    const std::size_t n = std::min(typed_.size(), sizeof buffer - 1);
    std::memcpy(buffer, typed_.data(), n);
    buffer[n] = '\0';
    ImGui::SetNextItemWidth(-1);
    // A click in the path selects all of it: a path typed then replaces the one shown.
    const bool entered = ImGui::InputText("##folder-chooser-path", buffer, sizeof buffer,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    probe::note_last_item("chooser/path");
    if (ImGui::IsItemActive()) probe::note_last_item("chooser/path/typing");
    // Brought up to date before enter() runs, so that it finds the text as it now stands in the
    // field.
    typed_ = buffer;
    if (entered) enter();

    // The height left free under the list; a negative child height means the remaining room less
    // that much. A problem text takes two lines more.
    float footer = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
    if (!problem_.empty()) footer += ImGui::GetTextLineHeightWithSpacing() * 2;
    if (ImGui::BeginChild("folder-chooser-list", ImVec2(0, -footer), true)) {
      if (reading()) {
        ImGui::TextDisabled("Reading…");
      } else if (!error_.empty() && folders_.empty()) {
        ImGui::TextDisabled("%s", error_.c_str());
      } else if (folders_.empty()) {
        ImGui::TextDisabled("No folders here");
      }
      // Submits just the rows in view, so a folder with thousands of entries costs little per
      // frame.
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(folders_.size()));
      while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
          const auto idx = static_cast<std::size_t>(i);
          // The id comes from the index, because two names can look alike once converted for
          // display.
          ImGui::PushID(i);
          const std::string name = shown_name(folders_[idx]);
          // With AllowDoubleClick the row also reports the second press: the first click picks the
          // folder, the second one enters it.
          if (ImGui::Selectable(name.c_str(), picked_ == idx, ImGuiSelectableFlags_AllowDoubleClick)) {
            picked_ = idx;
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) go = folder_ / folders_[idx];
          }
          if (probe::on()) probe::note_last_item("chooser/folder/" + name);
          ImGui::PopID();
        }
      }
    }
    // EndChild is due whatever BeginChild returned, unlike EndPopup, which belongs inside its if.
    ImGui::EndChild();
    if (!problem_.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 107, 99, 255));
      ImGui::PushTextWrapPos(0);
      // Unformatted, so a percent sign in the message isn't read as a format.
      ImGui::TextUnformatted(problem_.c_str());
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
      probe::note_last_item("chooser/problem");
    }

    if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) answer = Answer{};
    probe::note_last_item("chooser/Cancel");
    ImGui::SameLine();
    if (ImGui::Button("Choose")) choose();
    probe::note_last_item("chooser/Choose");
    // A decision made by enter() or choose() is picked up in the same frame, so the popup closes
    // without a further one.
    if (!answer && decided_) answer = std::exchange(decided_, std::nullopt);
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // An answer wins over a folder change asked for in the same frame.
  if (go && !answer) open(std::move(*go));
  return answer;
}

}  // namespace brisolt::desktop
