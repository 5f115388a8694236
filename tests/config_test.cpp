/*
 * Checks how settings turn from JSON text into an `AppConfig` and back, and how the settings file
 * and the data directory are found, created and replaced. Text first goes through the parsers and
 * writers in memory; the file tests then use `save_config` and `load_or_create` and compare the
 * bytes on disk, the file mode and the values read back. Errors are returned as values, so
 * failures are checked by message and cause. The directory tests change environment variables and
 * once the working directory, which belong to the whole process, so they must not run side by side
 * in one process.
 */
#include "config/config.hpp"
#include "platform/base_dirs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace fs = std::filesystem;
using tarvion::config::AppConfig;
using tarvion::test::ScopedEnv;
using tarvion::test::TempDir;

namespace {

// Compared byte for byte with the writer's output and with a newly created file, so key order, the
// two-space indent and the missing final line break all count. The light-client settings are
// absent because they are written only when changed. A changed default also needs the compact text
// in `PrettyAndCompactForms`.
const char* const kDefaultsText = R"({
  "consensus_rpcs": [
    "https://ethereum-beacon-api.publicnode.com"
  ],
  "execution_rpcs": [
    "https://ethereum-rpc.publicnode.com"
  ],
  "following_check_interval_mins": 30,
  "show_tray_gas_price": true,
  "start_on_login": false,
  "dns_setup_attempted": false,
  "dns_setup_installed": false,
  "helios_enabled": true
})";

