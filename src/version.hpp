#pragma once
// Program-wide constants.

#include <string_view>

namespace tarvion {

inline constexpr std::string_view kVersion = TARVION_VERSION;  // "0.6.1"

}  // namespace tarvion
