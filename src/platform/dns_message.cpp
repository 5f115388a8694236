/*
 * Converts DNS messages between wire bytes and Message values. decode takes the sections in order
 * through a Reader, whose position moves only after a bounds check, and the first failure ends the
 * decode. encode appends through a Writer, which remembers where name suffixes were put and points
 * back to them. A Name holds the uncompressed form, so compression is undone on reading and made
 * anew on writing. Record data passes through as raw bytes in both directions.
 */
#include "platform/dns_message.hpp"

#include <cstring>

namespace tarvion::dns_message {

// Builds the wire form label by label: app.eth becomes 3 app 3 eth 0, which is 9 bytes.
std::optional<Name> Name::from_text(std::string_view text) {
  if (text == ".") return Name();
  // Only one trailing dot is dropped, so app.eth.. still ends in an empty label and is refused.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string wire;
  while (true) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    wire += static_cast<char>(label.size());
    wire += label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  wire += '\0';
  // The limit counts the length bytes and the closing zero, not just the letters.
  if (wire.size() > kMaxNameWireLength) return std::nullopt;
  return Name(std::move(wire));
}

std::string Name::to_text() const {
  if (wire_.size() == 1) return ".";
  std::string out;
  out.reserve(wire_.size() + 4);
  std::size_t p = 0;
  while (p < wire_.size()) {
    const auto len = static_cast<std::uint8_t>(wire_[p]);
    if (len == 0) break;
    for (std::size_t i = p + 1; i <= p + len; ++i) {
      const auto c = static_cast<unsigned char>(wire_[i]);
      if (c == '.' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        // Three decimal digits: a space becomes \032. from_text reads no escapes, so such text
        // does not convert back to the same name.
        out += fmt::format("\\{:03}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
    p += 1 + len;
  }
  return out;
}

// Bounds-checked reading of one received message.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Cannot wrap: pos_ never passes the end, as each read checks the size before moving it.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (remaining() < 2) return fail("truncated message");
    auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  Result<std::uint32_t> u32() {
    TRY(std::uint32_t hi, u16());
    TRY(std::uint32_t lo, u16());
    return (hi << 16) | lo;
  }

  Status skip(std::size_t n) {
    if (remaining() < n) return fail("truncated message");
    pos_ += n;
    return {};
  }

  Result<std::string> bytes(std::size_t n) {
    if (remaining() < n) return fail("truncated message");
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return out;
  }

  // Reads a possibly compressed name. Each pointer must point before the start
  // of the run of labels it ends, so the offsets visited fall strictly and the
  // walk ends after at most one jump per byte of input.
  Result<Name> name() {
    std::string wire;
    std::size_t p = pos_;
    std::size_t run_start = pos_;
    // Where reading goes on after the name: past the first pointer, or past the zero byte when
    // there was none. With app.eth at offset 12 and the pointer C0 0C at offset 25, the target is
    // 12, the labels come from there and resume is 27.
    std::optional<std::size_t> resume;
    while (true) {
      if (p >= bytes_.size()) return fail("truncated name");
      const std::uint8_t b = bytes_[p];
      if ((b & 0xC0) == 0xC0) {
        if (p + 1 >= bytes_.size()) return fail("truncated name");
        const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | bytes_[p + 1];
        if (target >= run_start) return fail("name compression pointer does not point backwards");
        if (!resume) resume = p + 2;
        p = run_start = target;
        continue;
      }
      // Top bits 01 and 10 are refused, which leaves b at 63 or less from here on.
      if ((b & 0xC0) != 0) return fail("unsupported label type");
      // Counts the zero byte still to come, and limits the expanded name, which can be longer than
      // its own bytes in the message.
      if (wire.size() + 1 + b + (b == 0 ? 0 : 1) > kMaxNameWireLength) return fail("name too long");
      if (b == 0) {
        wire += '\0';
        if (!resume) resume = p + 1;
        break;
      }
      if (bytes_.size() - p - 1 < b) return fail("truncated label");
      wire.append(reinterpret_cast<const char*>(bytes_.data() + p), 1 + std::size_t{b});
      p += 1 + std::size_t{b};
    }
    pos_ = *resume;
    return Name(std::move(wire));
  }

  Result<Record> record() {
    Record r;
    TRY(r.name, name());
    TRY(r.rtype, u16());
    TRY(r.rclass, u16());
    TRY(r.ttl, u32());
    TRY(std::uint16_t rdlength, u16());
    // Copied raw: a compressed name inside keeps its offset into this message.
    TRY(r.rdata, bytes(rdlength));
    return r;
  }

  Status skip_record() {
    TRY(Name ignored, name());
    (void)ignored;
    // Type, class and TTL take 2 + 2 + 4 bytes.
    TRY_VOID(skip(8));
    TRY(std::uint16_t rdlength, u16());
    return skip(rdlength);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return fail("truncated header");
  Reader in(bytes);
  Message m;
  TRY(m.header.id, in.u16());
  TRY(std::uint16_t flags, in.u16());
  // For example, 0x8183 sets qr, rd and ra and gives rcode 3, with opcode and z at 0.
  m.header.qr = (flags & 0x8000) != 0;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  m.header.aa = (flags & 0x0400) != 0;
  m.header.tc = (flags & 0x0200) != 0;
  m.header.rd = (flags & 0x0100) != 0;
  m.header.ra = (flags & 0x0080) != 0;
  m.header.z = static_cast<std::uint8_t>((flags >> 4) & 0x07);
  m.header.rcode = static_cast<std::uint8_t>(flags & 0x0F);
  TRY(std::uint16_t qdcount, in.u16());
  TRY(std::uint16_t ancount, in.u16());
  TRY(std::uint16_t nscount, in.u16());
  TRY(std::uint16_t arcount, in.u16());

  // A question takes at least 5 bytes and a record 11, so the reservations stay
  // within what the input can hold.
  m.questions.reserve(std::min<std::size_t>(qdcount, in.remaining() / 5));
  // The count is taken at its word: when the input ends before that many questions, a read fails
  // and so does the decode.
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    Question q;
    TRY(q.name, in.name());
    TRY(q.qtype, in.u16());
    TRY(q.qclass, in.u16());
    m.questions.push_back(std::move(q));
  }
  m.answers.reserve(std::min<std::size_t>(ancount, in.remaining() / 11));
  for (std::uint16_t i = 0; i < ancount; ++i) {
    TRY(Record r, in.record());
    m.answers.push_back(std::move(r));
  }
  m.authority.reserve(std::min<std::size_t>(nscount, in.remaining() / 11));
  for (std::uint16_t i = 0; i < nscount; ++i) {
    TRY(Record r, in.record());
    m.authority.push_back(std::move(r));
  }
  for (std::uint16_t i = 0; i < arcount; ++i) TRY_VOID(in.skip_record());
  return m;
}

namespace {

class Writer {
 public:
  // Starting empty makes out_.size() the offset in the message, which name() records for its
  // pointers.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }

  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Writes the name, replacing its longest suffix already written by a pointer.
  // Suffixes are compared byte for byte, so letter case is kept.
  void name(const Name& n) {
    const std::string_view wire = n.wire();
    std::size_t p = 0;
    while (wire[p] != 0) {
      const std::string_view suffix = wire.substr(p);
      for (const auto& s : written_) {
        if (s.suffix.size() == suffix.size() && s.suffix == suffix) {
          u16(static_cast<std::uint16_t>(0xC000 | s.offset));
          return;
        }
      }
      // A pointer has 14 bits for the offset, so suffixes beyond 0x3FFF are written but not
      // recorded.
      if (out_.size() <= 0x3FFF) written_.push_back({suffix, static_cast<std::uint16_t>(out_.size())});
      const std::size_t len = static_cast<std::uint8_t>(wire[p]);
      raw(wire.substr(p, 1 + len));
      p += 1 + len;
    }
    out_.push_back(0);
  }

  std::size_t size() const { return out_.size(); }

 private:
  struct Written {
    std::string_view suffix;  // views into names that outlive the writer
    std::uint16_t offset;
  };
  std::vector<std::uint8_t>& out_;
  std::vector<Written> written_;
};

}  // namespace

Status encode(const Message& m, std::vector<std::uint8_t>& out) {
  // Checked before the writer clears out, so this failure leaves it untouched; the later ones
  // leave what was written so far in it.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF)
    return fail("too many entries in a section");
  Writer w(out);
  const Header& h = m.header;
  w.u16(h.id);
  // The masks keep opcode, z and rcode from spilling into the neighbouring bits.
  w.u16(static_cast<std::uint16_t>((h.qr ? 0x8000 : 0) | ((h.opcode & 0x0F) << 11) | (h.aa ? 0x0400 : 0) |
                                   (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) |
                                   ((h.z & 0x07) << 4) | (h.rcode & 0x0F)));
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authority.size()));
  w.u16(0);
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authority}) {
    for (const auto& r : *section) {
      // Has to come before the size is narrowed to 16 bits below.
      if (r.rdata.size() > 0xFFFF) return fail("record data too long");
      w.name(r.name);
      w.u16(r.rtype);
      w.u16(r.rclass);
      w.u32(r.ttl);
      w.u16(static_cast<std::uint16_t>(r.rdata.size()));
      w.raw(r.rdata);
    }
  }
  if (w.size() > 0xFFFF) return fail("message too long");
  return {};
}

}  // namespace tarvion::dns_message
