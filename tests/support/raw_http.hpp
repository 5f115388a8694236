#pragma once
// Raw HTTP/1.1 exchanges on loopback from a test body, for requests no HTTP client
// would send (a foreign Host, none at all, a body that never ends).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvion::test {

/// A blocking loopback connection to `port`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  /// Writes all of `bytes`; false when the connection refused them.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  /// What comes until the server closes (or resets) the connection; nullopt when it is
  /// still open after `limit`.
  std::optional<std::string> read_until_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd probe{socket_.native_handle(), POLLIN, 0};
      if (::poll(&probe, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[16 * 1024];
      const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  /// Whether the server has closed its end, without waiting.
  bool closed_by_peer() {
    char byte = 0;
    const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

/// Sends `request` (it should say "Connection: close") and returns all the server
/// answers before it closes; "" when it stays open for 10 s.
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_until_close().value_or("");
}

}  // namespace tarvion::test
