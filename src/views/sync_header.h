// The Sync window's frame and header, shared by its tabs (Overview, Lightroom): one modal under
// one identifier, the "Sync" title with the tab control, the window's colours, texts and buttons.
// A tab is one drawing call with its own view model between begin_window and end_window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "toolkit/theme.h"

namespace brisolt::desktop::syncui {

inline constexpr const char* kWindowId = "sync-window";
inline constexpr float kBodyWidth = 500;

inline constexpr theme::Rgba kHeading{238, 238, 241};
inline constexpr theme::Rgba kBody{161, 161, 168};
inline constexpr theme::Rgba kQuiet{108, 108, 116};
inline constexpr theme::Rgba kNotice{93, 200, 110};
inline constexpr theme::Rgba kError{255, 107, 99};
inline constexpr theme::Rgba kButtonFill{43, 43, 47};
inline constexpr theme::Rgba kPanelFill{44, 44, 49};

// Tab values of the tab control.
inline constexpr std::uint8_t kOverviewTab = 0;
inline constexpr std::uint8_t kLightroomTab = 1;

// Begins the window (the modal with its rim); `asked_close` is set by Escape or a click on the
// backdrop. False when it is not shown this frame; then end_window is not called.
bool begin_window(bool& asked_close);
// Closes the modal when `closing`, then ends it.
void end_window(bool closing);

// "Sync" with the tab control at the right; the value picked when it differs from `current`.
std::optional<std::uint8_t> header(std::uint8_t current);

void space(float y);
// Text wrapped at `width` (the body's width when 0).
void text(theme::Family family, float size, theme::Rgba colour, std::string_view s, float width = 0);
// Buttons of the window: the accent button and the plain one; true when clicked.
bool primary_button(std::string_view label, bool enabled);
bool secondary_button(std::string_view label);
// A frameless text button; true when clicked.
bool text_button(std::string_view id, theme::Family family, float size, theme::Rgba colour, std::string_view label);
// A small spinner in the accent colour.
void spinner(float size);

}  // namespace brisolt::desktop::syncui
