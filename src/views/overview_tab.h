// The Sync window's Overview tab: the Photos, Previews and Originals rows with their progress
// bars, the nearby computers and the keep-mode control, drawn from one OverviewData.
#pragma once

#include <cstdint>

#include "app/overview.h"

namespace brisolt::desktop::overview {

// Draws the tab at the cursor, `width` wide; `keep_mode` takes the user's choice.
void tab(const OverviewData& data, std::uint8_t& keep_mode, float width);

}  // namespace brisolt::desktop::overview
