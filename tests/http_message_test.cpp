// The HTTP message core: token and field rules, the redacted URL of messages, and the
// one refusal both outbound clients give for a bad header.
#include "platform/http_message.hpp"

#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace http = tarvion::http;
namespace rt = tarvion::rt;
namespace asio = boost::asio;
using namespace std::string_literals;

namespace {

// Bytes outside 0x21 to 0x7E come out as hex escapes, so even a space is visible: "a b" reads
// a\x20b and a lone CR reads \x0D. The cast to unsigned char matters where char is signed; without
// it a byte such as 0xC3 would be negative and would format as a negative number.
std::string shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x21 && u <= 0x7E ? std::string(1, c) : fmt::format("\\x{:02X}", u);
  }
  return out;
}

TEST(HttpFieldRules, ValuesAndText) {
  struct Case {
    std::string value;
    bool field_value;  // what a request or answer may carry
    bool field_text;   // what a proxy reads as text
  };
  // The NUL case needs the s suffix: built from a plain literal, the std::string would end at the
  // NUL and test only "a".
  const Case cases[] = {
      {"", true, true},
      {"text/html; charset=utf-8", true, true},
      {" spaces and\ttabs\t", true, true},
      {"~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true, true},
      {"caf\xC3\xA9", true, false},  // obs-text
      {"\x80", true, false},
      {"\xFF", true, false},
      {"1\r\nInjected: yes", false, false},
      {"a\rb", false, false},
      {"a\nb", false, false},
      {"a\0b"s, false, false},
      {"\x01", false, false},
      {"bell\x07", false, false},
      {"\x1F", false, false},
      {"del\x7F", false, false},
  };
  // Field text is the narrower rule. In this table whatever is text is also a value, and the two
  // differ just for bytes from 0x80 up.
  for (const auto& c : cases) {
    EXPECT_EQ(http::is_field_value(c.value), c.field_value) << shown(c.value);
    EXPECT_EQ(http::is_field_text(c.value), c.field_text) << shown(c.value);
  }
}

TEST(HttpFieldRules, Tokens) {
  const std::pair<std::string, bool> cases[] = {
      {"GET", true},
      {"X-Custom-Header", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"Bad Name", false},
      {"name:", false},
      {"a/b", false},
      {"a,b", false},
      {"(x)", false},
      {"\"q\"", false},
      {"a@b", false},
      {"tab\t", false},
      {"GET\r\nX: y", false},
      {"x\x7F", false},
      {"caf\xC3\xA9", false},
  };
  // A token needs at least one character, so the empty string fails, and non-ASCII bytes that pass
  // as a field value fail here.
  for (const auto& [token, valid] : cases) EXPECT_EQ(http::is_token(token), valid) << shown(token);
}

TEST(HttpFieldRules, TrimsReceivedValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t", "a b"},
      {"\ta\r\n", "a"},
      {"a \r", "a"},
      {" \t \r\n", ""},
      {"", ""},
      {"\r\na", "\r\na"},                          // only SP and HTAB lead
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // obs-text is value, not white space
      {"\vx\f", "\vx\f"},
  };
  // The two ends follow different rules: CR and LF are stripped at the tail together with SP and
  // HTAB, but stop the trimming at the front. So "\ta\r\n" gives "a" while "\r\na" comes back
  // unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(http::trim_field_value(in), out) << shown(in);
}

TEST(HttpFieldRules, RequestFieldsNameTheFirstBadOne) {
  struct Case {
    http::Request request;
    std::string error;  // empty: accepted
  };
  // Cases that set no method rely on the default one being valid. In the case with two bad
  // headers, X-B comes before "Bad Name", so the error must name X-B: fields are checked in the
  // order given.
  const Case cases[] = {
      {{.headers = {{"Accept", "*/*"}, {"X-Empty", ""}, {"X-Latin", "caf\xC3\xA9"}}}, ""},
      {{.method = "PROPFIND"}, ""},
      {{.method = "GET\r\nX: y"}, "invalid HTTP method \"GET\\r\\nX: y\""},
      {{.method = ""}, "invalid HTTP method \"\""},
      {{.headers = {{"X-A", "1"}, {"X-B", "2\x01"}, {"Bad Name", "3"}}}, "invalid header field \"X-B\""},
      {{.headers = {{"Bad Name", "1"}}}, "invalid header field \"Bad Name\""},
      {{.headers = {{"X-A", "1\r\nInjected: yes"}}}, "invalid header field \"X-A\""},
  };
  for (const auto& c : cases) {
    const auto checked = http::check_request_fields(c.request);
    // Acceptance is mapped to an empty text, so one comparison covers both outcomes: a request
    // wrongly accepted shows up as "" against the expected message.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.error;
  }
}

