// Images on the GPU: the one upload helper every view goes through, with the GPU calls as a seam
// so that the application runs headless in tests.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.h"
#include "imaging/rgba.h"

namespace brisolt::desktop {

using imaging::Rgba8;
using imaging::to_rgba;

// A texture on the GPU, released when the last handle goes.
struct Texture {
  ImTextureID id{};
  std::string name;
  // The image's own size: what layout and zoom work with.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // What the GPU holds: smaller when the image exceeded the GPU's limit.
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  std::function<void(ImTextureID)> release;

  Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture() {
    if (release) release(id);
  }
};
using TextureHandle = std::shared_ptr<const Texture>;

// The GPU calls behind the upload helper.
struct Gpu {
  std::uint32_t max_size = 0;  // the longest texture edge the GPU takes
  std::function<ImTextureID(const std::string& name, const Rgba8& image)> create;
  std::function<void(ImTextureID)> destroy;
  // Replaces a texture's pixels (and size) under the same id; may be empty, and then a texture is
  // replaced by a new one.
  std::function<void(ImTextureID, const Rgba8& image)> update;
};

// OpenGL: linear filtering, clamp-to-edge, no mipmaps. Needs the window's context current on the
// calling thread, when made and whenever a texture is made or released.
Gpu gl_gpu();

// The image reduced to fit max_edge on its long edge, keeping the aspect; unchanged when it fits.
Rgba8 fit_texture(Rgba8 image, std::uint32_t max_edge);

// Uploads the image as a texture named `name`, reduced first when it exceeds the GPU's limit.
TextureHandle upload_texture(const Gpu& gpu, std::string name, Rgba8 image);

// The texture's pixels replaced by the image's (reduced like an upload), keeping its name.
void replace_texture(const Gpu& gpu, Texture& texture, Rgba8 image);

// The font atlas on the GPU as one channel of coverage that samples as white with that alpha,
// as ImGui's RGBA upload does, at a quarter of the memory and upload. Made once ImGui's OpenGL
// renderer is initialised, with the window's context current; it also makes the renderer's
// shaders (the renderer's own font upload gets a one-pixel stand-in). The atlas's TexID names
// the texture while it lives; it goes before the renderer shuts down.
class GlFontAtlas {
 public:
  static GlFontAtlas upload(ImFontAtlas& atlas);
  GlFontAtlas() = default;
  GlFontAtlas(GlFontAtlas&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  GlFontAtlas& operator=(GlFontAtlas&& other) noexcept;
  GlFontAtlas(const GlFontAtlas&) = delete;
  GlFontAtlas& operator=(const GlFontAtlas&) = delete;
  ~GlFontAtlas();
  ImTextureID id() const;

 private:
  unsigned id_ = 0;
};

}  // namespace brisolt::desktop
