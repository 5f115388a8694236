// The tray on a private desktop (Xvfb, a session bus, Debian's status-notifier watcher),
// read the way a panel reads it: over D-Bus, the item's properties and its dbusmenu.

#include "desktop/tray.hpp"
#include "desktop/tray_icons.hpp"

#include "ipfs/ipfs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace desktop = tarvion::desktop;
namespace test = tarvion::test;
using test::eventually;
using test::PanelView;

// Each test gets its own desktop session, and the process environment is pointed at it before the
// tray starts. HOME and XDG_DATA_HOME lie inside the temporary directory, so the icon files the
// tray writes never reach the real user's data.
class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "home");
    desktop_.emplace(tmp_ / "run");
    for (const auto& [k, v] : desktop_->env()) env_.set(k, v);
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    // Keeps GTK from loading the accessibility bridge, which would look for a bus service this
    // session does not need.
    env_.set("NO_AT_BRIDGE", "1");
  }

  // Members are destroyed in reverse order: the environment is restored first, then the session
  // ends, and the directory it runs in is removed last.
  test::TempDir tmp_;
  std::optional<test::DesktopSession> desktop_;
  test::ScopedEnv env_;
};

// The menu as a panel shows it while the display, the queue and the node change; Quit
// ends the loop through the exit hook.
TEST_F(TrayDesktop, MenuLabelTitleAndIconFollowTheState) {
  // The watcher has to be there for the item to register with; the panel view then finds the item
  // through it.
  desktop_->start_watcher();
  auto state = std::make_shared<desktop::TrayState>();
  auto texts = std::make_shared<tarvion::desktop::GasTextQueue>();
  // The value -1 means that the exit hook has not run yet. The flags are atomic because the hook
  // and the driver thread may touch them at the same time.
  std::atomic<int> exit_status{-1};
  tarvion::log::Capture log;
  desktop::TrayOptions options;
  std::atomic<bool> warned_before_exit{false};
  // The hook stands in for ending the process. It looks at the log first and stores the status
  // last, because the driver thread stops waiting as soon as the status is no longer -1.
  options.exit_process = [&](int status) {
    warned_before_exit = log.contains("IPFS networking toggle unavailable (external IPFS)");
    exit_status = status;
  };

  // run_tray keeps the calling thread until its loop ends, so the panel's side of the conversation
  // runs on a second thread.
  std::thread driver([&] {
    PanelView panel(*desktop_);
    // A failed ASSERT returns only from the function it stands in. With the checks in this inner
    // lambda, a failure still goes on to the Quit click below, so the loop ends and the join
    // returns.
    const auto drive = [&] {
      ASSERT_TRUE(panel.find_item());
      // The menu in order, with "-" for a separator. The gas price entry is at index 1 and its own
      // separator at index 2, which makes twelve rows.
      const std::vector<std::string> with_gas = {
          "Tarvion",      "Gas price: updating...",  "-", "-",        "Dashboard", "-",
          "Explore IPFS", "Disable IPFS networking", "-", "Settings", "-",         "Quit"};
      // The tray publishes its menu on its own schedule, so the first comparison is polled; the
      // properties after it are read once.
      EXPECT_TRUE(eventually([&] { return panel.labels() == with_gas; })) << testing::PrintToString(panel.labels());
      EXPECT_EQ(panel.property("Title"), "Gas price: updating...");
      EXPECT_EQ(panel.property("XAyatanaLabel"), "");
      EXPECT_EQ(panel.property("IconName"), "tarvion-inactive-symbolic");
      // The path follows from XDG_DATA_HOME in the fixture, and the panel needs it to find the
      // icon named above.
      EXPECT_EQ(panel.property("IconThemePath"), (tmp_ / "data" / "icons").string());
      EXPECT_FALSE(panel.entry("Explore IPFS")->enabled);
      EXPECT_FALSE(panel.entry("Disable IPFS networking")->enabled);
      EXPECT_FALSE(panel.entry("Tarvion")->enabled);
      EXPECT_FALSE(panel.entry("Gas price: updating...")->enabled);

      // Two texts within one tick: only the newer shows.
      texts->push("12.3 Gwei");
      // Pushed straight after the first text, so both are waiting in the queue when the tray next
      // reads it.
      texts->push("12.4 Gwei");
      EXPECT_TRUE(eventually([&] { return panel.property("XAyatanaLabel") == "12.4 Gwei"; }));
      EXPECT_EQ(panel.property("Title"), "Gas price: 12.4 Gwei");
      EXPECT_TRUE(panel.entry("Gas price: 12.4 Gwei"));
      EXPECT_FALSE(panel.entry("Gas price: 12.3 Gwei"));

      // Display off: the item and its separator go, the label empties, the title is the name.
      state->show_tray_gas_price.store(false);
      // The same menu less indexes 1 and 2, which leaves ten rows; the separator that was at index
      // 3 now follows the name.
      const std::vector<std::string> without_gas = {
          "Tarvion", "-", "Dashboard", "-", "Explore IPFS", "Disable IPFS networking", "-", "Settings", "-", "Quit"};
      EXPECT_TRUE(eventually([&] { return panel.labels() == without_gas; })) << testing::PrintToString(panel.labels());
      EXPECT_EQ(panel.property("Title"), "Tarvion");
      EXPECT_EQ(panel.property("XAyatanaLabel"), "");
      // On again: back at positions 1 and 2 with the last text.
      state->show_tray_gas_price.store(true);
      // Waiting for the row count is enough here, since only the two returning rows can bring it
      // from ten back to twelve; the next lines check what they are.
      EXPECT_TRUE(eventually([&] { return panel.labels().size() == with_gas.size(); }));
      EXPECT_EQ(panel.labels()[1], "Gas price: 12.4 Gwei");
      EXPECT_EQ(panel.labels()[2], "-");
      EXPECT_TRUE(eventually([&] { return panel.property("XAyatanaLabel") == "12.4 Gwei"; }));

      // The toggle without a node only warns; an external node turns the icon active.
      EXPECT_TRUE(panel.click("Disable IPFS networking"));
      EXPECT_TRUE(eventually([&] {
        // The whole list is compared, so a second warning from the tray would fail this as surely
        // as a missing one.
        return log.messages(tarvion::log::Level::warn, "tarvion::tray") ==
               std::vector<std::string>{"IPFS is still starting; networking toggle unavailable"};
      }));
      // A default-built manager is what the tray treats as an external node. The networking entry
      // then changes its label and stays disabled, while Explore IPFS becomes usable.
      auto external = std::make_shared<tarvion::ipfs::KuboManager>();
      state->set_kubo_manager(external);
      EXPECT_TRUE(eventually([&] { return panel.property("IconName") == "tarvion-active-symbolic"; }));
      const auto networking = panel.entry("Using external IPFS instance");
      ASSERT_TRUE(networking);
      EXPECT_FALSE(networking->enabled);
      EXPECT_TRUE(panel.entry("Explore IPFS")->enabled);
    };
    // Whatever happened inside, control comes back here and the two clicks that end the loop are
    // still sent.
    drive();
    // Sent back to back: handled in order, so the toggle's warning is out before Quit.
    panel.click("Using external IPFS instance");
    panel.click("Quit");
    // A loop that does not end fails the whole program rather than hanging it.
    if (!eventually([&] { return exit_status.load() != -1; }, 10s)) std::_Exit(3);
  });
  // Runs on the test's main thread and returns after the Quit click; the join then makes sure the
  // driver has finished with the captured locals before they are checked or destroyed.
  auto ran = desktop::run_tray(texts, state, options);
  driver.join();
  EXPECT_TRUE(ran) << ran.error().debug();
  EXPECT_EQ(exit_status.load(), 0);
  // Shows the order of handling: the warning from the first click was already in the log when the
  // hook ran for the second.
  EXPECT_TRUE(warned_before_exit.load());
}