// Starts from the defaults, so a case states only what differs. The plain function pointer accepts
// only lambdas without captures.
AppConfig with(void (*edit)(AppConfig&)) {
  AppConfig c;
  edit(c);
  return c;
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100600 becomes 0600. For
// a missing file the failure is recorded and the zeroed struct gives 0.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// Fields that are not given keep their defaults, so `{}` and `[]` both equal a fresh `AppConfig`.
// A list given as empty is a value and replaces the default list.
TEST(ConfigReader, AcceptsObjectAndArrayForms) {
  struct Case {
    const char* json;
    AppConfig expected;
  };
  const Case cases[] = {
      {"{}", AppConfig{}},
      {"[]", AppConfig{}},
      {R"({"later": [1, {"a": [null, {}], "a": 2}], "consensus_rpcs": ["a", "b"], "x": {"y": 1, "y": 2}})",
       with([](AppConfig& c) {
         c.consensus_rpcs = {"a", "b"};
       })},
      {R"({"execution_rpcs": [], "following_check_interval_mins": 0})", with([](AppConfig& c) {
         c.execution_rpcs = {};
         c.following_check_interval_mins = 0;
       })},
      {R"({"following_check_interval_mins": 18446744073709551615})",
       with([](AppConfig& c) { c.following_check_interval_mins = UINT64_MAX; })},
      {R"([["c"], ["e1", "e2"], 5])", with([](AppConfig& c) {
         c.consensus_rpcs = {"c"};
         c.execution_rpcs = {"e1", "e2"};
         c.following_check_interval_mins = 5;
       })},
      {R"([[], [], 1, false, true, true, true, false])", with([](AppConfig& c) {
         c.consensus_rpcs = {};
         c.execution_rpcs = {};
         c.following_check_interval_mins = 1;
         c.show_tray_gas_price = false;
         c.start_on_login = true;
         c.dns_setup_attempted = true;
         c.dns_setup_installed = true;
         c.helios_enabled = false;
       })},
      {"\xEF\xBB\xBF{\"helios_enabled\": false, \"consensus_rpcs\": [\"\\u00e9\\n\"]}", with([](AppConfig& c) {
         c.helios_enabled = false;
         c.consensus_rpcs = {"\xC3\xA9\n"};
       })},
  };
  for (const auto& c : cases) {
    auto got = tarvion::config::parse_config(c.json);
    ASSERT_TRUE(got) << c.json << " -> " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

// Positions count from 1 and name the last character read when the error is noticed. In
// `{"following_check_interval_mins": -1}` the quoted key fills columns 2 to 32 and the number 35
// and 36, hence column 36. A repeated key is refused at column 41, the closing quote of its second
// name, before its value.
TEST(ConfigReader, RefusesWrongShapesWithPosition) {
  struct Case {
    const char* json;
    const char* message;  // exact for shape errors; a prefix for syntax errors
  };
  // 18446744073709551616 is one more than a u64 holds; it is read as a floating point number, so
  // the message speaks of a wrong type and not of a range. -1 stays an integer and is an invalid
  // value instead. The ninth array element is refused where it stands, at column 43.
  const Case cases[] = {
      {R"({"helios_enabled": true, "helios_enabled": false})", "duplicate field `helios_enabled` at line 1 column 41"},
      {R"({"following_check_interval_mins": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"following_check_interval_mins": 1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {R"({"following_check_interval_mins": "30"})", "invalid type: string \"30\", expected u64 at line 1 column 38"},
      {R"({"following_check_interval_mins": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 54"},
      {R"({"show_tray_gas_price": null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {"{\n  \"start_on_login\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 21"},
      {R"({"consensus_rpcs": ["a", 5]})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"consensus_rpcs": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"({"execution_rpcs": [["a"]]})", "invalid type: sequence, expected a string at line 1 column 21"},
      {R"([[], [], 1, true, true, true, true, true, 0])",
       "invalid length 9, expected at most 8 elements for struct AppConfig at line 1 column 43"},
      {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
      {"", "parse error at line 1, column 1:"},
      {R"({"helios_enabled": tru})", "parse error at line 1, column 23:"},
      {"{} x", "parse error at line 1, column 4:"},
      {"{\"a\": 1,}", "parse error at line 1, column 9:"},
  };
  for (const auto& c : cases) {
    auto got = tarvion::config::parse_config(c.json);
    ASSERT_FALSE(got) << c.json;
    const std::string& message = got.error().message();
    // For syntax errors only the position is fixed; the wording after the colon is left open.
    if (std::string_view(c.message).starts_with("parse error"))
      EXPECT_TRUE(message.starts_with(c.message)) << c.json << " -> " << message;
    else
      EXPECT_EQ(message, c.message) << c.json;
  }
}

// The path leads from the root, written `.`, to the failing value, with indexes from 0: in
// `[["a"], [1]]` the number is the first item of the second list, so `[1][0]`. A shape error has
// the path put before its message. A syntax error keeps its plain message and gets `.` as its
// path.
TEST(ConfigReader, BodyErrorsNameThePathOfTheFailingValue) {
  struct Case {
    const char* json;
    bool syntax;
    const char* path;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"consensus_rpcs": ["a", 5]})", false, "consensus_rpcs[1]", "consensus_rpcs[1]: invalid type: integer `5`"},
      {R"({"start_on_login": "yes"})", false, "start_on_login", "start_on_login: invalid type: string \"yes\""},
      {R"({"helios_enabled": true, "helios_enabled": true})", false, "helios_enabled",
       "helios_enabled: duplicate field `helios_enabled`"},
      {R"([["a"], [1]])", false, "[1][0]", "[1][0]: invalid type: integer `1`, expected a string"},
      {R"([[], [], "5"])", false, "[2]", "[2]: invalid type: string \"5\", expected u64"},
      {"true", false, ".", ".: invalid type: boolean `true`, expected struct AppConfig"},
      {"{", true, ".", "parse error at line 1, column 2:"},
  };
  for (const auto& c : cases) {
    auto got = tarvion::config::parse_config_body(c.json);
    ASSERT_FALSE(got) << c.json;
    // The detail is attached to the error and looked up by type; null means that none was
    // attached, so it is asserted before use.
    const auto* detail = got.error().find<tarvion::config::BodyErrorDetail>();
    ASSERT_NE(detail, nullptr) << c.json;
    EXPECT_EQ(detail->syntax, c.syntax) << c.json;
    EXPECT_EQ(detail->path, c.path) << c.json;
    EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << c.json << " -> " << got.error().message();
  }
  auto ok = tarvion::config::parse_config_body(R"({"start_on_login": true})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->start_on_login);
}

TEST(ConfigWriter, PrettyAndCompactForms) {
  auto pretty = tarvion::config::to_pretty_json(AppConfig{});
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, kDefaultsText);

  // Only one list is empty here; it must print as `[]` on the line of its key. Quotes are escaped,
  // while non-ASCII text goes out as raw UTF-8. Reading the result back shows that both, and the
  // largest u64, survive the round trip.
  AppConfig empty = with([](AppConfig& c) {
    c.execution_rpcs = {};
    c.consensus_rpcs = {"https://a.example/\"q\"", "https://b.example/\xC3\xA9"};
    c.following_check_interval_mins = UINT64_MAX;
  });
  auto text = tarvion::config::to_pretty_json(empty);
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(
          "  \"consensus_rpcs\": [\n    \"https://a.example/\\\"q\\\"\",\n    \"https://b.example/\xC3\xA9\"\n  ],\n"
          "  \"execution_rpcs\": [],\n  \"following_check_interval_mins\": 18446744073709551615,\n"),
      std::string::npos)
      << *text;
  auto back = tarvion::config::parse_config(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);

  auto compact = tarvion::config::to_compact_json(AppConfig{});
  ASSERT_TRUE(compact);
  EXPECT_EQ(
      *compact,
      R"({"consensus_rpcs":["https://ethereum-beacon-api.publicnode.com"],"execution_rpcs":["https://ethereum-rpc.publicnode.com"],)"
      R"("following_check_interval_mins":30,"show_tray_gas_price":true,"start_on_login":false,)"
      R"("dns_setup_attempted":false,"dns_setup_installed":false,"helios_enabled":true})");

  // The byte FF cannot occur in UTF-8, so the writer has to return an error instead of text.
  AppConfig bad = with([](AppConfig& c) { c.execution_rpcs = {"\xFF"}; });
  EXPECT_FALSE(tarvion::config::to_pretty_json(bad));
}

TEST(ConfigWriter, LightClientTrustSettingsAreWrittenOnlyWhenChanged) {
  // Kept at the shipped list, the provider list follows the program's own list; a list
  // or a trusted source of the user's own is written and read back.
  const AppConfig defaults;
  EXPECT_EQ(defaults.checkpoint_providers, tarvion::config::default_checkpoint_providers());
  EXPECT_GE(defaults.checkpoint_providers.size(), 5u);
  for (const auto& url : defaults.checkpoint_providers) EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(defaults.trusted_checkpoint_source.empty());
  EXPECT_FALSE(defaults.serialize().contains("checkpoint_providers"));
  EXPECT_FALSE(defaults.serialize().contains("trusted_checkpoint_source"));

  const AppConfig own = with([](AppConfig& c) {
    c.checkpoint_providers = {"https://a.example", "https://b.example"};
    c.trusted_checkpoint_source = "http://127.0.0.1:5052";
  });
  auto text = tarvion::config::to_pretty_json(own);
  ASSERT_TRUE(text);
  // The closing brace in the searched text shows that this key comes last in the object.
  EXPECT_NE(text->find("\n  \"trusted_checkpoint_source\": \"http://127.0.0.1:5052\"\n}"), std::string::npos) << *text;
  auto back = tarvion::config::parse_config(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, own);

  auto wrong = tarvion::config::parse_config(R"({"trusted_checkpoint_source": ["x"]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("expected a string"), std::string::npos) << wrong.error().message();
}

// A missing file is created together with its parent directory, but one that is present and cannot
// be used gives an error and keeps its content.
TEST(ConfigFile, CreatesDefaultsAndNeverOverwritesABadFile) {
  TempDir dir;
  const fs::path path = dir / "sub" / "config.json";

  auto created = tarvion::config::load_or_create(path);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(*created, AppConfig{});
  EXPECT_EQ(tarvion::test::read_text(path), kDefaultsText);
  EXPECT_EQ(file_mode(path), 0600u);

  struct Case {
    const char* content;
    const char* outer;
    const char* cause;  // prefix
  };
  const Case bad[] = {
      {R"({"helios_enabled": true, "helios_enabled": false})", "Failed to parse config file",
       "duplicate field `helios_enabled`"},
      {R"({"show_tray_gas_price": null})", "Failed to parse config file", "invalid type: null"},
      {"{\"consensus_rpcs\": [\"\xFF\"]}", "Failed to read config file", "stream did not contain valid UTF-8"},
  };
  // Each error has two layers: the outer names the step that failed, the inner the cause. Text
  // that is not UTF-8 fails in the reading step, before parsing. The layer count is asserted first
  // because `layers()[1]` needs a second layer.
  for (const auto& c : bad) {
    tarvion::test::write_text(path, c.content);
    auto got = tarvion::config::load_or_create(path);
    ASSERT_FALSE(got) << c.content;
    ASSERT_EQ(got.error().layers().size(), 2u) << got.error().debug();
    EXPECT_EQ(got.error().message(), c.outer);
    EXPECT_TRUE(got.error().layers()[1].message.starts_with(c.cause)) << got.error().debug();
    EXPECT_EQ(tarvion::test::read_text(path), c.content);
  }

  // A directory at the path must give an error and not pass for a missing file. The `{:#}` form
  // joins the layers with `: ` on one line.
  fs::remove(path);
  fs::create_directory(path);
  auto dir_read = tarvion::config::load_or_create(path);
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(fmt::format("{:#}", dir_read.error()), "Failed to read config file: Is a directory (os error 21)");
}

TEST(ConfigFile, SaveReplacesWholeFileWithMode0600) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // The old text is far longer than the new one, so writing over it without truncation would leave
  // `x` at the end. The mode 0644 set next must not carry over either.
  tarvion::test::write_text(path, std::string(10000, 'x'));
  ::chmod(path.c_str(), 0644);

  AppConfig changed = with([](AppConfig& c) { c.start_on_login = true; });
  ASSERT_TRUE(tarvion::config::save_config(path, changed));
  EXPECT_EQ(file_mode(path), 0600u);
  auto reread = tarvion::config::load_or_create(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, changed);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file() || e.is_directory();
  EXPECT_EQ(entries, 1u) << "temporary file left behind";

  // A regular file stands where a directory is needed, so the save fails at its directory step.
  tarvion::test::write_text(dir / "file", "");
  auto no_dir = tarvion::config::save_config(dir / "file" / "config.json", changed);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "Failed to create config directory");

  // C3 opens a two-byte UTF-8 sequence that has no second byte here. The failure must leave the
  // earlier settings on disk, which the read below confirms.
  auto bad_text = tarvion::config::save_config(path, with([](AppConfig& c) { c.consensus_rpcs = {"\xC3"}; }));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "Failed to serialize config");
  EXPECT_EQ(*tarvion::config::load_or_create(path), changed);

  // A regular file cannot take the place of a directory, so this save fails in writing.
  fs::create_directory(dir / "taken");
  auto onto_dir = tarvion::config::save_config(dir / "taken", changed);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().message(), "Failed to write config file");
}

