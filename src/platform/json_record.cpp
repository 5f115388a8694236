#include "platform/json_record.hpp"

#include <algorithm>
#include <set>

namespace tarvion::json_record {

bool nests_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

Status check_depth(std::string_view text) {
  if (nests_too_deep(text)) return fail(fmt::format("JSON nested deeper than {} levels", kMaxNestingDepth));
  return {};
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "binary data";
  }
}

Result<nlohmann::json> parse_object(std::string_view text, std::string_view expected,
                                    std::initializer_list<std::string_view> fields) {
  TRY_VOID(check_depth(text));
  std::set<std::string> seen;
  std::string duplicate;
  // Keys of the top-level object arrive at depth 1; the parser itself keeps only the
  // last of two equal keys, so duplicates are caught here.
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool named = std::find(fields.begin(), fields.end(), key) != fields.end();
      if (named && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view field) {
  const auto it = object.find(field);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", field));
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(*it)));
  return it->get<std::string>();
}

}  // namespace tarvion::json_record