TEST(RedactUrl, KeepsSchemeHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://mainnet.infura.io/v3/SECRET", "https://mainnet.infura.io"},
      {"http://user:pw@127.0.0.1:8545/?key=1", "http://127.0.0.1:8545"},
      {"https://[::1]:8443/x", "https://[::1]:8443"},
      {"HTTPS://Example.COM:443/x", "https://example.com"},
      {"http://example.com:80#frag", "http://example.com"},
      {"http://example.com?token=1", "http://example.com"},
      {"example.com/path", "example.com"},
      // Texts no URI parser takes still show nothing past the host.
      {"http://user:pw@bad host:80/SECRET", "http://bad host"},
      {"https://a@b@host\\SECRET", "https://host"},
      {"file:///etc/passwd", "file://"},
      // A host is never cut short where a URI parser stops early, nor read past a second '@'.
      {"http://1.2.3.4x:80/SECRET", "http://1.2.3.4x"},
      {"http://user@h@x/SECRET", "http://x"},
      {"https://[::1]:443/x", "https://[::1]"},
      {"not a url", "not a url"},
  };
  // Scheme and host come out in lower case, and a port is dropped when it is the scheme's default:
  // 443 goes from https and 80 from http, while 8443 and 8545 stay.
  for (const auto& [in, out] : cases) EXPECT_EQ(http::redact_url(in), out) << in;
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so nothing of the test
// listens there and a connect is refused at once.
unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Both clients take the same header values: a value one refuses the other refuses too,
// with the same text, and a value one sends the other sends too (to a closed port here,
// so it fails at connecting instead).
TEST(HttpFieldRules, BothClientsApplyTheSameRule) {
  // Declared before the clients so that it is destroyed after them, since both are built on its
  // executor.
  rt::Runtime runtime(2);
  runtime.start();
  const http::Client shared(runtime.executor());
  const auto plain = http::make_plain_http_client(shared, runtime.executor());
  const auto port = closed_port();

  struct Route {
    const char* name;
    const http::PooledClient* plain;
    std::string scheme;
  };
  // A null plain client leaves only the shared one to send with. The https route does pass the
  // pooled client, and is still expected to go out through the shared one.
  const Route routes[] = {
      {"pooled client, http", plain.get(), "http"},
      {"libcurl client, http", nullptr, "http"},
      {"libcurl client, https", plain.get(), "https"},
  };
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {"1\x01", true}, {"bell\x07", true},   {"del\x7F", true},      {"1\r\nInjected: yes", true},
      {"a\0b"s, true}, {"tab\there", false}, {"caf\xC3\xA9", false}, {"", false},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", route.name, shown(c.value)));
      const std::string origin = fmt::format("{}://127.0.0.1:{}", route.scheme, port);
      http::Request request{.url = origin + "/x", .headers = {{"X-A", c.value}}};
      const auto answer = tarvion::test::run(runtime, http::send_plain_or_shared(route.plain, shared, request, false));
      ASSERT_FALSE(answer);
      // The outer message is the same for a refused header and a failed connect, and it carries
      // the origin without the "/x" path. What went wrong is told only by the cause and by the
      // kind.
      EXPECT_EQ(answer.error().message(), fmt::format("error sending request for url ({})", origin));
      const auto* detail = answer.error().find<http::TransportErrorDetail>();
      ASSERT_NE(detail, nullptr);
      if (c.refused) {
        // The "#" format prints the message followed by its causes, joined with ": ", which is
        // where the header's name appears.
        EXPECT_EQ(fmt::format("{:#}", answer.error()),
                  fmt::format("error sending request for url ({}): invalid header field \"X-A\"", origin));
        EXPECT_EQ(detail->kind, http::TransportError::other);
      } else {
        // Failing at the connect proves that the value got past the header check, since a refused
        // value ends with kind other.
        EXPECT_EQ(detail->kind, http::TransportError::connect) << fmt::format("{:#}", answer.error());
      }
    }
  }
}

}  // namespace
