/*
 * Tests the DNS responder from the inside out: first the reply built for a decoded request, then
 * the decoder on good, malformed and mutated bytes, and last a real socket questioned by raw
 * clients, dig, kdig and a caching resolver. A request goes from bytes through parse_request and
 * build_response to encode_udp_reply, and several tests run that chain themselves to get the bytes
 * a faster or live path must match. Requests are put together by hand here, so a mistake in the
 * codec cannot hide by appearing on both sides. The live tests use ports picked by the kernel and
 * run the responder's io_context on a second thread.
 */
#include "dns/dns_server.hpp"
#include "platform/dns_message.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace tarvion;
using dns_message::Message;
using dns_message::Name;
using Bytes = std::vector<std::uint8_t>;

// ---- request builders, written independently of the codec under test ----

void put16(Bytes& b, std::uint16_t v) {
  // High byte first, the network byte order of DNS fields.
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Writes each dot-separated part as a length byte and its characters, then the zero byte of the
// root. "app.eth." becomes 3 'app' 3 'eth' 0, and "." gives the zero byte alone. Escapes are not
// understood and label lengths are not checked, so callers keep labels within 63 bytes.
void put_name(Bytes& b, std::string_view text) {
  while (!text.empty() && text != ".") {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    // Without a further dot the rest of the text was the last label, so all of it is removed and
    // the loop ends.
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  b.push_back(0);
}

struct Q {
  std::string name;
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
};

// Six 16-bit words make the 12-byte header. The counts are written as given and need not match
// what follows, which the malformed cases rely on.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0,
             std::uint16_t ar = 0) {
  Bytes b;
  for (auto v : {id, flags, qd, an, ns, ar}) put16(b, v);
  return b;
}

// The default flags word 0x0100 sets RD alone, as a stub resolver does. All questions are written
// without compression.
Bytes query(std::uint16_t id, const std::vector<Q>& qs, std::uint16_t flags = 0x0100) {
  Bytes b = header(id, flags, static_cast<std::uint16_t>(qs.size()));
  for (const auto& q : qs) {
    put_name(b, q.name);
    put16(b, q.qtype);
    put16(b, q.qclass);
  }
  return b;
}

// Spaces are skipped wherever they stand, so the test strings can be grouped by field. A nibble of
// -1 means that no high digit is waiting; a lone last digit would be dropped. Every other
// character must be a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

Message request_of(const std::vector<Q>& qs) {
  auto m = dns_message::decode(query(0x1234, qs));
  EXPECT_TRUE(m) << m.error().alternate();
  return *m;
}

// ---- build_response ----

// SOA rdata: MNAME, RNAME, serial, refresh, retry, expire, minimum.
const Bytes kSoaRdata = [] {
  Bytes b;
  put_name(b, "tarvion.localhost.");
  put_name(b, "hostmaster.tarvion.localhost.");
  // Each 32-bit field goes out as two 16-bit halves, high half first: 86400 is 0x00015180, written
  // as 0001 5180.
  for (std::uint32_t v : {1u, 3600u, 600u, 86400u, 60u}) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
  }
  return b;
}();

