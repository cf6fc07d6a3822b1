/*
 * Places one fixed ImGui window over the given pane, with a glass or opaque fill, and appends its
 * rim to the app's pane_rects.
 */
#include "desktop/info.h"

#include "desktop/app.h"
#include "desktop/theme.h"

namespace brisolt::desktop::info {

void info(App& app, const ImRect& pane) {
  ImGui::SetNextWindowPos(pane.Min);
  ImGui::SetNextWindowSize(pane.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::straight_vec4(theme::GLASS_ON ? theme::GLASS_PANE_FILL
                                                                                : theme::opaque(theme::PANEL_FILL)));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::straight_vec4(theme::PANE_STROKE));
  // Begin uses up the position and size set above, so each call sets them again; End is due
  // whatever Begin returns.
  ImGui::Begin("info", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  app.pane_rects.push_back(theme::pane_rim({14, 14, 14, 10}));
  ImGui::End();
  // The counts must match the two colours and three style variables pushed above, or this look
  // leaks into later windows.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

}  // namespace brisolt::desktop::info
