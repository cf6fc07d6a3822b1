// The display's OpenGL driver loaded and started ahead of the window, on another thread.
#pragma once

#include <memory>

namespace brisolt::desktop::gl_driver {

// Makes Xlib safe for more than one thread; before any other Xlib call of the process.
void allow_threads();

// A connection of its own to the display whose GL driver is loaded (a software renderer spends
// hundreds of milliseconds loading and starting its compiler); the driver stays loaded while it
// lives. Empty without a display.
class Warm {
 public:
  static Warm load();
  Warm();
  Warm(Warm&&) noexcept;
  Warm& operator=(Warm&&) noexcept;
  ~Warm();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace brisolt::desktop::gl_driver