TEST(ConfigFile, PathIsUnderHomeConfig) {
  TempDir home;
  ScopedEnv env;
  // XDG_CONFIG_HOME is an absolute path here, yet `config_path` does not follow it, although
  // `base_dirs::config_dir` does follow such a value.
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "elsewhere").string());
  auto path = tarvion::config::config_path();
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_EQ(*path, home / ".config" / "tarvion" / "config.json");
  EXPECT_TRUE(fs::is_directory(home / ".config" / "tarvion"));

  fs::remove_all(home / ".config");
  tarvion::test::write_text(home / ".config", "not a directory");
  auto blocked = tarvion::config::config_path();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Failed to create config directory");
}

// The order is a non-empty TARVION_DATA_DIR, then the home of SUDO_USER as `getent passwd` gives
// it, then HOME. An empty or `root` SUDO_USER is passed over, and so is a failed lookup.
// XDG_DATA_HOME is set in each case and has no effect.
TEST(DataDir, ResolvesFromEnvironmentAndSudoUser) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path alice = tmp / "alice";
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  const std::string path_var = bin.string() + ":/usr/bin:/bin";

  struct Case {
    const char* name;
    std::optional<std::string> data_dir_var;
    std::optional<std::string> sudo_user;
    std::optional<std::string> getent_body;  // none: no getent on PATH
    fs::path expected;
  };
  const std::string alice_line = "echo 'alice:x:1000:1000:Alice,,,:" + alice.string() + ":/bin/bash'";
  // A passwd line has seven fields parted by colons, with the home directory as the sixth; the
  // `short` entry has five and is not used. The `ghost` entry is complete, but the script's exit
  // status 2 rules it out. The script for `sudo user` prints its line only when called with
  // `passwd alice`.
  const Case cases[] = {
      {"override", (tmp / "custom" / "dd").string(), "alice", alice_line, tmp / "custom" / "dd"},
      {"empty override is unset", "", std::nullopt, std::nullopt, home / ".local/share/tarvion"},
      {"sudo user", std::nullopt, "alice", "[ \"$1\" = passwd ] && [ \"$2\" = alice ] && " + alice_line,
       alice / ".local/share/tarvion"},
      {"sudo root", std::nullopt, "root", alice_line, home / ".local/share/tarvion"},
      {"sudo empty", std::nullopt, "", alice_line, home / ".local/share/tarvion"},
      {"getent fails", std::nullopt, "ghost", "echo 'ghost:x:1:1::/nowhere:/bin/sh'; exit 2",
       home / ".local/share/tarvion"},
      {"too few fields", std::nullopt, "short", "echo 'short:x:1:1:gecos'", home / ".local/share/tarvion"},
      {"no getent", std::nullopt, "alice", std::nullopt, home / ".local/share/tarvion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script left from the case before would answer in a case that wants no `getent`.
    fs::remove(bin / "getent");
    if (c.getent_body) tarvion::test::write_script(bin / "getent", *c.getent_body);
    ScopedEnv env;
    // Without a script PATH shrinks to the test's own directory, since a system `getent` could be
    // found in `/usr/bin`.
    env.set("HOME", home.string())
        .set("PATH", c.getent_body ? path_var : bin.string())
        .set("TARVION_DATA_DIR", c.data_dir_var)
        .set("SUDO_USER", c.sudo_user)
        .set("XDG_DATA_HOME", (tmp / "xdg").string());
    auto resolved = tarvion::config::resolve_data_dir();
    ASSERT_TRUE(resolved) << resolved.error().debug();
    EXPECT_EQ(*resolved, c.expected);
    EXPECT_FALSE(fs::exists(c.expected)) << "resolving must not create it";
    auto created = tarvion::config::data_dir();
    ASSERT_TRUE(created) << created.error().debug();
    EXPECT_EQ(*created, c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    // Several cases expect the same directory under `home`, and the check that resolving creates
    // nothing needs it gone.
    fs::remove_all(c.expected);
  }
}

TEST(DataDir, EdgeForms) {
  TempDir tmp;
  ScopedEnv env;
  env.set("SUDO_USER", std::nullopt).set("HOME", (tmp / "home").string());

  // A relative override is used as given, relative to the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  env.set("TARVION_DATA_DIR", "rel/data");
  auto rel = tarvion::config::data_dir();
  // Restored before the assertions, because a failing ASSERT leaves the function and the process
  // would stay in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, fs::path("rel/data"));
  EXPECT_TRUE(fs::is_directory(tmp / "rel" / "data"));

  // An empty home field in the password entry is taken as given.
  tarvion::test::write_script(tmp / "getent", "echo 'nohome:x:1:1:::'");
  // The entry has seven fields with an empty sixth, so the result is a relative path. It is only
  // resolved, since `data_dir` would create it in the working directory. PATH holds `tmp` alone,
  // so no other `getent` can answer.
  env.set("TARVION_DATA_DIR", std::nullopt).set("PATH", tmp.path().string()).set("SUDO_USER", "nohome");
  auto empty_home = tarvion::config::resolve_data_dir();
  ASSERT_TRUE(empty_home);
  EXPECT_EQ(*empty_home, fs::path(".local/share/tarvion"));

  // Without HOME the password database gives the home directory.
  env.set("SUDO_USER", std::nullopt).set("HOME", "");
  // An empty HOME counts as none. The expected path comes from the entry of the uid running the
  // test, so no account name is fixed here.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  auto from_passwd = tarvion::config::resolve_data_dir();
  ASSERT_TRUE(from_passwd);
  EXPECT_EQ(*from_passwd, fs::path(pw->pw_dir) / ".local/share/tarvion");

  tarvion::test::write_text(tmp / "file", "");
  // A regular file as parent stops the creation, and the failed override does not fall back to
  // HOME.
  env.set("TARVION_DATA_DIR", (tmp / "file" / "data").string());
  auto blocked = tarvion::config::data_dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(fmt::format("{:#}", blocked.error()), "Failed to create data directory: Not a directory (os error 20)");
}

// Only paths are worked out, so `/home/u` need not exist. A relative or empty value counts as
// unset and gives the default below HOME: `relative/conf` leads to `/home/u/.config`.
TEST(BaseDirs, XdgVariablesCountOnlyWhenAbsolute) {
  ScopedEnv env;
  env.set("HOME", "/home/u").set("XDG_CACHE_HOME", "/var/cache/u").set("XDG_CONFIG_HOME", "relative/conf");
  EXPECT_EQ(tarvion::base_dirs::cache_dir(), fs::path("/var/cache/u"));
  EXPECT_EQ(tarvion::base_dirs::config_dir(), fs::path("/home/u/.config"));
  env.set("XDG_CACHE_HOME", "").set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(tarvion::base_dirs::cache_dir(), fs::path("/home/u/.cache"));
  EXPECT_EQ(tarvion::base_dirs::config_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(tarvion::base_dirs::home_dir(), fs::path("/home/u"));
}
