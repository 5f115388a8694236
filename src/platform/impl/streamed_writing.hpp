#pragma once
// Writing a handler's answer: streamed bodies piece by piece with their framing, whole
// ones in as few writes as the stream allows, and the end of our side of a connection.

#include "platform/body_source.hpp"
#include "platform/impl/connection.hpp"
#include "platform/impl/peer_watch.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvion::web::detail {

/// Reads and drops what the peer still sends (up to a cap, for a short while), so a
/// peer still sending a refused body reads our answer instead of a reset. Reads the
/// TCP layer: after a TLS close the bytes are dropped unread either way.
template <class Stream>
Task<void> drain_input(Stream& stream) {
  constexpr std::size_t kDrainCap = 4 * kDefaultBodyLimit;
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (total < kDrainCap) {
    auto [ec, n] = co_await socket_of(stream).async_read_some(boost::asio::buffer(scratch),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

/// Ends our side of the connection: TLS close_notify when the stream has TLS, then
/// the TCP send side; optionally drains what the peer still sends.
template <class Stream>
Task<void> close_connection(Stream& stream, bool drain) {
  using namespace std::chrono_literals;
  if constexpr (requires { stream.async_shutdown(boost::asio::use_awaitable); }) {
    co_await rt::with_timeout(
        [](Stream& s) -> Task<void> {
          co_await s.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
        }(stream),
        1s);
  }
  boost::system::error_code ignored;
  socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) co_await rt::with_timeout(drain_input(stream), 2s);
}

/// Sets the header of a streamed response for the wire (version, date, keep-alive,
/// Content-Length from source_length or chunked framing); returns whether the
/// connection stays open. `bodiless`: HEAD, 1xx, 204, 304.
bool prepare_streamed_header(Response& response, bool bodiless, bool head_request, unsigned version, bool keep_alive);

/// The wire form of a response's header: status line, fields and the blank line.
class HeadText {
 public:
  explicit HeadText(const beast_http::response_header<>& header)
      : writer_(header, header.version(), header.result_int()), size_(boost::asio::buffer_size(writer_.get())) {}
  std::size_t size() const { return size_; }
  void copy_to(char* out) const { boost::asio::buffer_copy(boost::asio::buffer(out, size_), writer_.get()); }

 private:
  beast_http::fields::writer writer_;
  std::size_t size_;
};

/// Puts the wire form of a whole-body answer's header in `out` (replacing what it held):
/// the header finalize_response would give it, byte for byte. A response without
/// framing, date or connection fields of its own keeps its fields: the ones the wire
/// needs go to `out` only. Returns whether the connection stays open.
bool whole_answer_head(std::string& out, Response& response, bool head_request, unsigned version, bool keep_alive);

/// Writes one contiguous buffer. A TLS stream makes a record, and a send, of each write
/// (copying a sequence of buffers into at most 8 KiB first), so a header and a short body
/// in one buffer leave in one record and one send.
template <class Stream>
Task<boost::system::error_code> write_flat(Stream& stream, const char* data, std::size_t size) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::const_buffer(data, size),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

/// Writes a response whose body comes from its source, piece by piece through one
/// buffer: the header goes out with the first piece when that has come with it, each
/// piece in one write with its chunk framing. A source failure, or a source giving more or fewer bytes than its
/// stated length, fails before the body's end is written.
template <class Stream>
Task<Result<bool>> write_streamed(Stream& stream, Response& response, bool head_request, unsigned version,
                                  bool keep_alive) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunkLine = 18;  // up to 16 hex digits and CRLF
  constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::shared_ptr<BodySource> source = std::move(response.source);
  const auto length = response.source_length;
  const unsigned code = response.result_int();
  const bool bodiless = head_request || code < 200 || code == 204 || code == 304;
  keep_alive = prepare_streamed_header(response, bodiless, head_request, version, keep_alive);
  const bool chunked = !bodiless && response.chunked();
  const HeadText head(response.base());
  if (bodiless) {
    auto wire = std::make_unique_for_overwrite<char[]>(head.size());
    head.copy_to(wire.get());
    if (auto ec = co_await write_flat(stream, wire.get(), head.size())) co_return fail(connection_error(ec));
    co_return keep_alive;
  }
  // A short body of known length gets a buffer of its size; the buffer is not cleared.
  // Its front holds the header (until the first piece is out) and the chunk line, its
  // back the chunk's CRLF or the last chunk.
  const std::size_t room = length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kChunk)) : kChunk;
  const std::size_t front = head.size() + (chunked ? kChunkLine : 0);
  auto wire = std::make_unique_for_overwrite<char[]>(front + room + kLastChunk.size());
  char* const data = wire.get() + front;
  bool head_sent = false;
  std::uint64_t sent = 0;
  while (true) {
    std::optional<std::size_t> ready = source->read_ready(boost::asio::buffer(data, room));
    Result<std::size_t> got = ready.value_or(0);
    if (!ready && !head_sent) {
      // The header does not wait for a piece that has not arrived.
      char* const at = data - head.size();
      head.copy_to(at);
      if (auto ec = co_await write_flat(stream, at, head.size())) co_return fail(connection_error(ec));
      head_sent = true;
    }
    if (!ready) {
      // A stalled producer would otherwise keep a departed peer's exchange open until
      // its next piece arrives.
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await rt::serialized(source->read_some(boost::asio::buffer(data, room)) ||
                                           watch_peer_gone(socket_of(stream)));
      if (raced.index() == 1) co_return fail("the peer went away during the answer");
      got = std::get<0>(std::move(raced));
    }
    if (!got) co_return fail(std::move(got).error().context("Streamed response body broke off"));
    if (*got == 0) break;
    if (length && sent + *got > *length) co_return fail("Streamed response body is longer than its length");
    char* begin = data;
    char* end = data + *got;
    if (chunked) {
      char line[kChunkLine];
      const int line_size = std::snprintf(line, sizeof line, "%zx\r\n", *got);
      begin -= line_size;
      std::memcpy(begin, line, static_cast<std::size_t>(line_size));
      std::memcpy(end, "\r\n", 2);
      end += 2;
    }
    if (!head_sent) {
      begin -= head.size();
      head.copy_to(begin);
      head_sent = true;
    }
    if (auto ec = co_await write_flat(stream, begin, static_cast<std::size_t>(end - begin))) {
      co_return fail(connection_error(ec));
    }
    sent += *got;
  }
  if (length && sent != *length) co_return fail("Streamed response body ended before its length");
  // What is still to go: the header of an empty body, the last chunk.
  char* begin = data;
  char* end = data;
  if (chunked) {
    std::memcpy(end, kLastChunk.data(), kLastChunk.size());
    end += kLastChunk.size();
  }
  if (!head_sent) {
    begin -= head.size();
    head.copy_to(begin);
  }
  if (begin != end) {
    if (auto ec = co_await write_flat(stream, begin, static_cast<std::size_t>(end - begin))) {
      co_return fail(connection_error(ec));
    }
  }
  co_return keep_alive;
}

