// The tray on the main thread: GTK 3 menu, the status-notifier icon (AppIndicator,
// opened at run time) and the desktop event loop. Only this file and tray_icons.cpp use
// GTK; they form a target of their own that only the executable links.

#include "desktop/tray.hpp"

#include "config/constants.hpp"
#include "desktop/tray_icons.hpp"
#include "ipfs/ipfs.hpp"
#include "light_client/client.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::desktop {

namespace {

constexpr std::string_view kTrayLog = "tarvion::tray";
constexpr const char* kIndicatorId = "tarvion";
constexpr const char* kTitle = "Tarvion";
constexpr const char* kGasUpdating = "Gas price: updating...";
// The two networking labels name what a click will do, not the current state: "Disable" is shown
// while networking is on.
constexpr const char* kDisableNetworking = "Disable IPFS networking";
constexpr const char* kEnableNetworking = "Enable IPFS networking";
constexpr const char* kExternalNode = "Using external IPFS instance";

}  // namespace

/// The indicator library's functions, found by name in the library that loaded.
struct IndicatorApi {
  // The types come from the library's header, so calls are type-checked although the functions are
  // looked up at run time. load_indicator_library returns the table only when each slot is filled,
  // so callers use the pointers without null checks.
  decltype(&app_indicator_new) new_indicator = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_label) set_label = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon_full = nullptr;
};

// The functions of the tray's tick and menu, on the main thread only.
bool resolve_networking_enabled(const TrayState& state);
void refresh_p2p_menu(const TrayState& state, GtkWidget* networking_item);
bool sync_linux_gas_price_menu(GtkWidget* menu, GtkWidget* gas_item, GtkWidget* gas_separator, bool shown,
                               const std::optional<std::string>& text, bool inserted);
void sync_linux_hover_text(const IndicatorApi& api, AppIndicator* icon, bool shown,
                           const std::optional<std::string>& text);
void update_networking_tray_icon(const IndicatorApi& api, AppIndicator* icon, bool enabled,
                                 const std::string& icon_theme_path);
void set_linux_symbolic_icon(const IndicatorApi& api, AppIndicator* icon, std::string_view icon_name,
                             const std::string& icon_theme_path);
void open_url(std::string_view url);

namespace {

// Menu signals only queue these values; dispatch_tray takes them out and runs the action through
// handle_click.
enum class Click { dashboard, settings, explore, networking, quit };

// These three functions also define what open_url accepts: a page that is to be opened from the
// menu has to be added there as well.
std::string dashboard_url() { return fmt::format("https://{}", kDashboardHost); }
std::string settings_url() { return fmt::format("https://{}/settings", kDashboardHost); }
std::string explore_url() { return fmt::format("https://{}/webui", kIpfsHost); }

// Writes only on a difference, since refresh_p2p_menu calls this on each tick and an unchanged
// menu should be left alone.
void set_item_text(GtkWidget* item, const char* text) {
  const char* now = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  if (now == nullptr || std::string_view(now) != text) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text);
}
void set_item_enabled(GtkWidget* item, bool enabled) {
  if ((gtk_widget_get_sensitive(item) != FALSE) != enabled) gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
}

std::string gas_line(const std::optional<std::string>& text) {
  return text ? fmt::format("Gas price: {}", *text) : std::string(kGasUpdating);
}

