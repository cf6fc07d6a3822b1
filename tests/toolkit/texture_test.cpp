/*
 * Checks how images become GPU textures, from plain pixel arithmetic up to real OpenGL drawing.
 * The first tests run without a display: they shrink images to a size limit, add alpha, and upload
 * through a fake Gpu that records its calls. The later ones open a hidden GLFW window, upload for
 * real and read the pixels back. The last draws the same text from a one-channel font atlas and
 * from ImGui's RGBA one and expects identical frames, so the one-channel pass has to come first.
 */
#include "toolkit/texture.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_impl_opengl3.h>

#include <cstdlib>
#include <optional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "toolkit/theme.h"

namespace brisolt::desktop {
namespace {

// The byte value wraps at 256, and as 7 is odd no value repeats within 256 bytes. A small image
// therefore has distinct bytes, and a swapped row or channel shows up in a comparison.
Rgba8 filled(std::uint32_t w, std::uint32_t h) {
  Rgba8 image(w, h);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return image;
}

TEST(Texture, ReducedToFitTheLimit) {
  struct Row {
    const char* name;
    std::uint32_t w, h, limit;
    std::uint32_t want_w, want_h;
  };
  // The longer side lands on the limit and the other follows in proportion, rounded: 500 * 1024 /
  // 1025 = 499.5 gives 500, and 300 * 409 / 900 = 136.3 gives 136. The line's height would come to
  // 0.8 and must stay 1, not vanish.
  const std::vector<Row> rows = {
      {"within the limit", 300, 200, 4096, 300, 200}, {"exactly the limit", 4096, 100, 4096, 4096, 100},
      {"one over, wide", 1025, 500, 1024, 1024, 500}, {"tall", 300, 900, 409, 136, 409},
      {"square", 2000, 2000, 1024, 1024, 1024},       {"a line", 20000, 1, 16384, 16384, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto out = fit_texture(Rgba8(r.w, r.h), r.limit);
    EXPECT_EQ(out.width, r.want_w);
    EXPECT_EQ(out.height, r.want_h);
    EXPECT_EQ(out.pixels.size(), std::size_t{r.want_w} * r.want_h * 4);
  }
}

TEST(Texture, ReductionAveragesEverySourcePixelOnce) {
  Rgba8 image(4, 2);
  image.pixels = {
      0,  0,  0,  255, 10, 20, 30, 255, 100, 100, 100, 0,   200, 200, 200, 0,    //
      20, 40, 60, 255, 30, 60, 90, 255, 0,   50,  100, 128, 255, 255, 255, 128,  //
  };
  // Halving 4x2 to 2x1 makes each result pixel the mean of a 2x2 block. Alpha is averaged like a
  // colour and does not weight the others: the right block's two pixels with alpha 0 count in
  // full, and its alpha is (0+0+128+128)/4 = 64.
  const auto out = fit_texture(image, 2);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  // (0+10+20+30)/4 = 15, (0+20+40+60)/4 = 30, (0+30+60+90)/4 = 45; (100+200+0+255)/4 = 138.75.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{15, 30, 45, 255, 139, 151, 164, 64}));
}

TEST(Texture, UploadKeepsTheImageSizeForLayout) {
  struct Made {
    std::string name;
    std::uint32_t w = 0, h = 0;
    std::vector<ImTextureID> destroyed;
  };
  auto made = std::make_shared<Made>();
  Gpu gpu;
  gpu.max_size = 1000;
  // The callbacks hold the record by shared pointer, so it stays valid however long a texture
  // handle keeps them. The id 42 is arbitrary and must come back in destroy.
  gpu.create = [made](const std::string& name, const Rgba8& image) {
    made->name = name;
    made->w = image.width;
    made->h = image.height;
    return reinterpret_cast<ImTextureID>(std::uintptr_t{42});
  };
  gpu.destroy = [made](ImTextureID id) { made->destroyed.push_back(id); };

  struct Row {
    const char* name;
    std::uint32_t w, h;
    std::uint32_t tex_w, tex_h;
  };
  const std::vector<Row> rows = {
      {"beyond the GPU's limit", 3000, 1500, 1000, 500},
      {"within it", 640, 480, 640, 480},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The record is shared by the rows, so the previous row's release has to be cleared first.
    made->destroyed.clear();
    auto texture = upload_texture(gpu, "k-Large", filled(r.w, r.h));
    EXPECT_EQ(made->name, "k-Large");
    EXPECT_EQ(made->w, r.tex_w);
    EXPECT_EQ(made->h, r.tex_h);
    // Layout goes by the original size even when the upload was reduced: 3000x1500 is still
    // reported beside a 1000x500 texture.
    EXPECT_EQ(texture->width, r.w);
    EXPECT_EQ(texture->height, r.h);
    EXPECT_EQ(texture->texture_width, r.tex_w);
    EXPECT_EQ(texture->texture_height, r.tex_h);
    auto copy = texture;
    texture.reset();
    EXPECT_TRUE(made->destroyed.empty()) << "released only with the last handle";
    copy.reset();
    EXPECT_EQ(made->destroyed, std::vector<ImTextureID>{reinterpret_cast<ImTextureID>(std::uintptr_t{42})});
  }
}

TEST(Texture, ToRgbaIsOpaque) {
  imaging::Rgb8 rgb(2, 1);
  rgb.pixels = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(to_rgba(rgb).pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

// The real upload needs a display (Xvfb does).
TEST(Texture, OpenGlRoundTrip) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for an OpenGL context";
  if (!glfwInit()) GTEST_SKIP() << "GLFW cannot start on this display";
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(64, 64, "texture test", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    GTEST_SKIP() << "no OpenGL context on this display";
  }
  glfwMakeContextCurrent(window);
  {
    // The inner block ends the lives of the Gpu and the texture handle before the window and its
    // context are destroyed, since deleting a texture needs a current context.
    const Gpu gpu = gl_gpu();
    EXPECT_GE(gpu.max_size, 1024u);
    const Rgba8 image = filled(3, 2);
    auto texture = upload_texture(gpu, "k-Thumb", image);
    const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture->id));
    ASSERT_NE(id, 0u);
    glBindTexture(GL_TEXTURE_2D, id);
    // At 3x2 the image is far below the limit and is uploaded unreduced, so the texture holds
    // exactly these 24 bytes. glGetTexImage writes the whole level without knowing the buffer's
    // size.
    std::vector<std::uint8_t> back(image.pixels.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    EXPECT_EQ(back, image.pixels);
    texture.reset();
    EXPECT_EQ(glIsTexture(id), GL_FALSE);
  }
  glfwDestroyWindow(window);
  glfwTerminate();
}

// The font atlas uploaded as one channel draws the same pixels as ImGui's own RGBA upload, and
// the RGBA copy of the atlas is never made.
TEST(Texture, FontAtlasAsCoverageDrawsLikeTheRgbaUpload) {
  testing::TempDir dir("font-atlas");
  // Declared at function level so that a server started here outlives the window and contexts that
  // use it.
  std::optional<testing::XServer> x;
  if (!std::getenv("DISPLAY")) {
    if (!testing::have_xvfb()) GTEST_SKIP() << "no display and no Xvfb";
    x.emplace(dir.path(), "640x480x24");
    ASSERT_FALSE(x->display().empty()) << testing::contents(dir / "xvfb.out");
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's software renderer keeps two small blocks of a drawing core-profile context for good.
  __lsan::ScopedDisabler mesa_keeps;
#endif
  ASSERT_TRUE(glfwInit());
  // A 3.3 core context is what the "#version 330 core" shaders given to the renderer below need.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  constexpr int kW = 360, kH = 120;
  GLFWwindow* window = glfwCreateWindow(kW, kH, "font atlas test", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  glfwMakeContextCurrent(window);
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from reading or writing its settings file in the working directory.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kW, kH);
  theme::install(theme::FontFiles::system(), nullptr);
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));

  // Text at several sizes and colours, antialiased edges included, over an opaque background.
  auto frame = [&] {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32(18, 18, 20, 255));
    theme::draw_text(dl, theme::Family::Proportional, 13, ImVec2(4, 4), theme::opaque(theme::TEXT_WHITE),
                     "Brisolt ƒ 2.8 … ⌘K");
    theme::draw_text(dl, theme::Family::Semibold, 19, ImVec2(4, 26), theme::opaque(242, 170, 60), "Library");
    theme::draw_text(dl, theme::Family::Monospace, 12, ImVec2(4, 56), theme::white_alpha(160), "ABCD-1234");
    theme::draw_text(dl, theme::Family::Proportional, 28, ImVec2(150, 60), theme::opaque(theme::TEXT_GREY), "Qy");
    ImGui::Render();
    glViewport(0, 0, kW, kH);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    std::vector<std::uint8_t> pixels(std::size_t{kW} * kH * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Buffers are never swapped, so this reads what was just drawn. Rows come bottom first, which
    // does not matter as frames are only compared with each other.
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  };

  std::vector<std::uint8_t> coverage;
  {
    GlFontAtlas atlas = GlFontAtlas::upload(*io.Fonts);
    ASSERT_NE(atlas.id(), ImTextureID{});
    EXPECT_EQ(io.Fonts->TexID, atlas.id());
    GLint format = 0;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(atlas.id())));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    // One byte per pixel on the GPU, a quarter of what RGBA takes.
    EXPECT_EQ(format, GL_R8);
    coverage = frame();
    EXPECT_EQ(io.Fonts->TexPixelsRGBA32, nullptr) << "the atlas was converted to RGBA after all";
    // The renderer's shaders stay; its next frames keep drawing from this texture.
    EXPECT_EQ(frame(), coverage);
  }
  // ImGui's own upload, by a renderer made afresh (its program not in use when it goes: it would
  // bind the deleted program back).
  using UseProgram = void (*)(GLuint);
  // glUseProgram is newer than the functions gl.h declares by default, so its address is taken
  // from the current context.
  reinterpret_cast<UseProgram>(glfwGetProcAddress("glUseProgram"))(0);
  ImGui_ImplOpenGL3_Shutdown();
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));
  // This pass must follow the other: the RGBA copy it makes stays in the atlas, and the null check
  // above would then fail.
  const std::vector<std::uint8_t> rgba = frame();
  // An error flag stays set until it is read, so this also catches errors left by earlier calls.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  ASSERT_NE(io.Fonts->TexPixelsRGBA32, nullptr);
  EXPECT_TRUE(coverage == rgba) << "the one-channel atlas draws other pixels than the RGBA one";
  std::size_t ink = 0;
  // Steps over the red bytes. The background's red is 18, so only text counts; without this, two
  // blank frames would pass as equal.
  for (std::size_t i = 0; i < rgba.size(); i += 4) ink += rgba[i] > 100;
  EXPECT_GT(ink, 200u) << "no text was drawn";

  // The renderer frees its GL objects through the live context and its state hangs on the ImGui
  // context, so it goes first, then ImGui, then the window.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(ctx);
  glfwDestroyWindow(window);
  glfwTerminate();
  // Only a display set by this test is removed, so that later tests do not try to reach a server
  // that is gone.
  if (x) ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace brisolt::desktop
