#pragma once

// The colours of the dark interface, shared by every window, dialog, page and widget.

namespace corvan::palette {

inline constexpr const char* ACCENT = "#00d4ff";
inline constexpr const char* BG_DARK = "#0d0d14";
inline constexpr const char* BG = "#12121e";
inline constexpr const char* BORDER = "#2a2a44";
inline constexpr const char* TEXT = "#e8e8f0";
inline constexpr const char* TEXT_DIM = "#8888aa";
inline constexpr const char* GREEN = "#00e676";
inline constexpr const char* RED = "#ff5252";
inline constexpr const char* RED_STRONG = "#ff1744";
inline constexpr const char* YELLOW = "#ffab00";
inline constexpr const char* GRADIENT_DARK = "#0f3460";
inline constexpr const char* SIDEBAR_BG = "#0d0d1a";
inline constexpr const char* SELECTED_BG = "#1a1a2e";

}  // namespace corvan::palette