// Tries the names in order and takes the first library that has all the functions. The reasons of
// the failed ones are gathered, so the final error tells why each name was passed over.
Result<IndicatorApi> load_indicator_library(const std::vector<std::string>& names) {
  std::string causes;
  for (const auto& name : names) {
    // RTLD_NOW makes unresolved symbols fail here, where the next name can still be tried, and not
    // at a later call. RTLD_LOCAL keeps the library's symbols out of the lookup for other
    // libraries.
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // dlerror clears its message when read, so it is called once and the pointer kept; the name
      // stands in when there is no message.
      const char* why = ::dlerror();
      causes += fmt::format("{}{}", causes.empty() ? "" : "; ", why != nullptr ? why : name);
      continue;
    }
    IndicatorApi api;
    bool complete = true;
    // Casts each address to the slot's own pointer type. A missing symbol leaves a null slot and
    // clears complete, which rejects the whole library after the lookups.
    const auto find = [&](auto& slot, const char* symbol) {
      void* found = ::dlsym(library, symbol);
      if (found == nullptr) complete = false;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
    };
    find(api.new_indicator, "app_indicator_new");
    find(api.set_status, "app_indicator_set_status");
    find(api.set_menu, "app_indicator_set_menu");
    find(api.set_label, "app_indicator_set_label");
    find(api.set_title, "app_indicator_set_title");
    find(api.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    find(api.set_icon_full, "app_indicator_set_icon_full");
    if (complete) return api;  // kept loaded for the life of the process
    causes += fmt::format("{}{}: not an indicator library", causes.empty() ? "" : "; ", name);
    ::dlclose(library);
  }
  std::string tried;
  for (const auto& name : names) tried += fmt::format("{}{}", tried.empty() ? "" : ", ", name);
  return fail(Report(fmt::format("no status-notifier library could be loaded ({}): {}", tried, causes)));
}

// The picture handed to the indicator: AppIndicator takes a file, so the PNG is put in a
// directory of this user's own under the runtime directory.
Result<std::string> write_picture_file(std::span<const unsigned char> png) {
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tarvion";
  // An existing entry is accepted for now, whatever it is; the checks below decide whether it can
  // be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, "Failed to create " + dir.string());
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test below even when
  // its target is a directory.
  if (::lstat(dir.c_str(), &info) != 0) return fail_errno(errno, "Failed to inspect " + dir.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return fail(fmt::format("{} is not a directory of this user", dir.string()));
  // A directory left from before may have wider modes, such as 0755; it is brought to 0700 before
  // the picture is written.
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail_errno(errno, "Failed to set permissions of " + dir.string());
  const auto path = dir / "tray-icon.png";
  TRY_VOID(fs::write_file_atomic(path, {reinterpret_cast<const char*>(png.data()), png.size()}, 0600));
  return path.string();
}

// All state of the running tray, used on the main thread. It lives in run_tray's frame and must
// not move, because the menu bindings, the icon's signal and the event source hold its address.
// release() gives back the references it owns.
struct Tray {
  std::shared_ptr<desktop::GasTextQueue> gas_texts;
  std::shared_ptr<TrayState> state;
  TrayOptions options;
  IndicatorApi api;
  AppIndicator* icon = nullptr;
  GtkWidget* menu = nullptr;
  // The tray holds its own references to the gas item and its separator, because they leave and
  // re-enter the menu. explore_item and networking_item are borrowed from the menu and live as
  // long as it does.
  GtkWidget* gas_item = nullptr;
  GtkWidget* gas_separator = nullptr;
  GtkWidget* explore_item = nullptr;
  GtkWidget* networking_item = nullptr;
  GSource* source = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* session_bus = nullptr;
  std::string picture;          // the file the icon starts with
  bool icon_connected = false;  // registered with the desktop's status-notifier watcher
  // Monotonic microseconds, as is next_tick, so changes of the wall clock do not disturb the
  // waits.
  gint64 icon_made_at = 0;
  int icon_remakes = 0;

  std::deque<Click> clicks;
  gint64 next_tick = 0;
  // The newest text received, kept while the display is off; empty until the first one arrives.
  std::optional<std::string> gas_text;
  // This flag and the next two record what the desktop was last told. tick compares them with the
  // live state and acts on a difference.
  bool last_shown = false;
  bool gas_inserted = false;
  bool last_networking = false;
  std::string icon_theme_path;
};

// The GSource has to be the first member: GLib allocates the whole block, returns it as a
// GSource*, and the code casts between the two. GLib runs no constructors on it, so the extra
// member is a plain pointer.
struct TraySource {
  GSource base;
  Tray* tray;
};

// The status-area library fetches its own bus connection asynchronously and, on a busy
// machine, can meet the watcher before it holds one; that icon then never registers. An
// icon still unregistered a while after it was made, with a watcher on the bus, is made
// again (a few times at most).
constexpr gint64 kRegisterWaitUs = 3'000'000;
// With a wait of 3 s before each attempt, the third remake comes 9 s after the first icon at the
// earliest.
constexpr int kMaxIconRemakes = 3;

// Arrives from the main loop with the Tray that make_icon connected; the flag it sets stops
// further remakes while the icon is registered.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Tray*>(data)->icon_connected = connected != FALSE;
  log::debug(kTrayLog, "Tray icon {} the status-notifier watcher", connected != FALSE ? "registered with" : "lost");
}