/// Writes a handler's answer, streamed or whole; whether the connection stays open.
/// After a streamed body broke off the connection is closed here. `wire` is the
/// connection's buffer for the header (and a short body on a TLS stream), kept from one
/// answer to the next.
template <class Stream>
Task<Result<bool>> write_answer(Stream& stream, Response& response, bool head_request, unsigned version,
                                bool keep_alive, std::string& wire) {
  if (response.source) {
    auto streamed = co_await write_streamed(stream, response, head_request, version, keep_alive);
    if (!streamed) {
      co_await close_connection(stream, false);
      co_return fail(std::move(streamed).error());
    }
    co_return *streamed;
  }
  keep_alive = whole_answer_head(wire, response, head_request, version, keep_alive);
  const std::string_view body = response.payload();
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // An answer the socket takes at once is written without waiting (one gathered
    // send, no completion to queue); the rest, if any, once the socket is writable.
    boost::system::error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(wire), boost::asio::buffer(body)};
    std::size_t sent = 0;
    if (!ec) sent = stream.write_some(pieces, ec);
    if (!ec && sent == wire.size() + body.size()) co_return keep_alive;
    if (ec && ec != boost::asio::error::would_block) co_return fail(connection_error(ec));
    boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> rest(pieces);
    rest.consume(sent);
    auto [rest_ec, n] =
        co_await boost::asio::async_write(stream, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rest_ec) co_return fail(connection_error(rest_ec));
    co_return keep_alive;
  }
  // A header and body that fit in what the connection keeps of its buffer leave in one
  // record. A longer answer is written from where it lies: the stream copies the header
  // and the body's first bytes into its first record (up to 8 KiB) and encrypts the rest
  // of the body in place, so no answer grows the buffer.
  constexpr std::size_t kKept = 8 * 1024;  // what the connection keeps of the buffer
  boost::system::error_code write_ec;
  if (wire.size() + body.size() <= kKept) {
    wire.append(body);
    write_ec = co_await write_flat(stream, wire.data(), wire.size());
  } else {
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(wire), boost::asio::buffer(body)};
    auto [ec, n] = co_await boost::asio::async_write(stream, pieces, boost::asio::as_tuple(boost::asio::use_awaitable));
    write_ec = ec;
  }
  if (wire.capacity() > kKept) std::string().swap(wire);
  if (write_ec) co_return fail(connection_error(write_ec));
  co_return keep_alive;
}

/// write_answer with a buffer of its own.
template <class Stream>
Task<Result<bool>> write_answer(Stream& stream, Response& response, bool head_request, unsigned version,
                                bool keep_alive) {
  std::string wire;
  co_return co_await write_answer(stream, response, head_request, version, keep_alive, wire);
}

}  // namespace tarvion::web::detail