// Made-up library names force the failure on a working display, so GTK starts and only the
// indicator lookup fails. The short message names the failed step, and the longer form of the
// error lists the names in the order given, joined by a comma and a space.
TEST_F(TrayDesktop, NoIndicatorLibraryFailsWithTheNamesTried) {
  desktop::TrayOptions options;
  options.indicator_libraries = {"libno-such-indicator.so.1", "libno-such-indicator.so"};
  auto ran = desktop::run_tray(std::make_shared<tarvion::desktop::GasTextQueue>(),
                               std::make_shared<desktop::TrayState>(), options);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Failed to create tray icon");
  const auto cause = ran.error().alternate();
  EXPECT_NE(cause.find("libno-such-indicator.so.1, libno-such-indicator.so"), std::string::npos) << cause;
}

// Uses no session fixture. With both display variables unset GTK cannot start, and the missing
// icons directory shows that this is found out before the icon files are written.
TEST(TrayNoDisplay, FailsBeforeAnythingIsWritten) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt).set("XDG_DATA_HOME", (tmp / "data").string());
  auto ran =
      desktop::run_tray(std::make_shared<tarvion::desktop::GasTextQueue>(), std::make_shared<desktop::TrayState>());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Failed to initialize gtk backend!");
  EXPECT_FALSE(fs::exists(tmp / "data" / "icons"));
}

