#include "lib/http/reactor.hpp"

#include <asio/version.hpp>

// The layouts reached here are checked against the Asio versions listed;
// with any other version, or another reactor, the public interface is used
// instead (see reactor.hpp).
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 102200 && \
    ASIO_VERSION < 102300
#define SIDECAR_KNOWN_REACTOR 1
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/reactive_socket_service.hpp>
#endif

namespace http {

#ifdef SIDECAR_KNOWN_REACTOR
namespace {

using asio::detail::epoll_reactor;
using State = epoll_reactor::descriptor_state;
using Pool = asio::detail::object_pool<State>;

// Reaching private members through the one door the language leaves open:
// an explicit instantiation may name them, and the friend it defines hands
// out the member pointer.
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type member(Tag) { return Member; }
};

struct PoolOf {
  using type = Pool epoll_reactor::*;
  friend type member(PoolOf);
};
struct LockOf {
  using type = asio::detail::conditionally_enabled_mutex epoll_reactor::*;
  friend type member(LockOf);
};
struct FreeListOf {
  using type = State* Pool::*;
  friend type member(FreeListOf);
};

template struct Reach<PoolOf, &epoll_reactor::registered_descriptors_>;
template struct Reach<LockOf, &epoll_reactor::registered_descriptors_mutex_>;
template struct Reach<FreeListOf, &Pool::free_list_>;

// A socket's record with the service: its descriptor, its state bits and
// its record with the reactor.
using SocketBase = asio::basic_socket<serving::tcp, serving::Executor>;
using SocketService = asio::detail::reactive_socket_service<serving::tcp>;
using SocketImpl = asio::detail::io_object_impl<SocketService, serving::Executor>;
struct ImplOf {
  using type = SocketImpl SocketBase::*;
  friend type member(ImplOf);
};
struct StateLockOf {
  using type = asio::detail::conditionally_enabled_mutex State::*;
  friend type member(StateLockOf);
};
struct TryFirstOf {
  using type = bool (State::*)[epoll_reactor::max_ops];
  friend type member(TryFirstOf);
};

template struct Reach<ImplOf, &SocketBase::impl_>;
template struct Reach<StateLockOf, &State::mutex_>;
template struct Reach<TryFirstOf, &State::try_speculative_>;

SocketService::implementation_type& record(serving::Socket& socket) {
  return (socket.*member(ImplOf{})).get_implementation();
}

}  // namespace

void release_reactor_memory(asio::io_context& ctx) {
  epoll_reactor& reactor = asio::use_service<epoll_reactor>(ctx);
  // The same lock the reactor takes when it hands out or takes back a record.
  auto& lock = reactor.*member(LockOf{});
  lock.lock();
  State*& free_list = reactor.*member(PoolOf{}).*member(FreeListOf{});
  State* unused = free_list;
  free_list = nullptr;
  lock.unlock();
  while (unused) {
    State* next = asio::detail::object_pool_access::next(unused);
    asio::detail::object_pool_access::destroy(unused);
    unused = next;
  }
}

void adopt_accepted(serving::Socket& socket) {
  namespace ops = asio::detail::socket_ops;
  auto& state = record(socket).state_;
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= static_cast<ops::state_type>(~ops::possible_dup);
}

void skip_next_read_attempt(serving::Socket& socket) {
  State* state = record(socket).reactor_data_;
  if (!state) return;
  // The reactor sets the flag again whenever readiness comes.
  auto& lock = state->*member(StateLockOf{});
  lock.lock();
  (state->*member(TryFirstOf{}))[epoll_reactor::read_op] = false;
  lock.unlock();
}

#else

void release_reactor_memory(asio::io_context&) {}

void adopt_accepted(serving::Socket& socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
}

void skip_next_read_attempt(serving::Socket&) {}

#endif

}  // namespace http