TEST(BuildResponse, AnswersAQuestionsUnderEthAndWeiAndNoDataForOtherTypes) {
  struct Case {
    std::string what;
    std::vector<Q> questions;
    std::uint8_t rcode;
    std::vector<std::string> answer_names;
    // Defaults to empty, so the rows that answer or refuse a name also check that no SOA is sent.
    std::vector<std::string> soa_zones = {};  // the authority section
  };
  // A question is served when its class is IN and its name has at least one label before eth or
  // wei. One answer is enough for rcode 0 without an SOA. With no answer, a served name asked for
  // another type gives rcode 0 and one SOA for each zone, in the order first seen, so a.eth,
  // b.wei, c.eth give "eth." and "wei.". Only when no question is served does the rcode become 3.
  const std::vector<Case> cases = {
      {"A for a .eth name", {{"app.eth."}}, 0, {"app.eth."}},
      {"case kept, matched lower-cased", {{"Sub.App.WEI."}}, 0, {"Sub.App.WEI."}},
      // A served name has data of type A only: NODATA, never NXDOMAIN, for the others.
      {"AAAA", {{"app.eth.", 28}}, 0, {}, {"eth."}},
      {"HTTPS", {{"app.eth.", 65}}, 0, {}, {"eth."}},
      {"MX", {{"app.eth.", 15}}, 0, {}, {"eth."}},
      {"TXT", {{"app.wei.", 16}}, 0, {}, {"wei."}},
      {"ANY", {{"app.eth.", 255}}, 0, {}, {"eth."}},
      {"SOA of a name in the zone", {{"Deep.App.ETH.", 6}}, 0, {}, {"eth."}},
      {"two zones without data", {{"a.eth.", 28}, {"b.wei.", 65}, {"c.eth.", 28}}, 0, {}, {"eth.", "wei."}},
      {"A beside AAAA: the answer, no SOA", {{"a.eth.", 28}, {"a.eth."}}, 0, {"a.eth."}},
      {"bare eth", {{"eth."}}, 3, {}},
      {"bare wei, AAAA", {{"wei.", 28}}, 3, {}},
      {"no dot before the label", {{"fooeth."}}, 3, {}},
      {"other domain", {{"example.com."}}, 3, {}},
      {"other domain, AAAA", {{"example.com.", 28}}, 3, {}},
      {"eth not last", {{"app.eth.com."}}, 3, {}},
      {"root", {{"."}}, 3, {}},
      {"class CH", {{"app.eth.", 1, 3}}, 3, {}},
      {"class ANY", {{"app.eth.", 1, 255}}, 3, {}},
      {"class CH, AAAA", {{"app.eth.", 28, 3}}, 3, {}},
      {"IN answered beside CH", {{"a.eth.", 1, 3}, {"b.eth."}}, 0, {"b.eth."}},
      {"one of two answered", {{"a.eth."}, {"b.com."}}, 0, {"a.eth."}},
      {"NODATA beside another domain", {{"b.com."}, {"a.eth.", 28}}, 0, {}, {"eth."}},
      {"two answered in order", {{"b.wei."}, {"a.eth."}}, 0, {"b.wei.", "a.eth."}},
      {"no question", {}, 3, {}},
      {"punycode label under eth", {{"xn--bcher-kva.eth."}}, 0, {"xn--bcher-kva.eth."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message request = request_of(c.questions);
    Message reply = dns::build_response(request);
    EXPECT_EQ(reply.header.rcode, c.rcode);
    // Every question is echoed, including those that got no answer, because clients match a reply
    // to its question.
    EXPECT_EQ(reply.questions, request.questions);
    ASSERT_EQ(reply.answers.size(), c.answer_names.size());
    for (std::size_t i = 0; i < c.answer_names.size(); ++i) {
      const auto& a = reply.answers[i];
      EXPECT_EQ(a.name.to_text(), c.answer_names[i]);
      EXPECT_EQ(a.rtype, 1);
      EXPECT_EQ(a.rclass, 1);
      EXPECT_EQ(a.ttl, 60u);
      // The length is given because the address holds zero bytes, which would end a plain C string
      // after the first byte.
      EXPECT_EQ(a.rdata, std::string("\x7f\x00\x00\x01", 4));
    }
    ASSERT_EQ(reply.authority.size(), c.soa_zones.size());
    for (std::size_t i = 0; i < c.soa_zones.size(); ++i) {
      const auto& soa = reply.authority[i];
      // The owner is the zone in lower case even when the question was "Deep.App.ETH.", unlike an
      // answer, which keeps the spelling of the question.
      EXPECT_EQ(soa.name.to_text(), c.soa_zones[i]);
      EXPECT_EQ(soa.rtype, 6);
      EXPECT_EQ(soa.rclass, 1);
      EXPECT_EQ(soa.ttl, 60u);
      EXPECT_EQ(soa.rdata, std::string(kSoaRdata.begin(), kSoaRdata.end()));
    }
  }
}

// The match is defined on the name's text form; check it against that form for
// names whose labels hold dots, backslashes, upper case and non-ASCII bytes.
TEST(BuildResponse, MatchAgreesWithTheTextForm) {
  const std::string alphabet = "eEtThHwWiI.\\x\xC3\x01";
  std::mt19937 rng(7);
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    // Endings that are, or nearly are, a served zone. With ".eth" and "\\eth" the dot or backslash
    // is a byte inside the label and not a separator, which is where a match on raw labels and one
    // on the printed name could part.
    const char* endings[] = {"", "eth", "EtH", "wei", "WEI", ".eth", "\\eth", "xwei"};
    Bytes b = header(1, 0, 1);
    const int labels = static_cast<int>(rng() % 4);
    // Zero to three labels; with none, the message asks for the root.
    for (int l = 0; l < labels; ++l) {
      std::string label(rng() % 4, 'x');
      for (auto& c : label) c = alphabet[rng() % alphabet.size()];
      if (l == labels - 1) label += endings[rng() % std::size(endings)];
      // A label of length zero would end the name early and turn the bytes after it into a wrong
      // type and class.
      if (label.empty()) label = "e";
      b.push_back(static_cast<std::uint8_t>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
    }
    b.push_back(0);
    put16(b, 1);
    put16(b, 1);
    auto request = dns_message::decode(b);
    ASSERT_TRUE(request);
    std::string text = request->questions[0].name.to_text();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The expected result comes from the printed name alone, however it writes special bytes. The
    // leading dot demands something before the zone, so a bare "eth." is not a match.
    const bool expected = text.ends_with(".eth.") || text.ends_with(".wei.");
    const bool got = !dns::build_response(*request).answers.empty();
    ASSERT_EQ(got, expected) << request->questions[0].name.to_text();
    answered += got;
  }
  // Guards against a run that passes because hardly any name matched; agreement on refusals alone
  // would prove little.
  EXPECT_GT(answered, 1000);
}

TEST(BuildResponse, EchoesIdOpcodeAndRdAndClearsTheRest) {
  // Opcode 2, AA, TC, RD, RA, Z/AD/CD all set, RCODE 5; one answer and one OPT
  // record that the reply must not carry.
  Bytes b = header(0xBEEF, 0x17F5, 1, 1, 0, 1);
  put_name(b, "app.eth.");
  put16(b, 1);
  put16(b, 1);
  put_name(b, "old.eth.");
  for (auto v : {1, 1, 0, 0, 4, 0x0A00, 0x0001}) put16(b, static_cast<std::uint16_t>(v));
  b.push_back(0);  // OPT: root owner
  // Type 41 is OPT. It reuses the class field for the sender's UDP size, here 4096, and the next
  // two words for extended flags; the last word says there is no data.
  for (auto v : {41, 4096, 0, 0, 0}) put16(b, static_cast<std::uint16_t>(v));
  auto request = dns::parse_request(b);
  ASSERT_TRUE(request) << request.error().alternate();

  Message reply = dns::build_response(*request);
  EXPECT_EQ(reply.header.id, 0xBEEF);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_EQ(reply.header.opcode, 2);
  EXPECT_TRUE(reply.header.aa);
  EXPECT_FALSE(reply.header.tc);
  EXPECT_TRUE(reply.header.rd);
  EXPECT_FALSE(reply.header.ra);
  EXPECT_EQ(reply.header.z, 0);
  // The request came with rcode 5, so this zero was worked out for the reply and not copied.
  EXPECT_EQ(reply.header.rcode, 0);
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(reply.answers[0].name.to_text(), "app.eth.");

  Bytes wire;
  ASSERT_TRUE(dns_message::encode(reply, wire));
  ASSERT_GE(wire.size(), 12u);
  // The shift binds tighter than the bitwise or, so the byte is 0x80 + 0x10 + 0x04 + 0x01 = 0x95.
  EXPECT_EQ(wire[2], 0x80 | 2 << 3 | 0x04 | 0x01);  // QR, opcode 2, AA, RD
  EXPECT_EQ(wire[3], 0x00);
  // The four counts: one question, one answer, no authority and no additional record. Neither the
  // old answer nor the OPT record came along.
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 12), from_hex("0001 0001 0000 0000"));

  // The same field with RD clear, so a reply that simply sets the bit would fail.
  Bytes rd_clear = query(7, {{"x.wei."}}, 0x0000);
  EXPECT_FALSE(dns::build_response(*dns::parse_request(rd_clear)).header.rd);
}

