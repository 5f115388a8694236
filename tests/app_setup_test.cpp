// The start-up set-up: the login autostart entry (read back by desktop-file-validate, gio
// and systemd's autostart generator).

#include "app_setup.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace tarvion;
using testutil::read_text;
using testutil::TempDir;
using testutil::write_text;

process::Output run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.env_set = std::move(env);
  auto out = process::run(c);
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

TEST(Autostart, EntryTextAndExecQuoting) {
  EXPECT_EQ(app_setup::autostart_entry_content("/usr/bin/tarvion"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvion\nComment=Launch Tarvion at login\n"
            "Exec=\"/usr/bin/tarvion\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/my apps/tarvion", R"("/opt/my apps/tarvion")"},
      {"/opt/100%/t", R"("/opt/100%%/t")"},
      {"/opt/$HOME/t", R"("/opt/\\$HOME/t")"},
      {"/opt/`id`/t", R"("/opt/\\`id\\`/t")"},
      {"/opt/a\"b/t", R"("/opt/a\\"b/t")"},
      {"/opt/a\\b/t", R"("/opt/a\\\\b/t")"},
      {"/opt/a\nExec=x/t", R"("/opt/a\nExec=x/t")"},
      {"/opt/a\tb\rc/t", R"("/opt/a\tb\rc/t")"},
      {"/opt/\xff/t", "\"/opt/\xef\xbf\xbd/t\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(app_setup::autostart_exec_value(path), exec) << path;
}

TEST(Autostart, SwitchingOnAndOff) {
  TempDir tmp;
  const app_setup::AutostartPlaces places{tmp / "config", "/usr/bin/tarvion"};
  const auto entry = tmp / "config" / "autostart" / "tarvion.desktop";
  ASSERT_TRUE(app_setup::sync_start_on_login(false, places));  // nothing there: fine
  ASSERT_TRUE(app_setup::sync_start_on_login(true, places));   // creates autostart/
  EXPECT_EQ(read_text(entry), app_setup::autostart_entry_content("/usr/bin/tarvion"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(entry.parent_path()), stdfs::directory_iterator{}), 1);

  // An entry of an earlier copy elsewhere is rewritten; a link at the entry is replaced,
  // its target left alone.
  write_text(tmp / "target", "keep");
  stdfs::remove(entry);
  stdfs::create_symlink(tmp / "target", entry);
  ASSERT_TRUE(app_setup::sync_start_on_login(true, {tmp / "config", "/elsewhere/tarvion"}));
  EXPECT_FALSE(stdfs::is_symlink(entry));
  EXPECT_EQ(read_text(tmp / "target"), "keep");
  EXPECT_NE(read_text(entry).find("Exec=\"/elsewhere/tarvion\"\n"), std::string::npos);
  ASSERT_TRUE(app_setup::sync_start_on_login(false, places));
  EXPECT_FALSE(stdfs::exists(entry));

  // Failures name their paths.
  write_text(tmp / "file", "");
  auto r = app_setup::sync_start_on_login(true, {tmp / "file", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create " + (tmp / "file" / "autostart").string());
  stdfs::create_directories(tmp / "c2" / "autostart" / "tarvion.desktop" / "x");
  r = app_setup::sync_start_on_login(true, {tmp / "c2", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to write Linux autostart entry at " + (tmp / "c2" / "autostart" / "tarvion.desktop").string());
  r = app_setup::sync_start_on_login(false, {tmp / "c2", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to remove " + (tmp / "c2" / "autostart" / "tarvion.desktop").string());
}

// systemd's ExecStart=:"..." value back to the path it names.
std::string unquote_exec_start(const std::string& unit) {
  const auto at = unit.find("ExecStart=:\"");
  if (at == std::string::npos) return "<no ExecStart>";
  std::string out;
  for (std::size_t i = at + 12; i < unit.size() && unit[i] != '"'; ++i) {
    if (unit[i] == '\\' && i + 1 < unit.size()) ++i;
    out += unit[i];
  }
  return out;
}

TEST(Autostart, DesktopToolsStartTheExactPath) {
  for (const std::string name : {"with space", "dollar$HOME", "back`quote", "double\"quote", "back\\slash"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const auto exe = tmp / name / "tarvion";
    const auto marker = tmp / "started";
    testutil::write_script(exe, "echo started > '" + marker.string() + "'");
    ASSERT_TRUE(app_setup::sync_start_on_login(true, {tmp / "config", exe}));
    const auto entry = tmp / "config" / "autostart" / "tarvion.desktop";

    const auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(valid.status.success() && valid.stdout_text.empty()) << valid.stdout_text << valid.stderr_text;

    const auto launched = run({"gio", "launch", entry.string()});
    EXPECT_TRUE(launched.status.success()) << launched.stderr_text;
    for (int i = 0; i < 200 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stdfs::exists(marker));

    stdfs::create_directory(tmp / "units");
    const auto generated = run({"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator",
                                (tmp / "units").string(), (tmp / "units").string(), (tmp / "units").string()},
                               {{"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"XDG_CONFIG_DIRS", (tmp / "none").string()}});
    EXPECT_TRUE(generated.status.success()) << generated.stderr_text;
    const std::string unit = read_text(tmp / "units" / "app-tarvion@autostart.service");
    if (name.find('\\') == std::string::npos) {
      EXPECT_EQ(unquote_exec_start(unit), exe.string()) << unit;
    } else {
      // The generator undoes the string level once more than the format asks and so
      // looks for another file ("\\s" read as a space); it then writes no unit.
      EXPECT_EQ(unit, "") << generated.stderr_text;
    }
  }
}

}  // namespace
