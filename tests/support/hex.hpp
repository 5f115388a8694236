#pragma once
// Hex literals for test tables: white space between digits is ignored, so fields of an
// encoding can be written apart ("0x01 55 00 0c ...").

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::test {

inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') digits += c;
  }
  if (digits.size() % 2) throw std::invalid_argument("odd hex literal");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace tarvion::test