// ---- decoding ----

TEST(DnsDecode, AcceptsOnlyQueriesWithKnownOpcodes) {
  for (std::uint16_t qr : {std::uint16_t{0}, std::uint16_t{0x8000}}) {
    for (std::uint16_t opcode = 0; opcode < 16; ++opcode) {
      // QR is the top bit of the flags word and the opcode fills the four bits from bit 11 up, so
      // opcode 2 is 0x1000.
      auto r = dns::parse_request(query(1, {{"app.eth."}}, static_cast<std::uint16_t>(qr | opcode << 11)));
      bool known = qr == 0 && (opcode == 0 || opcode == 2 || opcode == 4 || opcode == 5);
      EXPECT_EQ(r.has_value(), known) << "qr " << qr << " opcode " << opcode;
    }
  }
}

TEST(DnsDecode, FollowsBackwardPointersAndRefusesMalformedNames) {
  // Second question "b" + pointer to the first question's "eth" label (offset 14).
  Bytes ok = header(1, 0, 2);
  // The name starts after the 12-byte header; "a" takes two bytes, which puts the length byte of
  // "eth" at offset 14.
  put_name(ok, "a.eth.");
  put16(ok, 1);
  put16(ok, 1);
  // The two top bits of 0xC0 mark a pointer and the remaining 14 bits hold the offset. The braces
  // around 'b' make it an int, so that all elements of the list have one type.
  for (int v : {0x01, int{'b'}, 0xC0, 14}) ok.push_back(static_cast<std::uint8_t>(v));
  put16(ok, 1);
  put16(ok, 1);
  auto m = dns_message::decode(ok);
  ASSERT_TRUE(m) << m.error().alternate();
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[1].name.to_text(), "b.eth.");
  EXPECT_EQ(m->questions[1].qtype, 1);

  Bytes long_name = header(1, 0, 1);
  for (int i = 0; i < 4; ++i) {
    // 63 is the longest label the format allows, so each label is valid by itself and only the
    // total breaks the 255-byte limit.
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);  // 4 * 64 + 1 = 257 bytes
  put16(long_name, 1);
  put16(long_name, 1);

  struct Case {
    std::string what;
    Bytes bytes;
  };
  // Offsets in the pointer rows count from the start of the message, and the first name begins at
  // 12. So c00c there points to itself and c00e points ahead. In the loop row the pointer at 14
  // does go backwards, but to the start of the name being read, so checking the direction from the
  // pointer alone would not end it.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", from_hex("0001 0100 0001 0000 00")},
      {"question missing", from_hex("0001 0100 0001 0000 0000 0000")},
      {"label runs past the end", from_hex("0001 0100 0001 0000 0000 0000 05 6162")},
      {"no root label", from_hex("0001 0100 0001 0000 0000 0000 03 657468")},
      {"type and class missing", from_hex("0001 0100 0001 0000 0000 0000 03 657468 00 0001")},
      {"pointer to itself", from_hex("0001 0100 0001 0000 0000 0000 c00c 0001 0001")},
      {"pointer forward", from_hex("0001 0100 0001 0000 0000 0000 c00e 0001 0001 00")},
      {"pointer loop through earlier bytes", from_hex("0001 0100 0001 0000 0000 0000 01 61 c00c 0001 0001")},
      {"pointer cut short", from_hex("0001 0100 0001 0000 0000 0000 c0")},
      {"label type 01", from_hex("0001 0100 0001 0000 0000 0000 41 00 0001 0001")},
      {"label type 10", from_hex("0001 0100 0001 0000 0000 0000 81 00 0001 0001")},
      {"name over 255 bytes", long_name},
      {"answer rdata past the end", from_hex("0001 8100 0000 0001 0000 0000 00 0001 0001 00000000 0004 7f00")},
      {"additional record cut", from_hex("0001 0100 0000 0000 0000 0001 00 0029 1000")},
      {"counts beyond the data", from_hex("0001 0100 ffff ffff ffff ffff 00 0001 0001")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(dns_message::decode(c.bytes)) << c.what;
  }
}

