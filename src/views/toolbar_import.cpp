// The import button in the sidebar's title strip (at its right end) and in the toolbar's left group.
#include <imgui.h>

#include "app/app.h"
#include "views/import_button.h"
#include "views/toolbar.h"

namespace brisolt::desktop::toolbar {

float import_slot(App& a, const ImRect& slot) {
  const float w = import_button_width(a);
  const ImVec2 keep = ImGui::GetCursorScreenPos();
  const ImVec2 at(slot.Max.x - w, slot.GetCenter().y - 16);
  ImGui::SetCursorScreenPos(at);
  import_button(a);
  a.import_rect = ImRect(at, ImVec2(at.x + w, at.y + 32));
  ImGui::SetCursorScreenPos(keep);
  return w;
}

}  // namespace brisolt::desktop::toolbar
