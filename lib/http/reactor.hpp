// What the serving side asks of the I/O reactor beyond its public interface:
// giving back what it keeps for sockets that have closed, marking accepted
// sockets for what the accept already made them, and waiting for readiness
// without re-arming it with the kernel each time.
//
// Each of these knows the layout of one reactor (the epoll one of the Asio
// versions named below). Elsewhere they fall back to the public interface,
// or do nothing, and serving works the same, only at the cost of the system
// calls they save.
#pragma once

#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "lib/http/conn.hpp"

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 102200 && \
    ASIO_VERSION < 102300
#define SIDECAR_KNOWN_REACTOR 1
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/reactive_wait_op.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace http {

#ifdef SIDECAR_KNOWN_REACTOR
inline constexpr bool kKnownReactor = true;
#else
inline constexpr bool kKnownReactor = false;
#endif

// The reactor keeps the bookkeeping record of every socket it has seen
// close, to reuse for the next one, and never frees it: after a burst of
// 20,000 connections that is 20,000 records scattered through the heap,
// which keep most of its pages resident. This frees the records not in use.
// Call it on the thread that runs `ctx`; it is safe while other threads
// open sockets on `ctx`.
void release_reactor_memory(asio::io_context& ctx);

// Makes a socket just accepted non-blocking. Where the accept itself made
// it so (os::kAcceptNow: the descriptor is also shared with no other), this
// only tells the reactor: no system call sets the mode again, and closing
// the socket leaves its removal from the readiness set to the close.
void adopt_accepted(serving::Socket& socket);

// The reactor remembers, for each socket, whether readiness to read has come
// since the socket was last found empty; its own reads and accepts try
// first only when it has, and wait_readable completes at once only then.
// found_empty tells it that a read or accept of ours (or the registration
// of a socket just accepted) has just found the socket or listener empty.
//
// Call it on the thread that runs the socket's io_context, right after that
// read, with no wait between: readiness from bytes or connections that come
// later is then either still on its way or already remembered. After a
// wait, the thread's readiness poll may have taken the readiness of bytes
// that are still unread, and this would make the reactor forget it.
void found_empty(serving::Socket& socket);
void found_empty(asio::ip::tcp::acceptor& acceptor);

#ifdef SIDECAR_KNOWN_REACTOR
namespace reactor_detail {
void start_wait(serving::Socket& socket, asio::detail::reactor_op* op, bool is_continuation);
void start_wait(asio::ip::tcp::acceptor& acceptor, asio::detail::reactor_op* op,
                bool is_continuation);
}  // namespace reactor_detail
#endif

// Waits until `stream` (a socket or the listener) may be readable: at once
// if readiness came since it was last found empty (see found_empty),
// otherwise when readiness comes. The public readiness wait cannot know
// that, so it re-arms the descriptor with the kernel every time, one system
// call per wait; this one relies on the reactor's memory instead. Without
// the known reactor, it is the public wait.
template <typename Stream, typename Token>
auto wait_readable(Stream& stream, Token&& token) {
#ifdef SIDECAR_KNOWN_REACTOR
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, Stream* s) {
        using Handler = decltype(handler);
        using Op = asio::detail::reactive_wait_op<Handler, typename Stream::executor_type>;
        const bool is_continuation = asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(std::error_code(), handler, s->get_executor());
        reactor_detail::start_wait(*s, p.p, is_continuation);
        p.v = p.p = nullptr;
      },
      token, &stream);
#else
  return stream.async_wait(Stream::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace http
