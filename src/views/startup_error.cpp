/*
 * Draws the two windows of the start: one while the library is being opened and one when that
 * failed. Each call draws one frame that fills the main viewport and returns true when the user
 * asked to quit, which is left to the caller to carry out.
 */
#include "views/startup_error.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "toolkit/theme.h"

namespace brisolt::desktop::startup {
namespace {

// A panel that fills the system's window: square corners, no border.
void begin_panel(const char* id) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::straight_vec4(theme::opaque(theme::PANEL_FILL)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
}

void end_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace

bool error_window(std::string_view reason, const std::filesystem::path& library) {
  begin_panel("##startup-error");
  ImGui::PushFont(theme::semibold(theme::HEADING));
  ImGui::TextUnformatted("Brisolt couldn't open its library");
  ImGui::PopFont();
  ImGui::Spacing();
  ImGui::PushTextWrapPos(0);
  // TextUnformatted is given a C string here, and a string_view need not end in a zero, hence the
  // copy.
  const std::string why(reason);
  ImGui::TextUnformatted(why.c_str());
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(theme::opaque(theme::TEXT_GREY)));
  const std::string where = "Library: " + base::lossy_utf8(library.native());
  ImGui::TextUnformatted(where.c_str());
  ImGui::TextUnformatted("Nothing in the library was changed. The reason is also in Brisolt.log.");
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  const float button_w = 96;
  // The button sits at the bottom right, but below the text when that reaches further down. In a
  // window 400 high with a button 20 high it goes to 360, or to 380 if the text ends there.
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y - ImGui::GetFrameHeight();
  ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x - button_w,
                             std::max(ImGui::GetCursorPosY(), bottom)));
  const bool quit = ImGui::Button("Quit", ImVec2(button_w, 0)) ||
                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)) ||
                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  end_panel();
  return quit;
}

bool opening_window(const std::filesystem::path& library) {
  begin_panel("##startup-opening");
  const char* title = "Opening your library…";
  const char* detail = "Brisolt is reading every photo once; the next start will be quick.";
  const std::string where = base::lossy_utf8(library.native());
  // The title is measured under the heading font and the lines after it under the normal one;
  // measuring the title after PopFont would put it off centre.
  ImGui::PushFont(theme::semibold(theme::HEADING));
  const float title_h = ImGui::GetTextLineHeight();
  const float title_w = ImGui::CalcTextSize(title).x;
  ImGui::PopFont();
  const float line_h = ImGui::GetTextLineHeightWithSpacing();
  const float w = ImGui::GetWindowWidth(), h = ImGui::GetWindowHeight();
  // Centres the title and two lines as one block: height 600, title 30 and lines of 20 give (600 -
  // 30 - 40) / 2 = 265. A low window keeps 20 at the top.
  float y = std::max(20.0f, (h - title_h - 2 * line_h) / 2);
  ImGui::SetCursorPos(ImVec2(std::max(24.0f, (w - title_w) / 2), y));
  ImGui::PushFont(theme::semibold(theme::HEADING));
  ImGui::TextUnformatted(title);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(theme::opaque(theme::TEXT_GREY)));
  for (const std::string& line : {std::string(detail), where}) {
    y = ImGui::GetCursorPosY();
    // Each line is centred by its own width, and one wider than the window, such as a long path,
    // starts at 24 so that its beginning stays readable.
    ImGui::SetCursorPos(ImVec2(std::max(24.0f, (w - ImGui::CalcTextSize(line.c_str()).x) / 2), y));
    ImGui::TextUnformatted(line.c_str());
  }
  ImGui::PopStyleColor();
  const float button_w = 96;
  ImGui::SetCursorPos(ImVec2(w - ImGui::GetStyle().WindowPadding.x - button_w,
                             h - ImGui::GetStyle().WindowPadding.y - ImGui::GetFrameHeight()));
  const ImGuiIO& io = ImGui::GetIO();
  // The window's keys are indexed by their letters ('Q' is the Q key's code).
  const bool quit = ImGui::Button("Quit", ImVec2(button_w, 0)) || (io.KeyCtrl && ImGui::IsKeyPressed('Q', false));
  end_panel();
  return quit;
}

}  // namespace brisolt::desktop::startup