// Property: no input crashes or hangs the decoder; whatever decodes gets a reply
// that encodes and that a reference decoder (ldns) reads with the same questions.
TEST(DnsDecode, MutatedMessagesNeverBreakTheResponder) {
  // Two seeds are hand-written because the query builder makes neither a compression pointer nor
  // an OPT record, and the mutations should start from both.
  std::vector<Bytes> seeds = {
      query(1, {{"app.eth."}, {"b.example.com.", 28}}),
      query(7, {{"Sub.App.wei."}}),
      query(8, {{"app.eth.", 28}}),
      query(9, {{"App.ETH.", 65}, {"b.wei.", 16}}),
      from_hex("0001 0100 0002 0000 0000 0000 01 61 03 657468 00 0001 0001 01 62 c00e 0001 0001"),
      from_hex("abcd 0120 0001 0000 0000 0001 03 777777 03 657468 00 0001 0001 00 0029 1000 0000 0000 0000"),
  };
  // A fixed seed makes the round number in a failure message enough to find the same input again.
  std::mt19937 rng(12345);
  Bytes reply;
  std::size_t decoded = 0;
  for (int round = 0; round < 40000; ++round) {
    Bytes b = seeds[static_cast<std::size_t>(round) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        // The new length may be anything from zero to the present size.
        case 2: b.resize(rng() % (b.size() + 1)); break;
        default:
          b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
          break;
      }
      // The other edits take a remainder by the size, so the message must keep at least one byte.
      if (b.empty()) b.push_back(0);
    }
    auto m = dns::parse_request(b);
    // The in-place responder gives the codec's bytes, or drops what the codec refuses.
    if (b.size() <= dns::kUdpMessageLimit) {
      std::array<std::uint8_t, dns::kUdpMessageLimit> fast{};
      const std::size_t n = dns::answer_datagram(b, fast);
      Bytes expected;
      if (m) {
        // When the codec refuses the input, expected stays empty, and the comparison below then
        // demands a length of zero, meaning that no reply is sent.
        ASSERT_TRUE(dns::encode_udp_reply(dns::build_response(*m), expected));
      }
      ASSERT_EQ(Bytes(fast.begin(), fast.begin() + static_cast<long>(n)), expected) << "round " << round;
    }
    if (!m) continue;
    ++decoded;
    Message r = dns::build_response(*m);
    // Here the reply is encoded in full and not through the UDP path, so the counts below can be
    // compared without truncation. The buffer is shared by all rounds, so encode has to replace
    // its old contents.
    ASSERT_TRUE(dns_message::encode(r, reply));
    ldns_pkt* pkt = nullptr;
    // ldns allocates the packet on success, and the loop frees it once the counts are compared.
    ASSERT_EQ(ldns_wire2pkt(&pkt, reply.data(), reply.size()), LDNS_STATUS_OK) << "round " << round;
    EXPECT_EQ(ldns_pkt_qdcount(pkt), m->questions.size());
    EXPECT_EQ(ldns_pkt_ancount(pkt), r.answers.size());
    EXPECT_EQ(ldns_pkt_nscount(pkt), r.authority.size());
    ldns_pkt_free(pkt);
    // Reading the reply back with the project's own decoder compares whole records, where ldns
    // above compares only the counts.
    auto again = dns_message::decode(reply);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->questions, m->questions);
    ASSERT_EQ(again->answers, r.answers);
    ASSERT_EQ(again->authority, r.authority);
  }
  // Makes sure enough mutated messages still decode for the checks after the continue to mean
  // something.
  EXPECT_GT(decoded, 1000u);
}

