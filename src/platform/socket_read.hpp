// Reads from a TCP socket of the calling thread's lane that keep track of an emptied
// socket, so the read after one does not try the socket before the reactor says it has
// something.
//
// Asio tries every read at once before it waits for the reactor, and after a read that
// returned bytes it goes on trying: on a connection that answers requests, every read
// that has to wait first costs a recv that fails with EAGAIN. A read here asks the
// kernel how much is left to read (TCP_INQ, which counts a received end of stream as a
// byte). When nothing is, the read tells the reactor so in the same critical section as
// the recv, and the reactor tries again by itself once an event arrives for the socket.
// An event that comes while no read is queued makes the next read try the socket at
// once, as before. One thing the kernel does not count: a reset that arrived together
// with the bytes just read. Callers use these reads only where a read that then waits
// is harmless: the first read of a message (a continuation read is Asio's own), and
// where a write to the reset socket follows and fails.
//
// Completions run on the reactor's thread without an executor of their own, so these
// reads are only for sockets of the calling thread's lane (runs_on_this_lane()): every
// other socket uses Asio's own read.
#pragma once

#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

namespace tarvion::rt {

namespace detail {

namespace adetail = boost::asio::detail;

/// Reaches a socket's reactor registration (the member is protected in Asio's socket).
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& socket) {
    constexpr auto kMember = &SocketAccess::impl_;
    return (socket.*kMember).get_implementation();
  }
};

template <class Callback>
class ReadOp : public adetail::reactor_op {
 public:
  ReadOp(int fd, boost::asio::mutable_buffer buffer, Callback callback)
      : reactor_op(boost::system::error_code(), &ReadOp::perform_read, &ReadOp::complete_read),
        fd_(fd),
        buffer_(buffer),
        callback_(std::move(callback)) {}

 private:
  static status perform_read(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    if (op->buffer_.size() == 0) return done;
    iovec piece{op->buffer_.data(), op->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    while (true) {
      const ssize_t got = ::recvmsg(op->fd_, &message, 0);
      if (got > 0) {
        op->bytes_transferred_ = static_cast<std::size_t>(got);
        // Empty only when the kernel says nothing is left: the end of the stream and
        // bytes still queued both count as something (a read that filled the buffer
        // says nothing either way).
        if (op->bytes_transferred_ < op->buffer_.size() && unread(message) == 0) return done_and_exhausted;
        return done;
      }
      if (got == 0) {
        op->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
  }

  // What the kernel reported left to read after a recvmsg (report_unread()), -1 for
  // nothing reported.
  static int unread(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left;
      }
    }
    return -1;
  }

  // `owner` is null when the context is shut down with the read still queued: the
  // callback is destroyed uncalled.
  static void complete_read(void* owner, adetail::scheduler_operation* base, const boost::system::error_code&,
                            std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    Callback callback = std::move(op->callback_);
    const boost::system::error_code ec = op->ec_;
    const std::size_t n = op->bytes_transferred_;
    destroy(op);
    if (owner) std::move(callback)(ec, n);
  }

 public:
  // From the thread's cache of operation memory, as Asio's own operations are.
  using Allocator = boost::asio::recycling_allocator<ReadOp>;
  static ReadOp* make(int fd, boost::asio::mutable_buffer buffer, Callback callback) {
    Allocator allocator;
    ReadOp* memory = allocator.allocate(1);
    try {
      return new (memory) ReadOp(fd, buffer, std::move(callback));
    } catch (...) {
      allocator.deallocate(memory, 1);
      throw;
    }
  }
  static void destroy(ReadOp* op) {
    op->~ReadOp();
    Allocator().deallocate(op, 1);
  }

 private:
  int fd_;
  boost::asio::mutable_buffer buffer_;
  Callback callback_;
};

}  // namespace detail

/// Makes the kernel report with each read how much is left to read on `socket`, which
/// the reads below need to see that a read emptied it; without it they read as Asio's
/// own do. Once per socket; a failure only leaves that off.
inline void report_unread(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
}

/// Starts a read of some bytes into `buffer` on `socket`, which must be open and belong
/// to this thread's lane (runs_on_this_lane()); `callback(error_code, bytes)` runs on
/// this thread, with operation_aborted after a cancel() or close(), end of file when the
/// peer has ended its side. One read at a time per socket.
template <class Callback>
void start_read_some(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Callback callback) {
  auto& impl = detail::SocketAccess::implementation(socket);
  using Op = detail::ReadOp<Callback>;
  std::unique_ptr<Op, decltype(&Op::destroy)> op(Op::make(impl.socket_, buffer, std::move(callback)), &Op::destroy);
  auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
      boost::asio::query(socket.get_executor(), boost::asio::execution::context));
  boost::system::error_code ec;
  if ((impl.state_ & boost::asio::detail::socket_ops::non_blocking) == 0 &&
      !boost::asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec)) {
    op->ec_ = ec;
    reactor.post_immediate_completion(op.release(), false);
    return;
  }
  reactor.start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op.release(), false, true);
}

/// start_read_some() for a coroutine on the socket's lane: (error, bytes).
inline Task<std::tuple<boost::system::error_code, std::size_t>> read_some(boost::asio::ip::tcp::socket& socket,
                                                                          boost::asio::mutable_buffer buffer) {
  // The initiation captures only plain pointers and values: g++ 12 may destroy a
  // co_await expression's temporaries twice.
  auto* target = &socket;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::tuple<boost::system::error_code, std::size_t>)>(
      [target, buffer](auto handler) {
        // A cancellation of the awaiting coroutine (its peer went away, say) ends the read.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([target](boost::asio::cancellation_type type) {
            if (type != boost::asio::cancellation_type::none) {
              boost::system::error_code ignored;
              target->cancel(ignored);
            }
          });
        }
        start_read_some(*target, buffer,
                        [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) mutable {
                          std::move(handler)(std::make_tuple(ec, n));
                        });
      },
      boost::asio::use_awaitable);
}

}  // namespace tarvion::rt
