#include "lib/http/reactor_memory.hpp"

#include <asio/version.hpp>

// The records sit in a private free list of the epoll reactor. Its layout is
// checked against the Asio versions listed here; with any other version, or
// another reactor, nothing is freed and nothing else changes.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 102200 && \
    ASIO_VERSION < 102300
#define SIDECAR_REACTOR_MEMORY 1
#include <asio/detail/epoll_reactor.hpp>
#endif

namespace http {

#ifdef SIDECAR_REACTOR_MEMORY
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

#else

void release_reactor_memory(asio::io_context&) {}

#endif

}  // namespace http