// ---- icon files ----

std::vector<fs::path> icon_dirs(const fs::path& root) {
  // Five directories for four themes, because Adwaita has two. The tests below rely on this list
  // to know where both icons must appear.
  return {root / "breeze/status/symbolic", root / "breeze-dark/status/symbolic",
          root / "Adwaita/symbolic-up-to-32/status", root / "Adwaita/symbolic/status",
          root / "hicolor/scalable/status"};
}

// The icon files need no display, so this fixture only redirects the home and data directories.
class TrayIcons : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", (tmp_ / "home").string()).set("XDG_DATA_HOME", (tmp_ / "data").string()); }
  fs::path root() const { return tmp_ / "data" / "icons"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(TrayIcons, WritesEveryThemeAndRemovesOnlyTheGeneratedIndex) {
  fs::create_directories(root() / "breeze");
  fs::create_directories(root() / "breeze-dark");
  fs::create_directories(root() / "Adwaita");
  fs::create_directories(root() / "other");
  // Four index files, of which only this one goes. The second has another name, the third has the
  // generated name but also bytes that are not valid UTF-8, and the fourth has the name but sits
  // in a theme that is not written to.
  test::write_text(root() / "breeze/index.theme", "[Icon Theme]\nName=Tarvion Runtime\n");
  test::write_text(root() / "breeze-dark/index.theme", "[Icon Theme]\nName=Breeze Dark\n");
  test::write_text(root() / "Adwaita/index.theme", "Name=Tarvion Runtime\n\xff\xfe\n");  // not UTF-8
  test::write_text(root() / "other/index.theme", "Name=Tarvion Runtime\n");
  // A link at an icon path is replaced, not written through.
  test::write_text(tmp_ / "outside.svg", "keep");
  fs::create_directories(root() / "hicolor/scalable/status");
  // The link points at a file outside the icon root. Writing through it would change the "keep"
  // text, so the test checks both that text and that the path is no longer a link.
  fs::create_symlink(tmp_ / "outside.svg", root() / "hicolor/scalable/status/tarvion-active-symbolic.svg");

  auto prepared = desktop::prepare_tray_icons();
  ASSERT_TRUE(prepared) << prepared.error().debug();
  EXPECT_EQ(prepared->icon_root, root());
  EXPECT_EQ(prepared->picture.width, 794);
  EXPECT_EQ(prepared->picture.height, 794);
  // Four bytes a pixel with no row padding: 794 * 794 * 4 = 2,521,744.
  EXPECT_EQ(prepared->picture.rgba.size(), 794u * 794u * 4u);

  EXPECT_FALSE(fs::exists(root() / "breeze/index.theme"));
  EXPECT_TRUE(fs::exists(root() / "breeze-dark/index.theme"));
  EXPECT_TRUE(fs::exists(root() / "Adwaita/index.theme"));
  EXPECT_TRUE(fs::exists(root() / "other/index.theme"));
  EXPECT_EQ(test::read_text(tmp_ / "outside.svg"), "keep");
  EXPECT_FALSE(fs::is_symlink(root() / "hicolor/scalable/status/tarvion-active-symbolic.svg"));

  for (const auto& dir : icon_dirs(root())) {
    for (const char* name : {"tarvion-active-symbolic.svg", "tarvion-inactive-symbolic.svg"}) {
      const auto text = test::read_text(dir / name);
      EXPECT_NE(text.find("<svg"), std::string::npos) << dir / name;
      // A leftover placeholder would mean that the file was written without its theme's text
      // colour.
      EXPECT_EQ(text.find("__TARVION_TEXT_COLOR__"), std::string::npos) << dir / name;
      // Tested by the full "breeze-dark", since plain "breeze" occurs in both paths. Plain breeze
      // and hicolor fall through to the last colour.
      const bool dark = dir.string().find("breeze-dark") != std::string::npos;
      const bool adwaita = dir.string().find("Adwaita") != std::string::npos;
      EXPECT_NE(text.find(dark ? "#eff0f1" : adwaita ? "#2e3436" : "#232629"), std::string::npos) << dir / name;
    }
  }
  // Five directories with two icons each give 10. Counting over the whole tree also catches a file
  // written to a place not on the list.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root()))
    if (e.is_regular_file() && e.path().extension() == ".svg") ++files;
  EXPECT_EQ(files, 10u);
}

// Each written file drawn by librsvg: the dot at the centre has the highlight colour; and
// GTK's icon lookup, with the root on its search path, finds both names in every theme.
TEST_F(TrayIcons, FilesRenderAndThemesFindThem) {
  ASSERT_TRUE(desktop::prepare_tray_icons());
  // The expected dot colours as 0xRRGGBB, compared below with three bytes packed the same way.
  const struct {
    const char* name;
    guint32 rgb;
  } icons[] = {{"tarvion-active-symbolic", 0x3daee9}, {"tarvion-inactive-symbolic", 0xda4453}};
  for (const auto& dir : icon_dirs(root())) {
    for (const auto& icon : icons) {
      const auto svg = dir / (std::string(icon.name) + ".svg");
      const auto png = tmp_ / "render.png";
      tarvion::process::Command render;
      render.program = "rsvg-convert";
      // An even size puts pixel (21, 21) at the middle of the picture, well inside the dot. Each
      // round overwrites the same PNG.
      render.args = {"--width", "42", "--height", "42", "--output", png.string(), svg.string()};
      auto rendered = tarvion::process::run(render);
      ASSERT_TRUE(rendered && rendered->status.success()) << svg;
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
      ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
      const int n = gdk_pixbuf_get_n_channels(pixbuf);
      // Skips 21 rows and then 21 pixels. Rows may be padded, so the row step is the rowstride and
      // not 42 * n, and n is 3 or 4 depending on whether there is an alpha channel.
      const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + 21 * gdk_pixbuf_get_rowstride(pixbuf) + 21 * n;
      EXPECT_EQ((guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2], icon.rgb) << svg;
      g_object_unref(pixbuf);
    }
  }
  for (const char* theme_name : {"breeze", "breeze-dark", "Adwaita", "hicolor"}) {
    // A new theme object for each name keeps one theme's settings and cached lookups out of the
    // next.
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(theme, theme_name);
    gtk_icon_theme_append_search_path(theme, root().c_str());
    for (const auto& icon : icons) {
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, icon.name, 22, GtkIconLookupFlags{});
      ASSERT_NE(info, nullptr) << theme_name << " " << icon.name;
      const std::string file = gtk_icon_info_get_filename(info);
      // The found file must begin with the test's root; an icon of the same name from an installed
      // theme would not count.
      EXPECT_EQ(file.rfind(root().string(), 0), 0u) << file;
      g_object_unref(info);
    }
    g_object_unref(theme);
  }
}

