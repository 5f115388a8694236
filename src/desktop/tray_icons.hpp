#pragma once
// The tray's pictures: the symbolic icons written into the user's icon themes (so the
// panel draws them in its own text colour) and the PNG the status icon starts with.

#include "platform/report.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::desktop {

inline constexpr std::string_view kActiveIconName = "tarvion-active-symbolic";
inline constexpr std::string_view kInactiveIconName = "tarvion-inactive-symbolic";
inline constexpr std::string_view kTextColorPlaceholder = "__TARVION_TEXT_COLOR__";

struct IconTheme {
  std::string_view name;
  /// "#rrggbb"
  std::string_view text_color;
  /// Under icon root / name, each holding both icons.
  std::vector<std::string_view> subdirs;
};

/// breeze, breeze-dark, Adwaita, hicolor: the order in which they are written.
const std::vector<IconTheme>& icon_themes();

/// The SVG texts with the text-colour placeholder.
std::string_view active_icon_template();
std::string_view inactive_icon_template();
/// The 794 x 794 RGBA PNG of the inactive icon in black.
std::span<const unsigned char> tray_icon_png();

struct TrayIconPixels {
  int width = 0;
  int height = 0;
  /// Rows of width * 4 bytes, R G B A.
  std::vector<std::uint8_t> rgba;
};

/// Decodes a PNG; "Failed to decode tray icon" over the decoder's message.
Result<TrayIconPixels> load_tray_icon(std::span<const unsigned char> png);

/// The template with every placeholder replaced by `color`.
std::string render_linux_symbolic_icon(std::string_view svg_template, std::string_view color);

/// Writes `<icon_name>.svg` into every sub-directory of the theme, in order, creating the
/// directories ("Failed to create Linux tray icon theme directory") and replacing any
/// earlier file, a link there included, whole ("Failed to write Linux tray icon `NAME`").
/// The first failure ends the call.
Status write_linux_symbolic_icon(const std::filesystem::path& icon_root, const IconTheme& theme,
                                 std::string_view icon_name, std::string_view svg);

/// Everything before the status icon is built: decodes the picture, finds the icon root
/// (`icons` in the user's data directory; "Failed to resolve Linux icon directories"
/// without a home), creates it ("Failed to create Linux icon root"), deletes every
/// theme's generated index.theme (one holding "Name=Tarvion Runtime"; others, and
/// unreadable or non-UTF-8 ones, stay) and writes both icons for every theme.
/// Returns the decoded picture and the icon root.
struct PreparedIcons {
  TrayIconPixels picture;
  std::filesystem::path icon_root;
};
Result<PreparedIcons> prepare_tray_icons();

}  // namespace tarvion::desktop
