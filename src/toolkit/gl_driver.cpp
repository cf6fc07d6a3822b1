#include "toolkit/gl_driver.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>

namespace brisolt::desktop::gl_driver {

namespace {

// The driver keeps state in its own globals for the life of the process, and the GL library
// unloads it when the last display closes: what those globals held is then reachable from nowhere,
// and a leak check at exit reports it (two 56-byte blocks of Mesa's software renderer, from a module
// gone by then, so no suppression can name them). Kept loaded, the driver's memory stays its own.
void keep_drivers_loaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/dri/") != std::string_view::npos && name.ends_with("_dri.so"))
          static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return 0;
      },
      &drivers);
  // Already loaded: this only marks them never to be unloaded.
  for (const std::string& d : drivers) dlopen(d.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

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
  keep_drivers_loaded();
  return w;
}

Warm::Warm() = default;
Warm::Warm(Warm&&) noexcept = default;
Warm& Warm::operator=(Warm&&) noexcept = default;
Warm::~Warm() = default;

}  // namespace brisolt::desktop::gl_driver
