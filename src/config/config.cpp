/*
 * Converts the settings to and from JSON and works out where the config file and the data
 * directory lie. Reading runs through read_config, whose SAX consumer fills an AppConfig while the
 * parser advances and stops at the first bad value; parse_config and parse_config_body differ only
 * in how they report the failure. The position of a field in kFields ties the reader together: the
 * array form, the duplicate check and the accessors for lists and booleans all rely on it.
 * load_or_create and save_config join the JSON side to the file system.
 */
#include "config/config.hpp"

#include "config/constants.hpp"
#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace tarvion::config {

namespace stdfs = std::filesystem;

std::vector<std::string> default_consensus_rpcs() { return {std::string(kDefaultConsensusRpc)}; }
std::vector<std::string> default_execution_rpcs() { return {std::string(kDefaultExecutionRpc)}; }
std::vector<std::string> default_checkpoint_providers() {
  return {kDefaultCheckpointProviders.begin(), kDefaultCheckpointProviders.end()};
}

nlohmann::ordered_json AppConfig::serialize() const {
  // The ordered type keeps insertion order, so the keys come out in the sequence written here and
  // not sorted by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["consensus_rpcs"] = consensus_rpcs;
  j["execution_rpcs"] = execution_rpcs;
  j["following_check_interval_mins"] = following_check_interval_mins;
  j["show_tray_gas_price"] = show_tray_gas_price;
  j["start_on_login"] = start_on_login;
  j["dns_setup_attempted"] = dns_setup_attempted;
  j["dns_setup_installed"] = dns_setup_installed;
  j["helios_enabled"] = helios_enabled;
  // This key and the next are optional: the list is left out while it equals the built-in one, and
  // the source while it is empty.
  if (checkpoint_providers != default_checkpoint_providers()) j["checkpoint_providers"] = checkpoint_providers;
  if (!trusted_checkpoint_source.empty()) j["trusted_checkpoint_source"] = trusted_checkpoint_source;
  return j;
}

namespace {

// The library throws when a string is not valid UTF-8, which becomes an ordinary error here. An
// indent of -1 gives a single line, 2 gives the indented form.
Result<std::string> dump(const AppConfig& config, int indent) {
  try {
    return config.serialize().dump(indent);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_record::parser_message(e));
  }
}

// ---- Reading --------------------------------------------------------------------------

enum class Kind { string_list, u64, boolean, text };

// Describes one setting: its JSON key and the shape its value must have.
struct FieldSpec {
  std::string_view name;
  Kind kind;
};

// Positions matter: list_field and bool_field use them as numbers, and the array form assigns its
// elements by them. Inserting or reordering entries means changing those functions too.
constexpr std::array<FieldSpec, 10> kFields{{
    {"consensus_rpcs", Kind::string_list},
    {"execution_rpcs", Kind::string_list},
    {"following_check_interval_mins", Kind::u64},
    {"show_tray_gas_price", Kind::boolean},
    {"start_on_login", Kind::boolean},
    {"dns_setup_attempted", Kind::boolean},
    {"dns_setup_installed", Kind::boolean},
    {"helios_enabled", Kind::boolean},
    {"checkpoint_providers", Kind::string_list},
    {"trusted_checkpoint_source", Kind::text},
}};
/// The array form holds the first eight fields only.
constexpr std::size_t kArrayFields = 8;

// Names must match exactly, including case. No match means an unknown key, which the reader skips
// instead of rejecting.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].name == key) return i;
  return std::nullopt;
}

// Valid only for the string_list positions 0, 1 and 8; other positions would land on
// execution_rpcs, so callers must go by the field's kind first.
std::vector<std::string>& list_field(AppConfig& c, std::size_t i) {
  if (i == 8) return c.checkpoint_providers;
  return i == 0 ? c.consensus_rpcs : c.execution_rpcs;
}