// A blocking call with a 1000 ms limit on the main thread, so the caller tests its cheap
// conditions first. No bus, an error or a timeout all count as no watcher.
bool watcher_on_bus(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return false;
  // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Makes the indicator and gives it the tray's current status, menu, label, title and icon.
bool make_icon(Tray& tray) {
  // A failure leaves tray.icon null, so a caller that already had an icon must have saved it
  // beforehand.
  tray.icon = tray.api.new_indicator(kIndicatorId, tray.picture.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray.icon == nullptr) return false;
  tray.icon_connected = false;
  tray.icon_made_at = g_get_monotonic_time();
  g_signal_connect(tray.icon, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), &tray);
  // Status and menu are all that is set here; run_tray and remake_icon_if_unregistered apply the
  // title and the networking icon afterwards.
  tray.api.set_status(tray.icon, APP_INDICATOR_STATUS_ACTIVE);
  tray.api.set_menu(tray.icon, GTK_MENU(tray.menu));
  return true;
}

void remake_icon_if_unregistered(Tray& tray) {
  if (tray.icon_connected || tray.icon_remakes >= kMaxIconRemakes) return;
  // The bus is asked last, and only after the waiting time, so a normal tick makes no bus call.
  // Without a watcher no attempt is used up, and the icon can still be remade once one appears.
  if (g_get_monotonic_time() - tray.icon_made_at < kRegisterWaitUs || !watcher_on_bus(tray.session_bus)) return;
  ++tray.icon_remakes;
  log::info(kTrayLog, "Tray icon did not register with the status-notifier watcher; making it again");
  // The old icon is released only once its replacement exists; if making it fails, the tray goes
  // on with the old one.
  AppIndicator* old = tray.icon;
  if (!make_icon(tray)) {
    tray.icon = old;
    return;
  }
  g_object_unref(old);
  // The new icon knows nothing of the earlier updates, and tick sends changes only, so label,
  // title and networking icon are applied again here.
  const std::string label = tray.last_shown ? tray.gas_text.value_or("") : "";
  if (!label.empty()) tray.api.set_label(tray.icon, label.c_str(), "");
  sync_linux_hover_text(tray.api, tray.icon, tray.last_shown, tray.gas_text);
  if (!tray.icon_theme_path.empty()) {
    update_networking_tray_icon(tray.api, tray.icon, tray.last_networking, tray.icon_theme_path);
  }
}