// Run as an ordinary user in a child: a read-only hicolor directory fails the start after
// the other themes were written, at the directory or at the file.
TEST_F(TrayIcons, ReadOnlyThemeDirectoryFailsAfterTheOthers) {
  // Root is needed to hand files over and to switch users, yet root itself ignores the write bits,
  // so the failure can only be seen from an ordinary user's process.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const uid_t nobody = 65534;
  // mkdtemp makes the directory with mode 0700, which would keep the child from reaching anything
  // inside it.
  fs::permissions(tmp_.path(), fs::perms::all);
  // Without the status directory the child already fails at creating it under hicolor. With it in
  // place, creation succeeds and the first icon write fails, which is the active one.
  const struct {
    const char* name;
    bool make_status_dir;
    std::string message;
  } cases[] = {
      {"directory", false, "Failed to create Linux tray icon theme directory"},
      {"file", true, "Failed to write Linux tray icon `tarvion-active-symbolic`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "data");
    fs::create_directories(root() / "hicolor");
    if (c.make_status_dir) fs::create_directories(root() / "hicolor/scalable/status");
    // The child must own these two to create the other themes in them, while hicolor stays root's.
    for (const auto& dir : {tmp_ / "data", root()}) ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
    // Mode 0555 on each hicolor level that exists: the child can enter and list them but create
    // nothing.
    for (const auto& dir : {root() / "hicolor", root() / "hicolor/scalable", root() / "hicolor/scalable/status"})
      if (fs::exists(dir))
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The child's result comes back as text through this pipe, because a gtest failure recorded in
    // the child would be lost with it.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The group goes first, since after giving up root's user id the process may no longer
      // change its group. Exit status 2 marks a failed switch.
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      auto prepared = desktop::prepare_tray_icons();
      const std::string message = prepared ? "ok" : prepared.error().message();
      (void)!::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Read until end of file, which comes only once no write end is open; that is why the parent
    // closes its own copy first.
    std::string message;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(message, c.message);
    for (const auto& dir : icon_dirs(root())) {
      // The other four directories must be complete, which shows that hicolor is handled last and
      // that its failure does not undo the earlier themes.
      if (dir.string().find("hicolor") != std::string::npos) continue;
      EXPECT_TRUE(fs::exists(dir / "tarvion-inactive-symbolic.svg")) << dir;
    }
  }
}

TEST_F(TrayIcons, NoHomeFailsEvenWithADataHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without a password entry";
  // XDG_DATA_HOME stays set by the fixture, so the test shows that it is not enough without a home
  // directory.
  env_.set("HOME", std::nullopt);
  // The password entry gives root a home; an unknown user has none.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The switch happens in a child so that the test process keeps its root identity.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    // The exit status carries the verdict: 0 for the expected error, 1 for success or another
    // error, 2 when the switch of user failed.
    auto prepared = desktop::prepare_tray_icons();
    ::_exit(!prepared && prepared.error().message() == "Failed to resolve Linux icon directories" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TrayIconRendering, PlaceholderAndPicture) {
  // The placeholder occurs twice, so replacing only the first one would fail.
  EXPECT_EQ(desktop::render_linux_symbolic_icon("a__TARVION_TEXT_COLOR__b__TARVION_TEXT_COLOR__", "#eff0f1"),
            "a#eff0f1b#eff0f1");
  auto picture = desktop::load_tray_icon(desktop::tray_icon_png());
  ASSERT_TRUE(picture);
  // The centre of the inactive picture: the salmon-red dot.
  const auto* p = picture->rgba.data() + (397u * 794u + 397u) * 4u;
  // With 397 = 794 / 2, p points at byte (397 * 794 + 397) * 4 = 1,262,460, the red byte of the
  // middle pixel.
  EXPECT_EQ((unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2], 0xda4453u);
  EXPECT_EQ(p[3], 255);
  // Begins like a PNG signature but goes wrong at the fifth byte, so the decoder has to refuse it.
  const unsigned char broken[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  auto failed = desktop::load_tray_icon(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to decode tray icon");
  // Two layers: the message checked above and the decoder's own cause beneath it.
  EXPECT_EQ(failed.error().layers().size(), 2u);
}

}  // namespace
