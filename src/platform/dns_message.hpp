#pragma once
// DNS message codec (RFC 1035 section 4): decoding with name decompression and
// encoding with name compression. Pure: no I/O.

#include "platform/report.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::dns_message {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxNameWireLength = 255;

/// A domain name held in uncompressed wire form: length-prefixed labels that end
/// with the root's zero byte. Letter case is kept; equality is exact.
class Name {
 public:
  /// The root name.
  Name() : wire_(1, '\0') {}

  /// Plain dotted text ("app.eth." or "app.eth"; "." is the root). No escapes;
  /// nullopt for an empty label, a label over 63 bytes or a name over 255 bytes.
  static std::optional<Name> from_text(std::string_view text);

  /// Uncompressed wire form, ending with the zero byte.
  const std::string& wire() const { return wire_; }

  /// Presentation form: the labels joined by ".", ending with the root's ".".
  /// A "." or "\" inside a label is written with a backslash before it, and
  /// bytes outside printable ASCII as "\DDD".
  std::string to_text() const;

  friend bool operator==(const Name&, const Name&) = default;

 private:
  friend class Reader;
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  std::uint8_t z = 0;      // the 3 bits between RA and RCODE (Z, AD, CD)
  std::uint8_t rcode = 0;  // 4 bits
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  friend bool operator==(const Question&, const Question&) = default;
};

/// A resource record; rdata is written as it stands (no names are compressed inside it).
struct Record {
  Name name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::string rdata;
  friend bool operator==(const Record&, const Record&) = default;
};

/// A message as this codec keeps it: the header, the questions, the answers and the
/// authority records. Encoding writes ARCOUNT as 0.
struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
};

/// Decodes one message. Every section the header counts is checked: names
/// (labels of up to 63 bytes, at most 255 bytes when expanded, compression
/// pointers that point strictly before the run of labels they end, so every
/// chain of pointers ends), fixed fields and RDLENGTH within the input. The
/// answer and authority records are kept with their rdata as received; the additional
/// records are checked and skipped. Bytes after the last counted record are ignored.
Result<Message> decode(std::span<const std::uint8_t> bytes);

/// Encodes a message into `out` (replacing its content), compressing every owner
/// and question name against the names written before it. Fails when a count or
/// an RDLENGTH exceeds 65535 or the message exceeds 65535 bytes.
Status encode(const Message& message, std::vector<std::uint8_t>& out);

}  // namespace tarvion::dns_message