// ---- the running responder ----

class LiveResponder {
 public:
  LiveResponder() {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    auto socket = dns::bind_dns_socket(io_.get_executor(), 0);
    EXPECT_TRUE(socket) << socket.error().alternate();
    // Must be read before the socket is moved into the coroutine below.
    port_ = socket->local_endpoint().port();
    boost::asio::co_spawn(
        io_,
        [s = std::move(*socket), this]() mutable -> Task<void> {
          // serve_dns returns only with an error, so an empty error_ means that it is still
          // serving.
          error_ = (co_await dns::serve_dns(std::move(s))).message();
        },
        boost::asio::detached);
    // Started after co_spawn, because run() returns at once on a context without work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LiveResponder() {
    // The receive loop does not end by itself, so the context must be stopped first or the join
    // would wait forever.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::string error_;
  std::thread thread_;
};

class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its peer: send and recv need no address, and the kernel
    // discards datagrams from any other sender.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~UdpClient() { ::close(fd_); }
  // An empty datagram is a valid send and returns 0, which equals its size.
  void send(const Bytes& b) { EXPECT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  // Gives one datagram, or nothing when the time runs out or a call fails. Tests that expect
  // silence pass a short timeout, since they wait it out in full.
  std::optional<Bytes> receive(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    // Larger than any UDP payload, so an oversized reply would show its real length and not be cut
    // by the client.
    Bytes b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
};

// Fails the test when the program cannot be started or exits with an error, and returns what it
// printed. With no output to look at it returns an empty string, so the caller's text checks fail
// too.
std::string run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  auto out = process::run(c);
  EXPECT_TRUE(out) << out.error().alternate();
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  return out->stdout_text;
}

TEST(DnsResponder, AnswersDigAndKdig) {
  LiveResponder server;
  const std::string port = std::to_string(server.port());

  // A single try keeps a lost reply from being hidden by a retry.
  EXPECT_EQ(run_tool("dig", {"@127.0.0.1", "-p", port, "+short", "+tries=1", "+time=3", "app.eth", "A"}),
            "127.0.0.1\n");
  std::string full = run_tool("dig", {"@127.0.0.1", "-p", port, "+tries=1", "+time=3", "Sub.App.WEI", "A"});
  EXPECT_NE(full.find("status: NOERROR"), std::string::npos) << full;
  // The closing semicolon matters: it rules out "ra" after "rd", so the responder must not offer
  // recursion.
  EXPECT_NE(full.find("flags: qr aa rd;"), std::string::npos) << full;
  EXPECT_NE(full.find("Sub.App.WEI.\t\t60\tIN\tA\t127.0.0.1"), std::string::npos) << full;
  // dig sends an OPT record by default, and the responder answers without one.
  EXPECT_EQ(full.find("OPT PSEUDOSECTION"), std::string::npos) << full;

  std::string aaaa =
      run_tool("kdig", {"@127.0.0.1", "-p", port, "+notcp", "+retry=0", "+timeout=3", "app.eth", "AAAA"});
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0; AUTHORITY: 1"), std::string::npos) << aaaa;
  // TYPE65 is the numeric spelling of HTTPS, understood also by tools that do not know the name.
  std::string https = run_tool("dig", {"@127.0.0.1", "-p", port, "+tries=1", "+time=3", "App.ETH", "TYPE65"});
  EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("eth.\t\t\t60\tIN\tSOA\ttarvion.localhost. hostmaster.tarvion.localhost. 1 3600 600 86400 60"),
            std::string::npos)
      << https;
  std::string other =
      run_tool("kdig", {"@127.0.0.1", "-p", port, "+notcp", "+retry=0", "+timeout=3", "example.com", "A"});
  EXPECT_NE(other.find("status: NXDOMAIN"), std::string::npos) << other;
  // The option clears RD in the request, so the flags checked below must end after "aa".
  std::string a =
      run_tool("kdig", {"@127.0.0.1", "-p", port, "+notcp", "+retry=0", "+timeout=3", "+nordflag", "x.eth", "A"});
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find("Flags: qr aa;"), std::string::npos) << a;
  EXPECT_NE(a.find("\nx.eth. "), std::string::npos) << a;
  EXPECT_NE(a.find(" \t60\tIN\tA\t127.0.0.1\n"), std::string::npos) << a;
}

