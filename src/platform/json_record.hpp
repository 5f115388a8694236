#pragma once
// Reading small JSON records whose named members are checked: the value must be an
// object, a named member may appear only once, other members are ignored. Errors use
// the reader's standard texts ("invalid type: string \"x\", expected struct Name",
// "missing field `Key`", "duplicate field `Key`").

#include "platform/report.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvion::json_record {

/// The deepest nesting of arrays and objects any JSON text from outside may have.
inline constexpr std::size_t kMaxNestingDepth = 128;

/// Whether `text` nests arrays and objects deeper than `limit` (brackets inside strings
/// do not count). Run before a text from outside is parsed: copying or writing out a
/// parsed value recurses once per level. Reads the text once; never fails.
bool nests_too_deep(std::string_view text, std::size_t limit = kMaxNestingDepth);

/// Fails with "JSON nested deeper than 128 levels" when `text` nests deeper than
/// kMaxNestingDepth: the check every reader of outside JSON runs before parsing.
Status check_depth(std::string_view text);

/// How a value is named in "invalid type" messages: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

/// Parses `text` as one JSON object described as `expected` (e.g. "struct BlockPutResponse"),
/// refusing a second occurrence of any of `fields` among its top-level members and a
/// text check_depth refuses.
Result<nlohmann::json> parse_object(std::string_view text, std::string_view expected,
                                    std::initializer_list<std::string_view> fields);

/// The text of a required string member.
Result<std::string> required_string(const nlohmann::json& object, std::string_view field);

}  // namespace tarvion::json_record