// Valid only for the boolean positions 3 to 7, where 7 is reached through the default branch.
bool& bool_field(AppConfig& c, std::size_t i) {
  switch (i) {
    case 3: return c.show_tray_gas_price;
    case 4: return c.start_on_login;
    case 5: return c.dns_setup_attempted;
    case 6: return c.dns_setup_installed;
    default: return c.helios_enabled;
  }
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// One JSON value as the SAX interface delivers it (arrays and objects without content).
using Token = json_record::Node;
using TokenKind = json_record::Node::Kind;

Token token(TokenKind kind) {
  Token t;
  t.kind = kind;
  return t;
}

bool is_number(const Token& t) {
  return t.kind == TokenKind::unsigned_integer || t.kind == TokenKind::signed_integer || t.kind == TokenKind::floating;
}

// Separates text that could not be read as JSON, including text nested too deeply (syntax true),
// from readable JSON whose values do not fit the settings (syntax false).
struct ReadFailure {
  bool syntax = false;
  std::string message;  // with the position
  std::string path;     // "." for the document itself
};

// SAX consumer that fills an AppConfig while the parser runs and stops at the first
// value of the wrong shape.
class ConfigReader {
 public:
  // The cursor is taken by address because the parser keeps moving it; both it and the text must
  // outlive the reader.
  ConfigReader(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  AppConfig& config() { return config_; }
  const std::optional<ReadFailure>& failure() const { return failure_; }

  // nlohmann SAX interface.
  bool null() { return value(token(TokenKind::null)); }
  bool boolean(bool v) {
    Token t = token(TokenKind::boolean);
    t.boolean = v;
    return value(std::move(t));
  }
  bool number_integer(std::int64_t v) {
    Token t = token(TokenKind::signed_integer);
    t.signed_value = v;
    return value(std::move(t));
  }
  bool number_unsigned(std::uint64_t v) {
    Token t = token(TokenKind::unsigned_integer);
    t.unsigned_value = v;
    return value(std::move(t));
  }
  bool number_float(double v, const std::string& s) {
    Token t = token(TokenKind::floating);
    t.float_value = v;
    t.text = s;
    return value(std::move(t));
  }
  // Takes the parser's string by move, so long endpoint lists are not copied a second time.
  bool string(std::string& s) {
    Token t = token(TokenKind::string);
    t.text = std::move(s);
    return value(std::move(t));
  }
  // JSON text cannot contain binary values; the method exists because the SAX interface requires
  // it.
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return value(token(TokenKind::object)); }
  bool start_array(std::size_t) { return value(token(TokenKind::array)); }
  bool end_object() { return close(); }
  bool end_array() {
    // A list field ends here. Nested arrays are refused inside a list, so this bracket can only be
    // the list's own.
    if (skip_depth_ == 0 && in_list_) {
      in_list_ = false;
      return true;
    }
    return close();
  }
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    // The key is now the last token read, so a duplicate error must not apply the step back meant
    // for numbers.
    after_number_ = false;
    auto index = field_index(k);
    if (!index) {
      // The value belonging to this key arrives with the next call of value and is discarded there
      // with everything inside it.
      skip_next_ = true;
      return true;
    }
    // Only known fields are checked for repetition; an unknown key may appear twice without an
    // error.
    if (seen_[*index]) return data_error(json_record::duplicate_field(k).value().message(), std::string(k));
    seen_[*index] = true;
    field_ = *index;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    failure_ = ReadFailure{true, json_record::parser_message(e), "."};
    return false;
  }

 private:
  enum class Form { none, object, array };

  // At depth 0 this is the end of the document itself. Missing keys, or an array with fewer than
  // eight elements, are no error: those fields keep their defaults.
  bool close() {
    if (skip_depth_ > 0) --skip_depth_;
    return true;
  }

  // Central step for every value and opening bracket. The skip checks come first so that nothing
  // inside an ignored value can be taken for a setting. For an unknown key holding {"a":[1]}, the
  // depth goes to 1 at the brace and 2 at the bracket, and the two closings bring it back to 0.
  bool value(Token t) {
    after_number_ = is_number(t);
    if (skip_depth_ > 0) {
      if (t.opens()) ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      if (t.opens()) skip_depth_ = 1;
      return true;
    }
    // The first value decides the form of the whole document: an object is read by key, an array
    // by position, and anything else is refused.
    if (form_ == Form::none) {
      if (t.kind == TokenKind::object)
        form_ = Form::object;
      else if (t.kind == TokenKind::array)
        form_ = Form::array;
      else
        return type_error(t, "struct AppConfig", ".");
      return true;
    }
    if (in_list_) {
      if (t.kind != TokenKind::string) return type_error(t, "a string", item_path());
      list_field(config_, field_).push_back(std::move(t.text));
      ++list_index_;
      return true;
    }
    if (form_ == Form::array) {
      // Eight elements fill positions 0 to 7; a ninth is reported as "invalid length 9".
      if (elements_ == kArrayFields)
        return data_error(fmt::format("invalid length {}, expected at most {} elements for struct AppConfig",
                                      elements_ + 1, kArrayFields),
                          ".");
      field_ = elements_++;
    }
    return field_value(std::move(t));
  }

  // Stores the value in the field chosen by key or by position. An opening array only switches to
  // list mode; the items follow through later calls of value.
  bool field_value(Token t) {
    switch (kFields[field_].kind) {
      case Kind::string_list:
        if (t.kind != TokenKind::array) return type_error(t, "a sequence", field_path());
        in_list_ = true;
        list_index_ = 0;
        // Without this, the items of the document would be appended to the defaults. It also makes
        // [] produce an empty list.
        list_field(config_, field_).clear();
        return true;
      case Kind::u64:
        if (t.kind == TokenKind::unsigned_integer) {
          config_.following_check_interval_mins = t.unsigned_value;
          return true;
        }
        // The parser delivers an integer as signed only when it has a minus sign, so -5 is an
        // invalid value, while 5.0 arrives as a float and fails as a wrong type below.
        if (t.kind == TokenKind::signed_integer) {
          if (t.signed_value >= 0) {  // "-0"
            config_.following_check_interval_mins = 0;
            return true;
          }
          return data_error(fmt::format("invalid value: {}, expected u64", json_record::describe(t)), field_path());
        }
        return type_error(t, "u64", field_path());
      case Kind::boolean:
        if (t.kind != TokenKind::boolean) return type_error(t, "a boolean", field_path());
        bool_field(config_, field_) = t.boolean;
        return true;
      case Kind::text:
        if (t.kind != TokenKind::string) return type_error(t, "a string", field_path());
        config_.trusted_checkpoint_source = std::move(t.text);
        return true;
    }
    return true;
  }

  // The same field is "helios_enabled" in the object form and "[7]" in the array form.
  std::string field_path() const {
    return form_ == Form::object ? std::string(kFields[field_].name) : fmt::format("[{}]", field_);
  }
  // The index counts the items accepted so far, so it points at the one being refused: a bad third
  // item gives "consensus_rpcs[2]".
  std::string item_path() const { return fmt::format("{}[{}]", field_path(), list_index_); }

  bool type_error(const Token& t, std::string_view expected, std::string path) {
    return data_error(json_record::invalid_type(json_record::describe(t), expected), std::move(path));
  }

  // Records the failure and returns false, which makes the parser stop; callers pass that result
  // straight on.
  bool data_error(std::string message, std::string path) {
    // The cursor stands just past the token that was read last, or, after a number, past
    // the character that ended it.
    std::size_t offset = static_cast<std::size_t>(*cursor_ - text_.data());
    // For the text 1, the parser has to read the comma to know that the number is over, so the
    // offset is 2 and goes back to 1. When the text ends with the digit there is nothing to step
    // over.
    if (after_number_ && offset > 0 && !is_number_char(text_[offset - 1])) --offset;
    failure_ =
        ReadFailure{false, fmt::format("{} at {}", message, json_record::line_column(text_, offset)), std::move(path)};
    return false;
  }

  std::string_view text_;
  const char** cursor_;
  AppConfig config_;
  std::optional<ReadFailure> failure_;
  Form form_ = Form::none;
  // Used by the object form only; in the array form each position occurs once by construction.
  std::array<bool, kFields.size()> seen_{};
  // Position in kFields of the field being read; it stays fixed while the items of a list arrive.
  std::size_t field_ = 0;
  std::size_t elements_ = 0;
  bool in_list_ = false;
  std::size_t list_index_ = 0;
  bool skip_next_ = false;
  // Number of brackets still open inside an ignored value; 0 means nothing is being skipped.
  std::size_t skip_depth_ = 0;
  bool after_number_ = false;
};

