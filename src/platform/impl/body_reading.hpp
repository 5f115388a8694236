#pragma once
// The body of a request under a streamed body policy, read from the connection while
// the handler asks for it, each wait for the peer within the connection's deadline.

#include "platform/body_source.hpp"
#include "platform/impl/connection.hpp"
#include "platform/impl/deadlines.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace tarvion::web::detail {

/// The body of a request under a streamed policy, read from the connection piece by
/// piece. Lives in the connection's loop; close() makes later reads fail. read_ready()
/// also takes what the connection has received already, by one read that does not wait,
/// so a reader gathers several TLS records into one piece without a completion each.
template <class Stream>
class StreamedRequestBody final : public BodySource {
 public:
  /// Each read that waits for the peer has `wait_limit` on `deadline`, the connection's.
  StreamedRequestBody(Stream& stream, boost::beast::flat_buffer& buffer,
                      beast_http::request_parser<beast_http::string_body>& parser, ConnectionDeadline& deadline,
                      std::chrono::steady_clock::duration wait_limit)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), deadline_(&deadline), wait_limit_(wait_limit) {}

  Task<Result<std::size_t>> read_some(boost::asio::mutable_buffer into) override {
    while (pending_.size() == taken_) {
      if (failed_) {
        Report cause = timed_out_ ? Report("no body bytes came in time") : connection_error(error_);
        co_return fail(std::move(cause).context("request body broke off"));
      }
      if (!parser_) co_return fail("request body is no longer readable");
      if (parser_->is_done()) co_return std::size_t{0};
      make_room();
      deadline_->arm(wait_limit_);
      auto [ec, n] = co_await beast_http::async_read_some(*stream_, *buffer_, *parser_,
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      timed_out_ = ec && deadline_->expired();
      deadline_->disarm();
      take_parsed();
      if (ec) {
        failed_ = true;
        error_ = ec;
      }
    }
    co_return *read_ready(into);
  }

  std::optional<std::size_t> read_ready(boost::asio::mutable_buffer into) override {
    if (pending_.size() == taken_) {
      if (failed_ || !parser_) return std::nullopt;
      if (parser_->is_done()) return 0;
      if (!read_now()) return std::nullopt;
    }
    const std::size_t n = std::min(into.size(), pending_.size() - taken_);
    std::memcpy(into.data(), pending_.data() + taken_, n);
    taken_ += n;
    return n;
  }

  /// The whole body has been read.
  bool finished() const { return !failed_ && parser_ && parser_->is_done() && pending_.size() == taken_; }
  void close() {
    parser_ = nullptr;
    if (made_non_blocking_) {
      boost::system::error_code ignored;
      socket_of(*stream_).non_blocking(false, ignored);
      made_non_blocking_ = false;
    }
  }

 private:
  // Beast sizes each read by the buffer's spare room (at least 512 bytes): left at the
  // size the head needed, a large body would come in 512-byte pieces.
  void make_room() {
    if (buffer_->capacity() < kReadRoom) buffer_->reserve(kReadRoom);
  }

  /// The parsed body bytes become the pending ones; the two strings trade their storage,
  /// so neither is allocated again.
  void take_parsed() {
    pending_.swap(parser_->get().body());
    parser_->get().body().clear();
    taken_ = 0;
  }

  /// Body bytes without waiting: parsed from what the buffer holds, else from one read
  /// the socket can serve at once. Whether some came; a failure is kept for read_some.
  bool read_now() {
    boost::system::error_code ec;
    for (bool read = false;;) {
      while (buffer_->size() > 0 && !parser_->is_done()) {
        const std::size_t used = parser_->put(buffer_->data(), ec);
        buffer_->consume(used);
        if (ec == beast_http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) break;
        if (used == 0) break;
      }
      if (!parser_->get().body().empty()) {
        take_parsed();
        return true;
      }
      if (ec || read || parser_->is_done()) break;
      if constexpr (!requires { stream_->read_some(buffer_->prepare(0), ec); }) {
        return false;  // a stream that cannot be read without waiting
      } else {
        auto& socket = socket_of(*stream_);
        if (!socket.non_blocking()) {
          socket.non_blocking(true, ec);
          if (ec) return false;
          made_non_blocking_ = true;
        }
        make_room();
        const std::size_t n = stream_->read_some(buffer_->prepare(buffer_->capacity() - buffer_->size()), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
        if (ec) break;
        buffer_->commit(n);
      }
      read = true;
    }
    if (ec) {
      failed_ = true;
      error_ = ec == boost::asio::error::eof ? beast_http::error::partial_message : ec;
    }
    return false;
  }

  Stream* stream_;
  boost::beast::flat_buffer* buffer_;
  beast_http::request_parser<beast_http::string_body>* parser_;
  ConnectionDeadline* deadline_;
  std::chrono::steady_clock::duration wait_limit_;
  bool timed_out_ = false;
  std::string pending_;
  std::size_t taken_ = 0;
  bool failed_ = false;
  boost::system::error_code error_;
  bool made_non_blocking_ = false;
};

}  // namespace tarvion::web::detail
