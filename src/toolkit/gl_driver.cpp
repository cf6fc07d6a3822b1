#include "toolkit/gl_driver.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

namespace brisolt::desktop::gl_driver {

void allow_threads() { XInitThreads(); }

struct Warm::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

Warm Warm::load() {
  Warm w;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return w;
  w.connection_ = std::make_unique<Connection>();
  w.connection_->display = d;
  // The screen's GLX set-up loads the driver and makes its screen.
  glXQueryExtensionsString(d, DefaultScreen(d));
  return w;
}

Warm::Warm() = default;
Warm::Warm(Warm&&) noexcept = default;
Warm& Warm::operator=(Warm&&) noexcept = default;
Warm::~Warm() = default;

}  // namespace brisolt::desktop::gl_driver