TEST(DnsResponder, DropsBadDatagramsAndKeepsServing) {
  LiveResponder server;
  UdpClient client(server.port());

  Bytes valid = query(0x4242, {{"app.eth."}});
  Bytes padded_bad = header(9, 0x0100, 1);  // the name runs past byte 512
  // Nine labels of 61 bytes after the 12-byte header reach byte 561, beyond the 512 bytes that are
  // served.
  for (int i = 0; i < 9; ++i) {
    padded_bad.push_back(60);
    padded_bad.insert(padded_bad.end(), 60, 'a');
  }
  padded_bad.resize(700, 'a');
  Bytes big_valid = valid;  // a whole query in the first 512 bytes, junk after
  // One byte over the limit. The first 512 bytes would parse by themselves, so this must be
  // dropped for its size and not served from what fitted.
  big_valid.resize(513, 0xEE);
  Bytes huge_valid = valid;
  huge_valid.resize(64000, 0xEE);
  Bytes fits = valid;  // exactly the buffer: served
  fits.resize(512, 0xEE);
  // Changes the id from 0x4242 to 0x4342, so the two expected replies can be told apart.
  fits[0] = 0x43;

  const std::vector<Bytes> dropped = {
      {},
      from_hex("00"),
      from_hex("0001 0100 0001 0000 0000 0000 c00c 0001 0001"),  // compression loop
      from_hex("0001 0100 0001 0000 0000 0000 05 6162"),         // truncated label
      query(2, {{"app.eth."}}, 0x0800),                          // IQUERY
      query(3, {{"app.eth."}}, 0x1800),                          // opcode 3
      query(4, {{"app.eth."}}, 0x8100),                          // a response
      padded_bad,
      big_valid,
      huge_valid,
  };
  // The refused datagrams go first. Had one of them ended the loop or been answered, the next
  // receive would show it.
  for (const auto& d : dropped) client.send(d);
  client.send(fits);
  client.send(valid);

  // Requests are served in order, so the first reply shows that none of the
  // dropped datagrams got one.
  auto first = client.receive();
  ASSERT_TRUE(first);
  ASSERT_GE(first->size(), 2u);
  EXPECT_EQ((*first)[0], 0x43);
  EXPECT_EQ((*first)[1], 0x42);
  auto second = client.receive();
  ASSERT_TRUE(second);
  auto reply = dns_message::decode(*second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x4242);
  EXPECT_EQ(reply->answers.size(), 1u);
  // Nothing more may arrive after the two expected replies.
  EXPECT_FALSE(client.receive(200));
  EXPECT_EQ(server.error(), "");
}