// The remake comes first so that the updates below reach the icon that is then current.
void tick(Tray& tray) {
  remake_icon_if_unregistered(tray);
  const bool shown = tray.state->show_tray_gas_price.load();
  bool new_text = false;
  // Each text overwrites the one before, so when several are waiting only the last is displayed.
  for (auto& text : tray.gas_texts->drain()) {
    tray.gas_text = std::move(text);
    new_text = true;
  }
  if (new_text || shown != tray.last_shown) {
    // Hiding the display clears the label but keeps gas_text, so switching it on again shows the
    // last known price until a new one arrives. With no text yet the label stays empty and the
    // menu line says "updating".
    const std::string label = shown ? tray.gas_text.value_or("") : "";
    tray.api.set_label(tray.icon, label.c_str(), "");
    tray.last_shown = shown;
    tray.gas_inserted = sync_linux_gas_price_menu(tray.menu, tray.gas_item, tray.gas_separator, shown, tray.gas_text,
                                                  tray.gas_inserted);
    sync_linux_hover_text(tray.api, tray.icon, shown, tray.gas_text);
  }
  // Done on each tick because the manager can appear, and its offline flag can change, without any
  // signal to this thread.
  refresh_p2p_menu(*tray.state, tray.networking_item);
  const bool networking = resolve_networking_enabled(*tray.state);
  set_item_enabled(tray.explore_item, networking);
  if (networking != tray.last_networking && !tray.icon_theme_path.empty()) {
    update_networking_tray_icon(tray.api, tray.icon, networking, tray.icon_theme_path);
    tray.last_networking = networking;
  }
}

void toggle_networking(Tray& tray) {
  // Checked again here although the menu item is disabled in these cases, because the state may
  // have changed between the last refresh and the click.
  auto manager = tray.state->kubo_manager();
  if (!manager || !*manager) {
    log::warn(kTrayLog, "IPFS is still starting; networking toggle unavailable");
    return;
  }
  auto& kubo = **manager;
  if (!kubo.managed()) {
    log::warn(kTrayLog, "IPFS networking toggle unavailable (external IPFS)");
    return;
  }
  auto restarted = kubo.set_offline(!kubo.offline->load());
  if (!restarted) {
    log::warn(kTrayLog, "Failed to toggle IPFS networking: {}", restarted.error());
    return;
  }
  // The label changes only when set_offline reports true; otherwise refresh_p2p_menu sets it from
  // the offline flag on the next tick.
  if (*restarted) set_item_text(tray.networking_item, kubo.offline->load() ? kEnableNetworking : kDisableNetworking);
}

// Takes the shared pointer by value, so the coroutine frame keeps the client alive until its
// shutdown has finished.
Task<void> shut_down_light_client(std::shared_ptr<light_client::Client> client) { co_await client->shutdown(); }

// The IPFS manager is stopped on this thread first; the light client's shutdown is only started on
// its executor and not waited for. The main loop is ended only if no exit_process is set or if it
// returns.
void quit(Tray& tray) {
  if (auto manager = tray.state->kubo_manager(); manager && *manager) (*manager)->stop();
  auto client = tray.state->helios_client();
  auto executor = tray.state->executor();
  if (client && *client && executor) rt::spawn_detached(*executor, shut_down_light_client(*client));
  if (tray.options.exit_process) tray.options.exit_process(0);
  g_main_loop_quit(tray.loop);
}

void handle_click(Tray& tray, Click click) {
  switch (click) {
    case Click::dashboard: open_url(dashboard_url()); break;
    case Click::settings: open_url(settings_url()); break;
    case Click::explore: open_url(explore_url()); break;
    case Click::networking: toggle_networking(tray); break;
    case Click::quit: quit(tray); break;
  }
}

// One call runs at most one tick and one click, the tick first so that a click meets refreshed
// state.
gboolean dispatch_tray(GSource* source, GSourceFunc, gpointer) {
  Tray& tray = *reinterpret_cast<TraySource*>(source)->tray;
  const gint64 now = g_get_monotonic_time();
  if (now >= tray.next_tick) {
    // The option's count is scaled by 1000 to microseconds: a count of 50 gives 50'000. Counting
    // from now means that ticks missed during a slow action are dropped, not made up.
    tray.next_tick = now + static_cast<gint64>(tray.options.tick.count()) * 1000;
    tick(tray);
  }
  if (!tray.clicks.empty()) {
    const Click click = tray.clicks.front();
    tray.clicks.pop_front();
    handle_click(tray, click);
  }
  // A ready time of 0 asks for another dispatch at once, which the remaining clicks need since
  // each call handles one. Otherwise the source sleeps until the next tick; leaving the old time
  // in place would make the loop spin.
  g_source_set_ready_time(source, tray.clicks.empty() ? tray.next_tick : 0);
  return G_SOURCE_CONTINUE;
}