tl::expected<AppConfig, ReadFailure> read_config(std::string_view text) {
  // Runs before the parser, so excessive nesting is refused before any value is read.
  if (auto depth = json_record::check_depth(text); !depth) {
    return tl::unexpected(ReadFailure{true, depth.error().message(), "."});
  }
  const char* cursor = text.data();
  ConfigReader reader(text, &cursor);
  bool ok = false;
  try {
    ok = json_record::sax_read(text, reader, &cursor);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(ReadFailure{true, json_record::parser_message(e), "."});
  }
  // The reader's own failure is preferred because it says what was wrong; the general message
  // covers a parse that stopped without recording one.
  if (!ok || reader.failure()) {
    if (reader.failure()) return tl::unexpected(*reader.failure());
    return tl::unexpected(ReadFailure{true, "invalid JSON", "."});
  }
  return std::move(reader.config());
}

// Home directory of SUDO_USER from the password database, when it names another user.
std::optional<stdfs::path> sudo_user_home() {
  // sudo sets this variable to the user who invoked it, so the data can stay in that user's home
  // although the process runs as another user. Every failure below gives nullopt, and the caller
  // falls back to the ordinary home directory.
  const char* value = std::getenv("SUDO_USER");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string user(value);
  if (user == "root" || !text::is_utf8(user)) return std::nullopt;
  process::Command getent;
  getent.program = "getent";
  getent.args = {"passwd", user};
  auto out = process::run(getent);
  if (!out || !out->status.success()) return std::nullopt;
  std::string entry = text::to_utf8_lossy(out->stdout_text);
  std::string_view rest = text::trim(entry);
  std::vector<std::string_view> fields;
  // Splits an entry such as "ann:x:1000:1000::/home/ann:/bin/sh" at the colons, keeping empty
  // fields so that the positions stay right; the home directory is field 5, counted from 0.
  while (true) {
    auto colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() < 6) return std::nullopt;
  return stdfs::path(std::string(fields[5]));
}

}  // namespace