TEST(DnsResponder, AnswersABurstInFullAndInOrder) {
  // Everything is queued before the responder reads, so it comes in batches.
  boost::asio::io_context io;
  auto socket = dns::bind_dns_socket(io.get_executor(), 0);
  ASSERT_TRUE(socket);
  // The client exists before the responder is spawned, so the whole burst waits in the socket's
  // receive buffer until the first read.
  UdpClient client(socket->local_endpoint().port());
  std::vector<Bytes> burst;
  for (std::uint16_t i = 0; i < 100; ++i) {
    // Mixes answers, a refused name beside a served one, NODATA, dropped responses and requests
    // with an additional record, so that neighbours in a batch need different treatment.
    switch (i % 5) {
      case 0: burst.push_back(query(i, {{fmt::format("site{}.eth.", i)}})); break;
      case 1: burst.push_back(query(i, {{"example.com."}, {"x.wei."}})); break;
      case 2: burst.push_back(query(i, {{"app.eth.", 28}})); break;
      case 3: burst.push_back(query(i, {{"app.eth."}}, 0x8100)); break;  // a response: dropped
      default: {
        // The last count announces the OPT record appended below.
        Bytes edns = header(i, 0x0100, 1, 0, 0, 1);  // with an OPT record
        put_name(edns, "Shop.ETH.");
        put16(edns, 1);  // A
        put16(edns, 1);  // IN
        const Bytes opt = from_hex("00 0029 1000 0000 0000 0000");
        edns.insert(edns.end(), opt.begin(), opt.end());
        burst.push_back(edns);
      }
    }
  }
  for (const auto& b : burst) client.send(b);
  boost::asio::co_spawn(
      io, [s = std::move(*socket)]() mutable -> Task<void> { co_await dns::serve_dns(std::move(s)); },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Walks through the burst in the order sent and works out each reply with the codec. Requests
  // that parse_request refuses are skipped, as the responder sends nothing for them.
  for (const auto& b : burst) {
    auto request = dns::parse_request(b);
    if (!request) continue;
    Bytes expected;
    ASSERT_TRUE(dns::encode_udp_reply(dns::build_response(*request), expected));
    auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply for request " << request->header.id;
    // The bytes include the request id, so a reply that is out of order or mixed up with its
    // neighbour fails here.
    EXPECT_EQ(*reply, expected) << "request " << request->header.id;
  }
  EXPECT_FALSE(client.receive(200));
  // The serving coroutine keeps run() busy, so stop has to come before join.
  io.stop();
  runner.join();
}

TEST(DnsResponder, TruncatesRepliesToWhatFitsAndSetsTc) {
  LiveResponder server;
  UdpClient client(server.port());
  // 70 questions: one full name, then pointers to it.
  const std::string label(50, 'q');
  Bytes request = header(77, 0x0100, 70);
  put_name(request, label + ".eth.");
  put16(request, 1);
  put16(request, 1);
  for (int i = 1; i < 70; ++i) {
    // A pointer to offset 12, where the first name starts, then type A and class IN: six bytes for
    // each further question.
    for (auto v : {0xC0, 12, 0, 1, 0, 1}) request.push_back(static_cast<std::uint8_t>(v));
  }
  // The request is 12 + 60 + 69 * 6 = 486 bytes. It must fit the limit itself, or it would be
  // dropped and not answered with a truncated reply.
  ASSERT_LT(request.size(), 512u);
  client.send(request);
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), 512u);
  ldns_pkt* pkt = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&pkt, got->data(), got->size()), LDNS_STATUS_OK);
  EXPECT_TRUE(ldns_pkt_tc(pkt));
  EXPECT_EQ(ldns_pkt_qdcount(pkt), 70);
  // Each answer takes 16 bytes (pointer owner, fields, address) after the questions.
  const std::size_t kept = (512 - request.size()) / 16;
  EXPECT_EQ(ldns_pkt_ancount(pkt), kept);
  EXPECT_EQ(ldns_pkt_get_rcode(pkt), LDNS_RCODE_NOERROR);
  // Looks at the last answer that was kept, to show that the cut did not damage it or its pointer
  // owner.
  ldns_rr* last = ldns_rr_list_rr(ldns_pkt_answer(pkt), kept - 1);
  // ldns_rdf2str returns a malloc'ed string that the caller must free.
  char* owner = ldns_rdf2str(ldns_rr_owner(last));
  EXPECT_EQ(std::string(owner), label + ".eth.");
  free(owner);
  ldns_pkt_free(pkt);

  // A reply that fits goes out whole, without TC.
  Bytes small = header(78, 0x0100, 20);
  // This request takes 12 + 60 + 19 * 6 = 186 bytes and its 20 answers 320 more, so the reply is
  // 506 bytes, just within 512.
  put_name(small, label + ".eth.");
  put16(small, 1);
  put16(small, 1);
  for (int i = 1; i < 20; ++i) {
    for (auto v : {0xC0, 12, 0, 1, 0, 1}) small.push_back(static_cast<std::uint8_t>(v));
  }
  client.send(small);
  auto whole = client.receive();
  ASSERT_TRUE(whole);
  auto decoded = dns_message::decode(*whole);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->header.tc);
  EXPECT_EQ(decoded->answers.size(), 20u);
}

// Binds a loopback UDP port chosen by the kernel, since the zeroed address asks for port 0, and
// reads back its number. The caller owns the descriptor: the port stays taken until it is closed.
std::uint16_t hold_udp_port(int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Runs the server on the calling thread and returns the error it ends with. run() returns only
// once the coroutine is done, so this suits cases where the start must fail; a server that came up
// would block here. The coroutine may refer to the locals because they outlive that run.
Report run_until_error(std::uint16_t port) {
  boost::asio::io_context io;
  std::optional<Report> error;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { error = co_await dns::run_dns_server(port); }, boost::asio::detached);
  io.run();
  return error.value_or(Report("run_dns_server did not return"));
}

TEST(DnsResponder, HeldPortGivesTheInUseError) {
  int fd = -1;
  std::uint16_t port = hold_udp_port(fd);
  // In place before the server starts, so that nothing it logs is missed.
  log::Capture logs;
  Report error = run_until_error(port);
  EXPECT_EQ(error.messages(),
            std::vector<std::string>{fmt::format(
                "DNS UDP port {} on 127.0.0.1 is already in use. Another Tarvion instance or local service is "
                "already bound to that port.",
                port)});
  EXPECT_FALSE(logs.contains("listening"));
  ::close(fd);
}

