// What the grid shows when the listing is empty: a message chosen by the scope and filters, and
// for an empty library the ways in (import, Lightroom, linking this machine).
#pragma once

#include <string_view>

#include "app/place.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::grid {

struct EmptyMessage {
  char32_t icon = 0;
  std::string_view title, subtitle;
  bool ways_in = false;  // the empty library: import button and links
  friend bool operator==(const EmptyMessage&, const EmptyMessage&) = default;
};
EmptyMessage empty_message(const Scope& scope, const Filters& filters);

// Draws the message in the current window's remaining area.
void empty_state(App& a);

}  // namespace brisolt::desktop::grid