Result<std::string> to_pretty_json(const AppConfig& config) { return dump(config, 2); }
Result<std::string> to_compact_json(const AppConfig& config) { return dump(config, -1); }

// Keeps only the message, which for a wrong value holds the position but not the field's path.
Result<AppConfig> parse_config(std::string_view json_text) {
  auto read = read_config(json_text);
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

// Puts the field's path before the message of a wrong value and attaches the failure's kind and
// path as a detail, so a caller can tell the two kinds apart without parsing text.
Result<AppConfig> parse_config_body(std::string_view json_text) {
  auto read = read_config(json_text);
  if (!read) {
    ReadFailure& f = read.error();
    auto detail = std::make_shared<BodyErrorDetail>(f.syntax, f.path);
    std::string message = f.syntax ? f.message : fmt::format("{}: {}", f.path, f.message);
    return fail(Report(std::move(message), std::move(detail)));
  }
  return std::move(*read);
}

Result<stdfs::path> config_dir() {
  auto home = base_dirs::home_dir();
  if (!home) return fail("Failed to resolve base directories");
  return *home / ".config" / "tarvion";
}

// Creates the directory but not the file; config_dir alone touches nothing on disk.
Result<stdfs::path> config_path() {
  TRY(stdfs::path dir, config_dir());
  auto created = fs::create_dir_all(dir);
  if (!created) return fail(std::move(created).error().context("Failed to create config directory"));
  return dir / "config.json";
}

Result<AppConfig> load_or_create(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    AppConfig defaults;
    // The defaults are returned only once they have been saved; a failed save is reported instead.
    TRY_VOID(save_config(path, defaults));
    return defaults;
  }
  auto text = fs::read_file(path);
  if (!text) return fail(std::move(text).error().context("Failed to read config file"));
  if (!text::is_utf8(*text))
    return fail(Report("stream did not contain valid UTF-8").context("Failed to read config file"));
  auto config = parse_config(*text);
  // A file that does not parse is an error and stays as it is; defaults do not replace it.
  if (!config) return fail(std::move(config).error().context("Failed to parse config file"));
  return config;
}

Status save_config(const stdfs::path& path, const AppConfig& config) {
  // A bare file name has no parent directory, so there is nothing to create.
  if (path.has_parent_path()) {
    auto created = fs::create_dir_all(path.parent_path());
    if (!created) return fail(std::move(created).error().context("Failed to create config directory"));
  }
  // Serializing comes before any write, so settings that cannot be expressed as JSON leave the
  // existing file untouched.
  auto text = to_pretty_json(config);
  if (!text) return fail(std::move(text).error().context("Failed to serialize config"));
  // Mode 0600 lets only the owner read and write the file.
  auto written = fs::write_file_atomic(path, *text, 0600);
  if (!written) return fail(std::move(written).error().context("Failed to write config file"));
  return {};
}

// The environment variable wins and is used exactly as given, without "tarvion" appended; set but
// empty, it counts as unset. Next comes the home of the user behind sudo, then the process's own.
Result<stdfs::path> resolve_data_dir() {
  if (const char* dir = std::getenv(kDataDirVariable); dir != nullptr && *dir != '\0') return stdfs::path(dir);
  std::optional<stdfs::path> home = sudo_user_home();
  if (!home) home = base_dirs::home_dir();
  if (!home) return fail("Failed to resolve base directories");
  return *home / ".local" / "share" / "tarvion";
}

Result<stdfs::path> data_dir() {
  TRY(stdfs::path dir, resolve_data_dir());
  auto created = fs::create_dir_all(dir);
  if (!created) return fail(std::move(created).error().context("Failed to create data directory"));
  return dir;
}

}  // namespace tarvion::config