TEST(DnsResponder, LogsListeningAndServesOnTheGivenPort) {
  int fd = -1;
  std::uint16_t port = hold_udp_port(fd);
  ::close(fd);  // a port that was free a moment ago
  log::Capture logs;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { (void)co_await dns::run_dns_server(port); }, boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Waits up to 500 * 10 ms = 5 s for the log line. A query sent before the socket is bound would
  // be lost.
  for (int i = 0; i < 500 && !logs.contains("DNS server listening"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  UdpClient client(port);
  client.send(query(5, {{"a.wei."}}));
  std::optional<Bytes> reply = client.receive();
  // The thread is joined before the assertion on the reply: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  io.stop();
  runner.join();
  ASSERT_TRUE(reply);
  // Compares the whole list, so a second info message from this target would fail as well.
  EXPECT_EQ(logs.messages(log::Level::info, "tarvion::dns_server"),
            std::vector<std::string>{fmt::format("DNS server listening on 127.0.0.1:{}", port)});
}

// A caching resolver in front of the responder, as systemd-resolved or dnsmasq sits there:
// dnsmasq caching negative answers for 60 s even without an SOA. The AAAA and HTTPS
// questions a browser asks first must not make it answer the A from its cache as "no
// such name".
TEST(DnsResponder, NegativeCachingResolverInFrontKeepsTheA) {
  LiveResponder server;
  // dnsmasq separates an upstream address from its port with '#'.
  const std::string upstream = "127.0.0.1#" + std::to_string(server.port());
  std::uint16_t port = 0;
  // Takes port by reference, so each attempt below queries the port it has just chosen. A dig that
  // gets no answer is not a failure here, because the same call is used to poll while dnsmasq
  // starts.
  const auto ask = [&](const std::string& name, const std::string& type) {
    process::Command dig;
    dig.program = "dig";
    dig.args = {"@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=2", name, type};
    auto out = process::run(dig);
    return out ? out->stdout_text : std::string();
  };
  // dnsmasq listens on TCP too, on a port number only UDP's was picked free for: one that
  // another program's connection holds ends it at once, and it starts again on another.
  Result<process::Child> child = fail("not started");
  bool up = false;
  for (int attempt = 0; attempt < 5 && !up; ++attempt) {
    int fd = -1;
    port = hold_udp_port(fd);
    ::close(fd);
    process::Command dnsmasq;
    dnsmasq.program = "/usr/sbin/dnsmasq";
    // The empty configuration and the two "no" options keep the host's settings out, so only names
    // under eth and wei are forwarded, and those go to the responder. Naming the current user
    // avoids a switch to another account.
    dnsmasq.args = {"--keep-in-foreground",
                    "--conf-file=/dev/null",
                    "--no-resolv",
                    "--no-hosts",
                    "--listen-address=127.0.0.1",
                    "--bind-interfaces",
                    "--port=" + std::to_string(port),
                    "--server=/eth/" + upstream,
                    "--server=/wei/" + upstream,
                    "--neg-ttl=60",
                    "--cache-size=1000",
                    "--pid-file=",
                    "--user=" + std::string(::getpwuid(::geteuid())->pw_name)};
    child = process::spawn(dnsmasq);
    ASSERT_TRUE(child) << child.error().alternate();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!up && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      // WNOHANG makes this a look and not a wait. When dnsmasq has exited, the call also collects
      // it, so the handle must give up the pid before the next attempt assigns a new child.
      if (::waitpid(child->pid(), &status, WNOHANG) == child->pid()) {
        (void)child->release();  // reaped here
        break;
      }
      // Probes a name other than the one tested below, so the cache holds nothing about site.eth
      // when the rounds begin.
      up = ask("probe.wei", "A").find("status: NOERROR") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(up) << "dnsmasq did not answer";
  // The first round fills the cache and the later ones may be answered from it, so the A answer is
  // checked in both states.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::string type : {"AAAA", "TYPE65"}) {
      const std::string other = ask("site.eth", type);
      EXPECT_NE(other.find("status: NOERROR"), std::string::npos) << other;
      // NOERROR with no answers is NODATA. The resolver may cache it for that type alone, whereas
      // a cached NXDOMAIN would cover the whole name and also block the A question.
      EXPECT_NE(other.find("ANSWER: 0,"), std::string::npos) << other;
    }
    const std::string a = ask("site.eth", "A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("\tA\t127.0.0.1"), std::string::npos) << a;
  }
  ASSERT_TRUE(child->kill());
  (void)child->wait();
}

TEST(DnsResponder, SocketIsNotInheritedByChildren) {
  boost::asio::io_context io;
  auto socket = dns::bind_dns_socket(io.get_executor(), 0);
  ASSERT_TRUE(socket) << socket.error().alternate();
  // The flag is read from the descriptor itself. Without it a child process would inherit the
  // socket and could keep the port taken after the server is gone.
  EXPECT_NE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
