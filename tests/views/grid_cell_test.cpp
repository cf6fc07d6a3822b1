// Painting of a grid cell, read back from the draw list: the photo's tint (fade-in, rejection),
// what a cell hidden for the transition keeps, and the repaints asked for while it animates.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/app/app_fixture.h"
#include "views/grid.h"

namespace brisolt::desktop::grid {
namespace {

// The value is only compared with the draw commands' TextureId and never read through as a
// pointer, so it needs to differ from the font texture's id and nothing more.
const auto kPhoto = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(42));

// What one paint_cell call put in the draw list.
struct Painted {
  std::vector<ImU32> photo_colours;  // vertex colours drawn with the photo's texture
  std::size_t vertices = 0;
  bool repaint = false;
  Rect image;
};

// Draws one cell in a real ImGui frame and copies the results out before the draw list is reused
// by a later frame. Each call makes its own HeadlessUi, so two paints share no ImGui state and
// their vertex counts can be compared.
Painted paint(const Cell& cell) {
  brisolt::testing::HeadlessUi ui;
  Painted out;
  ui.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 400));  // text outside the window's clip is left out
    ImGui::Begin("cells");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Begin() may already have put the window's own background and border in this list, so the
    // cell's share is counted from here.
    const int before = dl->VtxBuffer.Size;
    out.image = paint_cell(dl, cell, out.repaint);
    out.vertices = static_cast<std::size_t>(dl->VtxBuffer.Size - before);
    for (const ImDrawCmd& cmd : dl->CmdBuffer) {
      if (cmd.TextureId != kPhoto) continue;
      // Vertices are reached through the index buffer, so a corner shared by two triangles is
      // pushed twice. The tests ask only for the highest alpha or for no entries, so repeats do no
      // harm.
      for (unsigned i = 0; i < cmd.ElemCount; ++i)
        out.photo_colours.push_back(dl->VtxBuffer[dl->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]].col);
    }
    ImGui::End();
  });
  return out;
}

// Shifts the alpha byte down to 0..255, so 0x80FFFFFF gives 128.
ImU32 alpha(ImU32 c) { return (c >> IM_COL32_A_SHIFT) & 0xFF; }

TEST(GridPaint, PhotoTintAndHiddenCells) {
  catalog::query::AssetRow row;
  row.name = "beach.jpeg";
  Texture texture;
  texture.id = kPhoto;
  texture.width = 320;
  texture.height = 240;
  struct Row {
    const char* name;
    model::Flag flag;
    std::optional<double> loaded;
    bool hidden;
    std::optional<ImU32> want_alpha;  // none: the photo is not drawn
    bool want_repaint;
  };
  // With now at 10, a load at 9.9 is half of the 0.2 fade: 1 - 0.5^3 = 0.875, and 0.875 * 255 =
  // 223. Rejection gives 0.38 * 255 = 96.9, rounded to 97.
  const std::vector<Row> table = {
      {"loaded long ago: opaque", model::Flag::none, 1.0, false, 255, false},
      {"no load time: opaque at once", model::Flag::none, std::nullopt, false, 255, false},
      {"half-way through the fade (0.875) asks for the next frame", model::Flag::none, 9.9, false, 223, true},
      {"rejected: 38 %", model::Flag::reject, 1.0, false, 97, false},
      {"picked: opaque", model::Flag::pick, 1.0, false, 255, false},
      {"hidden for the transition: no photo", model::Flag::none, 1.0, true, std::nullopt, false},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    row.flag = t.flag;
    Cell cell;
    cell.rect = {{0, 0}, {192, 149}};
    cell.row = &row;
    cell.texture = &texture;
    cell.loaded = t.loaded;
    cell.now = 10;
    cell.hidden = t.hidden;
    // Focus and an alpha of 0.5 are set on every row, yet opaque photos are still expected at 255:
    // neither may dim the photo itself.
    cell.focus = FocusState::Focused;
    cell.alpha = 0.5f;
    const Painted p = paint(cell);
    // Holds for the hidden row too: the rectangle is returned even when no photo is drawn in it.
    EXPECT_EQ(p.image, image_rect(cell.rect, &texture));
    if (t.want_alpha) {
      // The rounded image's anti-aliased fringe fades to 0; the tint is the inner vertices'.
      ImU32 most = 0;
      for (ImU32 c : p.photo_colours) most = std::max(most, alpha(c));
      EXPECT_EQ(most, *t.want_alpha);
    } else {
      EXPECT_TRUE(p.photo_colours.empty());
    }
    EXPECT_EQ(p.repaint, t.want_repaint);
  }
}

TEST(GridPaint, BadgesAddToTheCellOnlyWhenTheyApply) {
  catalog::query::AssetRow row;
  row.name = "a.jpg";
  Cell cell;
  cell.rect = {{0, 0}, {192, 149}};
  cell.row = &row;
  // The baseline has no texture, rating, label, flag or focus. Whatever paint_cell adds for a
  // badge needs vertices of its own, so a higher count is enough to show it.
  const std::size_t plain = paint(cell).vertices;
  struct Row {
    const char* name;
    void (*change)(catalog::query::AssetRow&, Cell&);
  };
  const std::vector<Row> table = {
      {"rating", [](catalog::query::AssetRow& r, Cell&) { r.rating = *model::Rating::try_from(3); }},
      {"label", [](catalog::query::AssetRow& r, Cell&) { r.label = model::ColorLabel::blue; }},
      {"pick", [](catalog::query::AssetRow& r, Cell&) { r.flag = model::Flag::pick; }},
      {"proxy only", [](catalog::query::AssetRow& r, Cell&) { r.proxy_only = true; }},
      {"stack of two", [](catalog::query::AssetRow&, Cell& c) { c.stack.count = 2; }},
      {"selected", [](catalog::query::AssetRow&, Cell& c) { c.focus = FocusState::Selected; }},
      {"pulse", [](catalog::query::AssetRow&, Cell& c) { c.pulse = 0.5f; }},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    // Both are copied so that one row's change does not leak into the next, and the cell must
    // point at the copied row or paint_cell would not see the change.
    catalog::query::AssetRow r = row;
    Cell c = cell;
    c.row = &r;
    t.change(r, c);
    EXPECT_GT(paint(c).vertices, plain);
    c.hidden = true;
    // Hiding must bring the count back to that of a plain visible cell. The selected and pulse
    // rows are left out, as what they add is no badge.
    if (c.focus == FocusState::None && !c.pulse) {
      EXPECT_EQ(paint(c).vertices, plain) << "hidden: no badges";
    }
  }
  Cell one = cell;
  one.stack.count = 1;
  EXPECT_EQ(paint(one).vertices, plain) << "a stack of one has no badge";
}

}  // namespace
}  // namespace brisolt::desktop::grid
