/*
 * Prepares what the tray shows: a decoded starting picture and coloured SVG icons on disk.
 * prepare_tray_icons drives the rest in a fixed order: it decodes the embedded PNG, creates the
 * icon root, clears out generated theme indexes, then renders both templates once per theme and
 * writes the results. The theme table supplies each folder name, colour and sub-directory list.
 * Nothing is undone on failure, so icons written before an error stay in place.
 */
#include "desktop/tray_icons.hpp"

#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tray_icon_data.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <system_error>

namespace tarvion::desktop {

namespace {

// A theme index holding this text anywhere is taken as generated and may be deleted; one without
// it belongs to someone else and is kept.
constexpr std::string_view kGeneratedThemeMarker = "Name=Tarvion Runtime";

// The array's own size gives the length, so the embedded bytes need no terminating zero. The view
// points straight at the array and copies nothing.
template <std::size_t N>
std::string_view text_of(const unsigned char (&bytes)[N]) {
  return {reinterpret_cast<const char*>(bytes), N};
}

// Deletes the theme's index.theme when the program once generated it.
Status remove_generated_index_theme(const std::filesystem::path& theme_dir) {
  const auto path = theme_dir / "index.theme";
  auto text = fs::read_file(path);
  // A missing index also ends here, as success: there is nothing to delete.
  if (!text || !text::is_utf8(*text)) return {};
  if (text->find(kGeneratedThemeMarker) == std::string::npos) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec)
    return fail(Report::from_errno(ec.value())
                    .context(fmt::format("Failed to remove generated icon theme file `{}`", path.string())));
  return {};
}

}  // namespace

const std::vector<IconTheme>& icon_themes() {
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference. Adwaita has two sub-directories and the others one, which makes five directories
  // and ten icon files in total.
  static const std::vector<IconTheme> themes = {
      {"breeze", "#232629", {"status/symbolic"}},
      {"breeze-dark", "#eff0f1", {"status/symbolic"}},
      {"Adwaita", "#2e3436", {"symbolic-up-to-32/status", "symbolic/status"}},
      {"hicolor", "#232629", {"scalable/status"}},
  };
  return themes;
}

std::string_view active_icon_template() { return text_of(embedded::kActiveTemplate); }
std::string_view inactive_icon_template() { return text_of(embedded::kInactiveTemplate); }
std::span<const unsigned char> tray_icon_png() { return embedded::kPicture; }

Result<TrayIconPixels> load_tray_icon(std::span<const unsigned char> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  // Takes the library's message when there is one and the fallback otherwise, then frees the
  // GError. It releases nothing else, so the loader and pixbuf must be unreferenced before it is
  // called.
  const auto decoder_error = [&](std::string fallback) {
    std::string message = error != nullptr ? error->message : std::move(fallback);
    if (error != nullptr) g_error_free(error);
    return fail(Report(std::move(message)).context("Failed to decode tray icon"));
  };
  if (loader == nullptr) return decoder_error("no PNG decoder");
  // After a failed write the error is already set, and GLib does not allow a set error to be
  // overwritten; the close that follows therefore gets a null error pointer. The loader must be
  // closed in either case before its last reference goes.
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  // Closing also reports a truncated picture.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  // This pixbuf is borrowed from the loader and is valid only while the loader lives, so it is not
  // unreferenced here.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return decoder_error("the data is not a picture");
  }
  // Returns a new pixbuf with its own reference, which is why the loader can be dropped on the
  // next line. FALSE means no colour is turned transparent; a picture without alpha just becomes
  // opaque RGBA.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba != nullptr) g_object_unref(rgba);
    return decoder_error("unsupported pixel format");
  }
  TrayIconPixels out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  // GdkPixbuf may pad its rows, while the result is packed, so the copy steps by stride in the
  // source and by row in the target. A picture 794 wide has rows of 794 * 4 = 3176 bytes.
  const auto row = static_cast<std::size_t>(out.width) * 4;
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.resize(row * static_cast<std::size_t>(out.height));
  for (std::size_t y = 0; y < static_cast<std::size_t>(out.height); ++y)
    std::memcpy(out.rgba.data() + y * row, pixels + y * stride, row);
  g_object_unref(rgba);
  return out;
}

std::string render_linux_symbolic_icon(std::string_view svg_template, std::string_view color) {
  std::string out;
  out.reserve(svg_template.size());
  while (true) {
    const auto at = svg_template.find(kTextColorPlaceholder);
    // With no placeholder left, `at` is npos and substr yields the whole remainder, so the tail is
    // appended before the return. For example, "a__TARVION_TEXT_COLOR__b" with "#232629" becomes
    // "a#232629b". Inserted colours are not searched again.
    out.append(svg_template.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(color);
    svg_template.remove_prefix(at + kTextColorPlaceholder.size());
  }
}

Status write_linux_symbolic_icon(const std::filesystem::path& icon_root, const IconTheme& theme,
                                 std::string_view icon_name, std::string_view svg) {
  for (const auto subdir : theme.subdirs) {
    const auto dir = icon_root / theme.name / subdir;
    if (auto made = fs::create_dir_all(dir); !made)
      return fail(std::move(made).error().context("Failed to create Linux tray icon theme directory"));
    // A new file renamed into place: a link standing at the path is replaced, never followed.
    if (auto written = fs::write_file_atomic(dir / fmt::format("{}.svg", icon_name), svg); !written)
      return fail(std::move(written).error().context(fmt::format("Failed to write Linux tray icon `{}`", icon_name)));
  }
  return {};
}

Result<PreparedIcons> prepare_tray_icons() {
  // Decoding comes first, so a bad picture fails before anything on disk is touched.
  TRY(auto picture, load_tray_icon(tray_icon_png()));
  const auto data_dir = base_dirs::data_dir();
  if (!data_dir) return fail("Failed to resolve Linux icon directories");
  const auto icon_root = *data_dir / "icons";
  if (auto made = fs::create_dir_all(icon_root); !made)
    return fail(std::move(made).error().context("Failed to create Linux icon root"));
  // Every theme's index is dealt with before the first icon is written, so a failed removal leaves
  // no new icons behind.
  for (const auto& theme : icon_themes()) TRY_VOID(remove_generated_index_theme(icon_root / theme.name));
  for (const auto& theme : icon_themes()) {
    TRY_VOID(write_linux_symbolic_icon(icon_root, theme, kActiveIconName,
                                       render_linux_symbolic_icon(active_icon_template(), theme.text_color)));
    TRY_VOID(write_linux_symbolic_icon(icon_root, theme, kInactiveIconName,
                                       render_linux_symbolic_icon(inactive_icon_template(), theme.text_color)));
  }
  return PreparedIcons{std::move(picture), icon_root};
}

}  // namespace tarvion::desktop