// Without prepare and check functions the source becomes ready through its ready time alone, so
// whoever queues work must also set that time.
GSourceFuncs kTraySourceFuncs = {nullptr, nullptr, dispatch_tray, nullptr, nullptr, nullptr};

struct ClickBinding {
  Tray* tray;
  Click click;
};

// Runs inside GTK's signal emission, so it only queues the click and wakes the source; the action
// runs later from the main loop.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ClickBinding*>(data);
  binding->tray->clicks.push_back(binding->click);
  g_source_set_ready_time(binding->tray->source, 0);
}

// GLib calls this when the signal handler is removed, at the latest when the menu item goes away,
// so each binding is freed with its item.
void free_binding(gpointer data, GClosure*) { delete static_cast<ClickBinding*>(data); }

// New widgets carry a floating reference, which the menu takes over here. A null item is passed on
// as null so that the chain in build_menu stops.
GtkWidget* append_item(GtkWidget* menu, GtkWidget* item) {
  if (item == nullptr) return nullptr;
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

GtkWidget* label_item(const char* text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  if (item != nullptr) gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
  return item;
}

void bind_click(Tray& tray, GtkWidget* item, Click click) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ClickBinding{&tray, click}, free_binding,
                        GConnectFlags{});
}

Status build_menu(Tray& tray) {
  tray.menu = gtk_menu_new();
  if (tray.menu == nullptr) return fail("Failed to add tray menu");
  // Turns the floating reference into one the tray owns, which release() later drops.
  g_object_ref_sink(tray.menu);
  GtkWidget* dashboard = nullptr;
  GtkWidget* settings = nullptr;
  GtkWidget* quit_item = nullptr;
  // The order of the calls is the order in the menu, and the first null ends the chain. The title
  // must stay at index 0, because the gas line is inserted at indices 1 and 2.
  const bool built = append_item(tray.menu, label_item(kTitle, false)) &&
                     append_item(tray.menu, gtk_separator_menu_item_new()) &&
                     (dashboard = append_item(tray.menu, label_item("Dashboard", true))) &&
                     append_item(tray.menu, gtk_separator_menu_item_new()) &&
                     (tray.explore_item = append_item(tray.menu, label_item("Explore IPFS", true))) &&
                     (tray.networking_item = append_item(tray.menu, label_item(kDisableNetworking, false))) &&
                     append_item(tray.menu, gtk_separator_menu_item_new()) &&
                     (settings = append_item(tray.menu, label_item("Settings", true))) &&
                     append_item(tray.menu, gtk_separator_menu_item_new()) &&
                     (quit_item = append_item(tray.menu, label_item("Quit", true)));
  if (!built) return fail("Failed to add tray menu");
  // Kept outside the menu until the gas display is on; the references keep them alive
  // while they are not in it.
  tray.gas_item = label_item(kGasUpdating, false);
  tray.gas_separator = gtk_separator_menu_item_new();
  if (tray.gas_item == nullptr || tray.gas_separator == nullptr) return fail("Failed to add tray menu");
  g_object_ref_sink(tray.gas_item);
  g_object_ref_sink(tray.gas_separator);
  gtk_widget_show(tray.gas_item);
  gtk_widget_show(tray.gas_separator);

  // The bindings store the tray's address and read tray.source only when a click arrives, so
  // binding before the source exists works.
  bind_click(tray, dashboard, Click::dashboard);
  bind_click(tray, settings, Click::settings);
  bind_click(tray, tray.explore_item, Click::explore);
  bind_click(tray, tray.networking_item, Click::networking);
  bind_click(tray, quit_item, Click::quit);
  return {};
}

