/*
 * Brings RGBA images and the font atlas to the GPU. An image passes through fit_texture, then
 * through the calls in a Gpu, and the Texture that results keeps both the image's own size and the
 * uploaded one, together with the call that releases it. gl_gpu fills those calls with OpenGL
 * ones. GlFontAtlas bypasses them and talks to GL itself, since its single channel needs a swizzle
 * and a different row alignment.
 */
#include "toolkit/texture.h"

#include <GL/gl.h>
#include <imgui_impl_opengl3.h>

#include <cassert>
#include <cstdint>
#include <utility>

#include "imaging/pixels.h"

namespace brisolt::desktop {

Rgba8 fit_texture(Rgba8 image, std::uint32_t max_edge) {
  const auto [w, h] = imaging::fit_size(image.width, image.height, max_edge);
  if (w == image.width && h == image.height) return image;
  // Box reduction: output pixel x averages source columns [x*W/w, (x+1)*W/w), rows alike, so
  // every source pixel counts once (only ever shrinking, so no box is empty).
  auto first = [](std::uint64_t i, std::uint64_t src, std::uint64_t dst) {
    // Multiplied in 64 bits, as index times edge can pass 32. Shrinking 5 columns to 2 gives the
    // boxes [0, 2) and [2, 5): each box ends where the next begins.
    return static_cast<std::uint32_t>(i * src / dst);
  };
  Rgba8 out(w, h);
  std::vector<std::uint64_t> acc(std::size_t{w} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t y0 = first(y, image.height, h), y1 = first(y + 1, image.height, h);
    std::fill(acc.begin(), acc.end(), 0);
    for (std::uint32_t sy = y0; sy < y1; ++sy) {
      const std::uint8_t* row = image.pixels.data() + std::size_t{sy} * image.width * 4;
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint64_t* a = &acc[std::size_t{x} * 4];
        for (std::uint32_t sx = first(x, image.width, w), end = first(x + 1, image.width, w); sx < end; ++sx)
          for (int c = 0; c < 4; ++c) a[c] += row[std::size_t{sx} * 4 + c];
      }
    }
    std::uint8_t* d = out.pixels.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      // The number of source pixels in this box. Adding n / 2 before dividing rounds to nearest: a
      // sum of 7 over 4 pixels gives (7 + 2) / 4 = 2.
      const std::uint64_t n = std::uint64_t{y1 - y0} * (first(x + 1, image.width, w) - first(x, image.width, w));
      for (int c = 0; c < 4; ++c)
        d[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((acc[std::size_t{x} * 4 + c] + n / 2) / n);
    }
  }
  return out;
}

TextureHandle upload_texture(const Gpu& gpu, std::string name, Rgba8 image) {
  assert(gpu.create && gpu.destroy && gpu.max_size > 0);
  // Taken before the image is moved into fit_texture, which may hand back a smaller one.
  const std::uint32_t width = image.width, height = image.height;
  image = fit_texture(std::move(image), gpu.max_size);
  auto texture = std::make_shared<Texture>();
  texture->id = gpu.create(name, image);
  // Set after create has returned: if that throws, the Texture goes without releasing an id it
  // never had.
  texture->release = gpu.destroy;
  texture->name = std::move(name);
  texture->width = width;
  texture->height = height;
  texture->texture_width = image.width;
  texture->texture_height = image.height;
  return texture;
}

void replace_texture(const Gpu& gpu, Texture& texture, Rgba8 image) {
  const std::uint32_t width = image.width, height = image.height;
  image = fit_texture(std::move(image), gpu.max_size);
  // With update the id stays the same; without it the texture may get a new one, so an id copied
  // earlier must be read again.
  if (gpu.update) {
    gpu.update(texture.id, image);
  } else {
    if (texture.release) texture.release(texture.id);
    texture.id = gpu.create(texture.name, image);
    texture.release = gpu.destroy;
  }
  texture.width = width;
  texture.height = height;
  texture.texture_width = image.width;
  texture.texture_height = image.height;
}

Gpu gl_gpu() {
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  Gpu gpu;
  // GL guarantees at least 1024; a context that answers nothing sensible gets that.
  gpu.max_size = max >= 1024 ? static_cast<std::uint32_t>(max) : 1024;
  gpu.create = [](const std::string&, const Rgba8& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    // ImGui carries the GL name as an opaque ID; update and destroy cast it back the same way.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
  };
  gpu.update = [](ImTextureID id, const Rgba8& image) {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
  };
  gpu.destroy = [](ImTextureID id) {
    const auto name = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
    glDeleteTextures(1, &name);
  };
  return gpu;
}

GlFontAtlas GlFontAtlas::upload(ImFontAtlas& atlas) {
  ImGuiIO& io = ImGui::GetIO();
  {
    // The renderer makes its shaders and its font texture in one call, from whatever atlas the
    // context holds: it gets one transparent pixel, and that texture goes straight away.
    ImFontAtlas stand_in;
    stand_in.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
    stand_in.TexPixelsRGBA32[0] = 0;
    stand_in.TexWidth = stand_in.TexHeight = 1;
    ImFontAtlas* const real = io.Fonts;
    io.Fonts = &stand_in;
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = real;
  }
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  GlFontAtlas made;
  GLint last = 0;
  // The caller's texture binding is remembered here and restored after the upload.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
  GLuint id = 0;
  glGenTextures(1, &id);
  made.id_ = id;
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // A sample reads as (1, 1, 1, red): coverage 128 comes out as white at alpha 128/255.
  const GLint white_with_coverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Rows are one byte a pixel and tightly packed. With an alignment of 4, a row of 2046 bytes
  // would be read as 2048 and the glyphs would slant.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last));
  atlas.SetTexID(made.id());
  return made;
}

GlFontAtlas& GlFontAtlas::operator=(GlFontAtlas&& other) noexcept {
  if (this != &other) {
    // The texture held so far goes first, so the GL context must be current here as in the
    // destructor.
    if (id_) glDeleteTextures(1, &id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

GlFontAtlas::~GlFontAtlas() {
  if (id_) glDeleteTextures(1, &id_);
}

ImTextureID GlFontAtlas::id() const { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id_)); }

}  // namespace brisolt::desktop
