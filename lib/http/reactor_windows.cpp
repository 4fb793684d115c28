#include "lib/http/reactor.hpp"

// The layouts reached here are those of the Asio versions named in
// reactor.hpp; with any other version, or another reactor, the public
// interface is used instead.
#ifdef SIDECAR_KNOWN_REACTOR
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

// A socket's (or the listener's) record with the service: its descriptor,
// its state bits and its record with the reactor, which names the reactor.
using SocketService = asio::detail::reactive_socket_service<serving::tcp>;
using Record = SocketService::implementation_type;
using SocketBase = asio::basic_socket<serving::tcp, serving::Executor>;
using SocketImpl = asio::detail::io_object_impl<SocketService, serving::Executor>;
using AcceptorBase = asio::basic_socket_acceptor<serving::tcp, asio::any_io_executor>;
using AcceptorImpl = asio::detail::io_object_impl<SocketService, asio::any_io_executor>;
struct ImplOf {
  using type = SocketImpl SocketBase::*;
  friend type member(ImplOf);
};
struct AcceptorImplOf {
  using type = AcceptorImpl AcceptorBase::*;
  friend type member(AcceptorImplOf);
};
struct StateLockOf {
  using type = asio::detail::conditionally_enabled_mutex State::*;
  friend type member(StateLockOf);
};
struct TryFirstOf {
  using type = bool (State::*)[epoll_reactor::max_ops];
  friend type member(TryFirstOf);
};
struct ReactorOf {
  using type = epoll_reactor* State::*;
  friend type member(ReactorOf);
};

template struct Reach<ImplOf, &SocketBase::impl_>;
template struct Reach<AcceptorImplOf, &AcceptorBase::impl_>;
template struct Reach<StateLockOf, &State::mutex_>;
template struct Reach<TryFirstOf, &State::try_speculative_>;
template struct Reach<ReactorOf, &State::reactor_>;

SocketImpl& impl(serving::Socket& socket) { return socket.*member(ImplOf{}); }
AcceptorImpl& impl(asio::ip::tcp::acceptor& acceptor) { return acceptor.*member(AcceptorImplOf{}); }

template <typename Object>
Record& record(Object& object) {
  return impl(object).get_implementation();
}

void forget_readiness(Record& r) {
  State* state = r.reactor_data_;
  if (!state) return;
  auto& lock = state->*member(StateLockOf{});
  lock.lock();
  (state->*member(TryFirstOf{}))[epoll_reactor::read_op] = false;
  lock.unlock();
}

// A read-side operation that may complete at once only if readiness came
// since the socket was last found empty; otherwise it waits in the queue,
// and the descriptor's registration is left as it is. A socket with no
// record (closed) gets the reactor's own "bad descriptor" completion.
template <typename Object>
void start_read_side(Object& object, asio::detail::reactor_op* op, bool is_continuation) {
  Record& r = record(object);
  epoll_reactor* reactor = r.reactor_data_ ? r.reactor_data_->*member(ReactorOf{}) : nullptr;
  if (!reactor) reactor = &asio::use_service<epoll_reactor>(impl(object).get_service().context());
  reactor->start_op(epoll_reactor::read_op, r.socket_, r.reactor_data_, op, is_continuation, true);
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

void found_empty(serving::Socket& socket) { forget_readiness(record(socket)); }
void found_empty(asio::ip::tcp::acceptor& acceptor) { forget_readiness(record(acceptor)); }

namespace reactor_detail {
void start_wait(serving::Socket& socket, asio::detail::reactor_op* op, bool is_continuation) {
  start_read_side(socket, op, is_continuation);
}
void start_wait(asio::ip::tcp::acceptor& acceptor, asio::detail::reactor_op* op,
                bool is_continuation) {
  start_read_side(acceptor, op, is_continuation);
}
}  // namespace reactor_detail

#else

void release_reactor_memory(asio::io_context&) {}

void adopt_accepted(serving::Socket& socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
}

void found_empty(serving::Socket&) {}
void found_empty(asio::ip::tcp::acceptor&) {}

#endif

}  // namespace http