// Works on a partly built tray, since each pointer starts as null; run_tray's guard relies on this
// for its early returns.
void release(Tray& tray) {
  if (tray.source != nullptr) {
    // Destroying detaches the source from the main loop, so it is not dispatched again while the
    // rest is taken down; the unref then drops the reference from g_source_new.
    g_source_destroy(tray.source);
    g_source_unref(tray.source);
  }
  if (tray.icon != nullptr) g_object_unref(tray.icon);
  if (tray.menu != nullptr) {
    // Destroying the menu also destroys the items inside it. The gas widgets' memory stays valid
    // until their own references are dropped below, whether or not they were in the menu.
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
  }
  if (tray.gas_item != nullptr) g_object_unref(tray.gas_item);
  if (tray.gas_separator != nullptr) g_object_unref(tray.gas_separator);
  if (tray.loop != nullptr) g_main_loop_unref(tray.loop);
  if (tray.session_bus != nullptr) g_object_unref(tray.session_bus);
}

}  // namespace

// False while no manager exists yet and true for an external node, whose networking is not
// controlled here; a managed node answers by its offline flag.
bool resolve_networking_enabled(const TrayState& state) {
  auto manager = state.kubo_manager();
  if (!manager || !*manager) return false;
  if (!(*manager)->managed()) return true;
  return !(*manager)->offline->load();
}

void refresh_p2p_menu(const TrayState& state, GtkWidget* networking_item) {
  auto manager = state.kubo_manager();
  if (!manager || !*manager) {
    // The text is left as it was while IPFS is starting; only the click is disabled.
    set_item_enabled(networking_item, false);
    return;
  }
  if (!(*manager)->managed()) {
    set_item_enabled(networking_item, false);
    set_item_text(networking_item, kExternalNode);
    return;
  }
  set_item_enabled(networking_item, true);
  set_item_text(networking_item, (*manager)->offline->load() ? kEnableNetworking : kDisableNetworking);
}

// The result says whether the widgets are now in the menu. The caller has to store it and pass it
// back, as it is what prevents a second insertion or removal.
bool sync_linux_gas_price_menu(GtkWidget* menu, GtkWidget* gas_item, GtkWidget* gas_separator, bool shown,
                               const std::optional<std::string>& text, bool inserted) {
  // Set even while the item is outside the menu, so it already has the right text when it is
  // inserted.
  set_item_text(gas_item, gas_line(text).c_str());
  if (shown && !inserted) {
    // Index 0 is the title, so the gas line becomes entry 1 and its separator entry 2; the title's
    // own separator moves to 3.
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), gas_item, 1);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), gas_separator, 2);
    return true;
  }
  if (!shown && inserted) {
    // Removal drops the menu's reference; the tray's own one keeps the widget for the next
    // insertion.
    gtk_container_remove(GTK_CONTAINER(menu), gas_item);
    gtk_container_remove(GTK_CONTAINER(menu), gas_separator);
    return false;
  }
  return inserted;
}

void sync_linux_hover_text(const IndicatorApi& api, AppIndicator* icon, bool shown,
                           const std::optional<std::string>& text) {
  // The title carries the full menu line, "Gas price: 12.3 Gwei" for example, while the label
  // beside the icon has just the amount.
  const std::string title = shown ? gas_line(text) : std::string(kTitle);
  api.set_title(icon, title.c_str());
}

void update_networking_tray_icon(const IndicatorApi& api, AppIndicator* icon, bool enabled,
                                 const std::string& icon_theme_path) {
  set_linux_symbolic_icon(api, icon, enabled ? kActiveIconName : kInactiveIconName, icon_theme_path);
}

void set_linux_symbolic_icon(const IndicatorApi& api, AppIndicator* icon, std::string_view icon_name,
                             const std::string& icon_theme_path) {
  // A string_view need not end in a zero byte, which the C functions require, hence the copy.
  const std::string name(icon_name);
  // The theme path goes first so that the icon name is looked up in the right directory.
  api.set_icon_theme_path(icon, icon_theme_path.c_str());
  api.set_icon_full(icon, name.c_str(), name.c_str());
}

