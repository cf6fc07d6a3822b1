#include "toolkit/texture.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace brisolt::desktop {
namespace {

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
    made->destroyed.clear();
    auto texture = upload_texture(gpu, "k-Large", filled(r.w, r.h));
    EXPECT_EQ(made->name, "k-Large");
    EXPECT_EQ(made->w, r.tex_w);
    EXPECT_EQ(made->h, r.tex_h);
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
    const Gpu gpu = gl_gpu();
    EXPECT_GE(gpu.max_size, 1024u);
    const Rgba8 image = filled(3, 2);
    auto texture = upload_texture(gpu, "k-Thumb", image);
    const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture->id));
    ASSERT_NE(id, 0u);
    glBindTexture(GL_TEXTURE_2D, id);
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

}  // namespace
}  // namespace brisolt::desktop