void open_url(std::string_view url) {
  // Only the tray's own pages are ever handed to the desktop's opener.
  if (url != dashboard_url() && url != settings_url() && url != explore_url()) return;
  const std::string target(url);
  // The URL is passed as an argument of its own and no shell parses it. The casts are there
  // because GLib's parameter type is not const.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  // Without DO_NOT_REAP_CHILD GLib detaches the child through an intermediate process,
  // so no zombie is left behind.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, nullptr);
}

// Builds the tray and then blocks in the main loop until quit() ends it, so it has to run on the
// thread that owns GTK. Errors come only from the set-up before the loop.
Status run_tray(std::shared_ptr<desktop::GasTextQueue> gas_texts, std::shared_ptr<TrayState> state,
                TrayOptions options) {
  // Unlike gtk_init, this returns FALSE without a usable display and does not end the process. It
  // has to come before any widget is made.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return fail("Failed to initialize gtk backend!");
  TRY(auto prepared, prepare_tray_icons());

  Tray tray;
  tray.gas_texts = std::move(gas_texts);
  tray.state = std::move(state);
  tray.options = std::move(options);
  tray.icon_theme_path = text::to_utf8_lossy(prepared.icon_root.string());
  // Declared after tray, so it runs before the tray's members are destroyed, and it covers each
  // return below.
  struct Release {
    Tray& tray;
    ~Release() { release(tray); }
  } release_at_end{tray};

  TRY_VOID(build_menu(tray));

  auto api = load_indicator_library(tray.options.indicator_libraries);
  if (!api) return fail(std::move(api).error().context("Failed to create tray icon"));
  tray.api = *api;
  // The file must exist before make_icon, which passes its path to the indicator; remakes use the
  // same path.
  auto picture = write_picture_file(tray_icon_png());
  if (!picture) return fail(std::move(picture).error().context("Failed to create tray icon"));
  // The indicator fetches the session bus asynchronously and can use it before the
  // connection has arrived; having GLib's shared connection made first avoids that.
  // Without a bus the tray still runs (the icon then stays unregistered).
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); bus != nullptr) {
    tray.session_bus = bus;
  }
  tray.picture = *picture;
  if (!make_icon(tray)) return fail(Report("the indicator was not created").context("Failed to create tray icon"));

  tray.loop = g_main_loop_new(nullptr, FALSE);
  tray.source = g_source_new(&kTraySourceFuncs, sizeof(TraySource));
  // Set before the source is attached, because dispatch_tray follows this pointer without a check.
  reinterpret_cast<TraySource*>(tray.source)->tray = &tray;

  // The starting state is applied once by hand and recorded, since tick acts only where something
  // differs from the recorded values.
  tray.last_networking = resolve_networking_enabled(*tray.state);
  update_networking_tray_icon(tray.api, tray.icon, tray.last_networking, tray.icon_theme_path);
  tray.last_shown = tray.state->show_tray_gas_price.load();
  tray.gas_inserted = sync_linux_gas_price_menu(tray.menu, tray.gas_item, tray.gas_separator, tray.last_shown,
                                                tray.gas_text, tray.gas_inserted);
  sync_linux_hover_text(tray.api, tray.icon, tray.last_shown, tray.gas_text);

  tray.next_tick = g_get_monotonic_time();
  // Makes the source ready as soon as the loop runs, so the first tick comes without a delay.
  g_source_set_ready_time(tray.source, 0);
  // The null context is the default one, which GTK and the loop above also use, so clicks, ticks
  // and drawing all share this thread.
  g_source_attach(tray.source, nullptr);
  g_main_loop_run(tray.loop);
  return {};
}

}  // namespace tarvion::desktop
