// Both Linux serving engines over a loopback listener, against the same
// expectations: what the driver relies on (events, their bytes, pause,
// sends that wait, ids reused) must hold for each. The io_uring engine's
// cases are skipped where the kernel refuses rings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/http/engines/epoll/epoll_engine.hpp"
#include "lib/http/engines/uring/uring_engine.hpp"

namespace http::serving {
namespace {

struct Seen {
  EventKind kind;
  std::uint32_t id;
  std::uintptr_t handle;
  std::string data;
};

int loopback_listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A blocking client whose reads and writes give up after ten seconds.
int connect_client(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Interrupted (the test thread's own ring can do that while the
    // handshake waits), the connect goes on: its outcome comes later.
    int error = errno;
    pollfd p{fd, POLLOUT, 0};
    socklen_t len = sizeof error;
    if (error != EINTR || ::poll(&p, 1, 10000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A client that reads nothing for `delay`, then reads into `got` until it
// has `size` bytes or the connection ends.
std::thread late_reader(int fd, std::chrono::milliseconds delay, std::size_t size,
                        std::string& got) {
  return std::thread([fd, delay, size, &got] {
    std::this_thread::sleep_for(delay);
    std::vector<char> buf(65536);
    while (got.size() < size) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
}

// Bytes no other connection sends: each connection's own letter and a count.
std::string pattern(char who, std::size_t size) {
  std::string s(size, who);
  for (std::size_t i = 0; i < size; i += 7) s[i] = static_cast<char>('0' + (i / 7) % 10);
  return s;
}

template <typename Engine>
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    engine_ = std::make_unique<Engine>(ec);
    if (ec) GTEST_SKIP() << "engine not available here: " << ec.message();
    listener_ = loopback_listener(port_);
    ASSERT_GE(listener_, 0);
    engine_->watch_listener(listener_);
  }
  void TearDown() override {
    engine_.reset();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : clients_) ::close(fd);
  }

  // Runs turns, recording every event (bytes copied at once, as the driver
  // must), until `done` holds or 400 turns pass.
  bool run_until(const std::function<bool()>& done) {
    for (int turn = 0; turn < 400 && !done(); ++turn) {
      engine_->wait(25);
      Event e;
      while (engine_->next(e)) {
        seen_.push_back({e.kind, e.id, e.handle, std::string(e.data ? e.data : "", e.size)});
        if (e.kind == EventKind::kData) received_[e.id] += seen_.back().data;
        if (e.kind == EventKind::kAccepted) accepted_.push_back(e.handle);
      }
    }
    return done();
  }
  // A few turns, for what must not happen.
  void run_turns(int turns) {
    int left = turns;
    run_until([&] { return left-- == 0; });
  }
  bool saw(EventKind kind, std::uint32_t id) {
    for (const Seen& s : seen_) {
      if (s.kind == kind && s.id == id) return true;
    }
    return false;
  }

  // Our side of the last accepted connection gets a small send buffer, so
  // that a client's window fills soon.
  void shrink_send_buffer() {
    const int small = 4096;
    ::setsockopt(static_cast<int>(accepted_.back()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }

  // Sends each reply in turn; one the engine does not take whole waits for
  // its kSent before the next goes, and with `turn_after_each` every reply
  // is followed by a turn. Returns how many waited.
  // `lean`: by send_lean(), after each of which the engine must hold
  // nothing of its own for the connection.
  std::size_t send_each(std::uint32_t id, const std::vector<std::string>& replies,
                        bool turn_after_each, bool lean = false) {
    std::size_t waits = 0;
    auto sent = [&] {
      std::size_t n = 0;
      for (const Seen& s : seen_) n += s.kind == EventKind::kSent && s.id == id;
      return n;
    };
    for (const std::string& reply : replies) {
      std::size_t n = lean ? engine_->send_lean(id, reply.data(), reply.size())
                           : engine_->send(id, reply.data(), reply.size());
      EXPECT_NE(n, kSendFailed);
      if (n == kSendFailed) break;
      if (lean) {
        EXPECT_EQ(engine_->held_bytes(id), 0u);
      }
      if (n < reply.size()) {
        ++waits;
        if (!run_until([&] { return sent() == waits; })) {
          ADD_FAILURE() << "no kSent for reply " << waits;
          break;
        }
      }
      if (turn_after_each) run_turns(1);
    }
    return waits;
  }

  // Connects a client and adds its connection under `id`.
  int connect_as(std::uint32_t id, int rcvbuf = 0) {
    int fd = connect_client(port_, rcvbuf);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    EXPECT_TRUE(run_until([&] { return accepted_.size() > taken_; }));
    if (accepted_.size() > taken_) engine_->add(id, accepted_[taken_++]);
    return fd;
  }

  std::unique_ptr<Engine> engine_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
  std::vector<Seen> seen_;
  std::map<std::uint32_t, std::string> received_;
  std::vector<std::uintptr_t> accepted_;  // handles, in the order they came
  std::size_t taken_ = 0;                 // of them, added under an id
};

using Engines = ::testing::Types<EpollEngine, UringEngine>;
TYPED_TEST_SUITE(EngineTest, Engines);

TYPED_TEST(EngineTest, DataThenEndOfInputThenHalfClose) {
  int c = this->connect_as(3);
  ASSERT_TRUE(send_all(c, "hello"));
  ASSERT_TRUE(this->run_until([&] { return this->received_[3] == "hello"; }));
  // Our half-close reaches the client while it can still send.
  this->engine_->shutdown_send(3);
  char byte;
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
  ASSERT_TRUE(send_all(c, "more"));
  ::shutdown(c, SHUT_WR);
  ASSERT_TRUE(this->run_until([&] { return this->saw(EventKind::kEnded, 3); }));
  EXPECT_EQ(this->received_[3], "hellomore");
  this->engine_->close(3);
}

// Asking after a peer that has gone, with bytes and its reset there before
// the engine ran again, ends the connection once, after the bytes; asking
// after one still there changes nothing, and its next bytes come whole.
TYPED_TEST(EngineTest, AskingAfterThePeerEndsOnlyAConnectionWhosePeerHasGone) {
  const std::string partial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n\r\nab";
  int gone = this->connect_as(4);
  int there = this->connect_as(5);
  this->run_turns(1);  // the receives wait in the kernel
  ASSERT_TRUE(send_all(gone, partial));
  reset(gone);
  this->clients_.erase(this->clients_.begin());
  ASSERT_TRUE(send_all(there, partial));
  ASSERT_TRUE(this->run_until([&] {
    return this->received_[4].size() >= partial.size() &&
           this->received_[5].size() >= partial.size();
  }));
  this->engine_->check_peer(4);
  this->engine_->check_peer(5);
  EXPECT_TRUE(this->run_until([&] { return this->saw(EventKind::kEnded, 4); }));
  this->run_turns(3);
  ASSERT_TRUE(send_all(there, "cd"));
  ASSERT_TRUE(this->run_until([&] { return this->received_[5].size() >= partial.size() + 2; }));
  EXPECT_EQ(this->received_[4], partial);
  EXPECT_EQ(this->received_[5], partial + "cd");
  EXPECT_FALSE(this->saw(EventKind::kEnded, 5));
  std::size_t ends = 0;
  for (const Seen& s : this->seen_) ends += s.kind == EventKind::kEnded && s.id == 4;
  EXPECT_EQ(ends, 1u);
  this->engine_->close(4);
  this->engine_->close(5);
}

// A reply followed at once by the close or the half-close: the client gets
// the whole reply, then the end, however the engine sends it.
TYPED_TEST(EngineTest, ReplyThenCloseOrHalfCloseArrivesWhole) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "half-close");
    const std::uint32_t id = close ? 9 : 8;
    int c = this->connect_as(id);
    const std::string reply = pattern('r', 1000);
    ASSERT_EQ(this->engine_->send(id, reply.data(), reply.size()), reply.size());
    if (close) {
      this->engine_->close(id);
    } else {
      this->engine_->shutdown_send(id);
    }
    this->run_turns(3);
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got == reply) << got.size();
    if (!close) this->engine_->close(id);
  }
}

// What waits on a small reply the engine took at once (a half-close after
// it, or a second reply behind it) goes on without another event: the
// client has all of it while the engine sits in a wait of ten seconds.
TYPED_TEST(EngineTest, WhatWaitsOnAReplyGoesOnWithoutAnotherEvent) {
  for (bool half_close : {true, false}) {
    SCOPED_TRACE(half_close ? "half-close behind the reply" : "second reply behind it");
    const std::uint32_t id = half_close ? 14 : 15;
    int c = this->connect_as(id);
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string first = pattern('h', 500), second = pattern('i', 700);
    const std::string expected = half_close ? first : first + second;
    std::string got;
    bool ended = false;
    std::thread client([&] {
      char buf[4096];
      while (got.size() < expected.size() || (half_close && !ended)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n < 0) return;  // nothing for two seconds
        if (n == 0) {
          ended = true;
          return;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    ASSERT_EQ(this->engine_->send(id, first.data(), first.size()), first.size());
    bool waiting = false;
    if (half_close) {
      this->engine_->shutdown_send(id);
    } else {
      waiting = this->engine_->send(id, second.data(), second.size()) < second.size();
    }
    for (int turn = 0; turn < 3; ++turn) {
      this->engine_->wait(10000);
      Event e;
      while (this->engine_->next(e)) waiting = waiting && !(e.kind == EventKind::kSent);
      if (!waiting) break;
    }
    client.join();
    EXPECT_TRUE(got == expected) << got.size();
    if (half_close) {
      EXPECT_TRUE(ended);
    }
    this->engine_->close(id);
  }
}

// More bytes than one read takes, on two connections at once: each gets
// exactly its own bytes, in order, however the reads fall.
// A wait ends by its own time limit even right after a wait that asked for
// a much later one (the io_uring engine keeps one timer in the ring across
// waits and must move it earlier then). It may end sooner with nothing to
// hand out, so only the upper bound is checked.
TYPED_TEST(EngineTest, AShortWaitAfterALongOneEndsByItsOwnLimit) {
  using Clock = std::chrono::steady_clock;
  const int fd = this->connect_as(0);
  // Whatever timer the turns so far left has rung by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  this->run_turns(2);
  ASSERT_TRUE(send_all(fd, "x"));
  Clock::time_point start = Clock::now();
  this->engine_->wait(60 * 1000);  // ends with the byte
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  Event e;
  while (this->engine_->next(e)) {
  }
  start = Clock::now();
  this->engine_->wait(100);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TYPED_TEST(EngineTest, LargePipelinesStayWithTheirConnections) {
  const std::size_t size = 5 * TypeParam::kReadBytes + 17;
  const std::string a = pattern('a', size), b = pattern('b', size);
  int ca = this->connect_as(1), cb = this->connect_as(2);
  std::thread sender([&] {
    for (std::size_t off = 0; off < size; off += 4096) {
      send_all(ca, a.substr(off, 4096));
      send_all(cb, b.substr(off, 4096));
    }
  });
  bool all = this->run_until(
      [&] { return this->received_[1].size() >= size && this->received_[2].size() >= size; });
  sender.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(this->received_[1] == a);
  EXPECT_TRUE(this->received_[2] == b);
  for (const Seen& s : this->seen_) EXPECT_LE(s.data.size(), TypeParam::kTurnBytes);
}

// A connection that sends far more than a turn's share, all at once: it is
// handed at most its share a turn, however much the kernel has taken for it,
// and every byte in order.
TYPED_TEST(EngineTest, FloodIsHandedOutAShareATurn) {
  const std::string flood = pattern('f', 16 * TypeParam::kTurnBytes + 5);
  int c = this->connect_as(11);
  std::thread sender([&] { send_all(c, flood); });
  std::string got;
  std::size_t most = 0;
  for (int turn = 0; turn < 2000 && got.size() < flood.size(); ++turn) {
    this->engine_->wait(25);
    std::size_t this_turn = 0;
    Event e;
    while (this->engine_->next(e)) {
      if (e.kind != EventKind::kData || e.id != 11) continue;
      got.append(e.data, e.size);
      this_turn += e.size;
    }
    most = std::max(most, this_turn);
  }
  sender.join();
  EXPECT_TRUE(got == flood) << got.size();
  EXPECT_LE(most, TypeParam::kTurnBytes);
}

// A new connection's request, there when it is accepted, is handed out in
// the turn that accepted it; one paused as soon as it is added gets it,
// and what follows, once resumed.
TYPED_TEST(EngineTest, ANewConnectionsFirstBytesComeInTheTurnThatAcceptsIt) {
  for (bool pause_at_once : {false, true}) {
    SCOPED_TRACE(pause_at_once ? "paused at once" : "not paused");
    const std::uint32_t id = pause_at_once ? 21 : 20;
    int c = connect_client(this->port_);
    ASSERT_GE(c, 0);
    this->clients_.push_back(c);
    ASSERT_TRUE(send_all(c, "first"));
    int accepted_in = -1, data_in = -1;
    std::string got;
    for (int turn = 0; turn < 400 && got.size() < 5; ++turn) {
      this->engine_->wait(25);
      Event e;
      while (this->engine_->next(e)) {
        if (e.kind == EventKind::kAccepted) {
          this->engine_->add(id, e.handle);
          if (pause_at_once) this->engine_->pause(id);
          accepted_in = turn;
        } else if (e.kind == EventKind::kData && e.id == id) {
          if (data_in < 0) data_in = turn;
          got.append(e.data, e.size);
        }
      }
      if (pause_at_once && accepted_in >= 0 && turn == accepted_in + 2) {
        EXPECT_EQ(got, "");
        ASSERT_TRUE(send_all(c, "+more"));
        this->engine_->resume(id);
      }
    }
    if (pause_at_once) {
      ASSERT_TRUE(this->run_until([&] { return got.size() + this->received_[id].size() >= 10; }));
      EXPECT_EQ(got + this->received_[id], "first+more");
    } else {
      EXPECT_EQ(got, "first");
      EXPECT_EQ(data_in, accepted_in);
    }
  }
}

// Beside more connections sending as fast as they can than the engine
// reads in one turn, a connection that sends a request at a time gets its
// next request in the next turn, not once the crowd's bytes run out:
// when the crowd, quiet until then, starts all at once, and while it goes
// on.
TYPED_TEST(EngineTest, ARequestAtATimeIsReadBesideACrowd) {
  constexpr std::uint32_t kLight = 100, kCrowd = 48;
  int light = this->connect_as(kLight);
  std::vector<int> crowd;
  for (std::uint32_t id = 1; id <= kCrowd; ++id) crowd.push_back(this->connect_as(id));
  // Requests each read alone: the connection's history (enough of them
  // for the io_uring engine to serve it with a multishot receive).
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(send_all(light, "ping"));
    sent += "ping";
    ASSERT_TRUE(this->run_until([&] { return this->received_[kLight].size() == sent.size(); }));
  }
  std::size_t crowd_bytes = 0;
  // Crowd events handed out after the light connection's reply was made,
  // and those of them that came before the client had the reply.
  int after_reply = 0, before_it_arrived = 0;
  // Sends `request` and runs turns until it is read, answering it; how many
  // turns that took.
  auto turns_to_read = [&](const char* request) {
    const std::size_t want = this->received_[kLight].size() + 4;
    EXPECT_TRUE(send_all(light, request));
    int turns = 0;
    bool answered = false;
    while (turns < 400 && this->received_[kLight].size() < want) {
      ++turns;
      this->engine_->wait(25);
      Event e;
      while (this->engine_->next(e)) {
        if (e.kind != EventKind::kData) continue;
        if (e.id == kLight) {
          this->received_[kLight].append(e.data, e.size);
          EXPECT_EQ(this->engine_->send(kLight, "ok", 2), 2u);
          answered = true;
          continue;
        }
        crowd_bytes += e.size;
        if (answered) {
          ++after_reply;
          char byte;
          before_it_arrived += ::recv(light, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1;
        }
      }
    }
    char reply[2];
    EXPECT_EQ(::recv(light, reply, 2, MSG_WAITALL), 2);
    return turns;
  };
  // Up to 512 KiB on every crowd socket, as much as the kernel takes: far
  // more than the turns below read. The request comes last.
  const std::string chunk = pattern('c', 16 * 1024);
  std::size_t queued = 0;
  for (int fd : crowd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 32; ++i) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      queued += static_cast<std::size_t>(n);
    }
  }
  EXPECT_EQ(turns_to_read("pong"), 1) << "as the crowd starts";
  this->run_turns(3);
  EXPECT_EQ(turns_to_read("ping"), 1)
      << "the crowd had " << queued << " bytes queued, " << crowd_bytes << " read";
  EXPECT_EQ(this->received_[kLight], sent + "pongping");
  // Its replies go out before the crowd's bytes of the same turn are
  // handed out (the epoll engine sends each reply at once).
  EXPECT_EQ(before_it_arrived, 0) << "of " << after_reply;
  if (std::is_same_v<TypeParam, UringEngine>) {
    EXPECT_GT(after_reply, 0);
  }
}

// Many keep-alive connections that sent a request and wait for their next
// one, which most of them never send: the few that do get it, whether
// they came early or late.
TYPED_TEST(EngineTest, QuietConnectionsDoNotHoldUpTheNextRequestOfOthers) {
  constexpr std::uint32_t kConnections = 64;
  std::vector<int> clients;
  for (std::uint32_t id = 1; id <= kConnections; ++id) {
    clients.push_back(this->connect_as(id));
    ASSERT_TRUE(send_all(clients.back(), "one,"));
  }
  ASSERT_TRUE(this->run_until([&] {
    for (std::uint32_t id = 1; id <= kConnections; ++id) {
      if (this->received_[id].size() < 4) return false;
    }
    return true;
  }));
  this->run_turns(3);
  const std::vector<std::uint32_t> again = {1, 2, 60, 61, 62, 63, 64};
  for (std::uint32_t id : again) ASSERT_TRUE(send_all(clients[id - 1], "two"));
  this->run_until([&] {
    for (std::uint32_t id : again) {
      if (this->received_[id].size() < 7) return false;
    }
    return true;
  });
  for (std::uint32_t id : again) {
    EXPECT_EQ(this->received_[id], "one,two") << "connection " << id;
  }
}

// A paused connection gets nothing; on resume, everything that came
// meanwhile, in order, and then the end of input that came after it.
TYPED_TEST(EngineTest, PauseHoldsBytesAndEndUntilResume) {
  int c = this->connect_as(4);
  ASSERT_TRUE(send_all(c, "first"));
  ASSERT_TRUE(this->run_until([&] { return this->received_[4] == "first"; }));
  this->engine_->pause(4);
  ASSERT_TRUE(send_all(c, "second"));
  ASSERT_TRUE(send_all(c, "third"));
  ::shutdown(c, SHUT_WR);
  this->run_turns(10);
  EXPECT_EQ(this->received_[4], "first");
  EXPECT_FALSE(this->saw(EventKind::kEnded, 4));
  this->engine_->resume(4);
  ASSERT_TRUE(this->run_until([&] { return this->saw(EventKind::kEnded, 4); }));
  EXPECT_EQ(this->received_[4], "firstsecondthird");
}

// A send larger than the socket takes: the engine finishes it once the
// client reads, reports kSent, and the client has every byte in order.
TYPED_TEST(EngineTest, SendThatDoesNotFitFinishesLater) {
  int c = this->connect_as(5, 4096);
  const std::string reply = pattern('r', 8 << 20);
  std::size_t now = this->engine_->send(5, reply.data(), reply.size());
  ASSERT_NE(now, kSendFailed);
  ASSERT_LT(now, reply.size());
  this->engine_->pause(5);
  std::string got;
  std::thread reader = late_reader(c, std::chrono::milliseconds(0), reply.size(), got);
  bool sent = this->run_until([&] { return this->saw(EventKind::kSent, 5); });
  reader.join();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(this->saw(EventKind::kSendFailed, 5));
  EXPECT_TRUE(got == reply);
}

// A close right behind a small reply that the socket cannot take whole
// yet: the reply arrives whole, then the end. The io_uring engine closes
// such a socket in the ring, behind the reply's send, and that close must
// wait for the rest of the reply.
TYPED_TEST(EngineTest, CloseBehindAReplyThatDoesNotFitComesAfterAllOfIt) {
  int c = this->connect_as(16, 4096);
  this->shrink_send_buffer();
  const std::string reply = pattern('c', 16 * 1024);
  std::string got;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = n == 0;
        return;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::size_t now = this->engine_->send(16, reply.data(), reply.size());
  ASSERT_NE(now, kSendFailed);
  if (now < reply.size()) {
    EXPECT_TRUE(this->run_until([&] { return this->saw(EventKind::kSent, 16); }));
  }
  this->engine_->close(16);
  this->run_until([&] { return ended.load(); });
  reader.join();
  EXPECT_TRUE(got == reply) << got.size();
  EXPECT_TRUE(ended);
}

// Replies sent back to back, the first small and the next whatever the
// engine could not take at once: the client gets them in the order sent.
TYPED_TEST(EngineTest, BackToBackRepliesKeepTheirOrder) {
  int c = this->connect_as(10);
  const std::string first = pattern('f', 600), second = pattern('s', 700);
  ASSERT_EQ(this->engine_->send(10, first.data(), first.size()), first.size());
  std::size_t now = this->engine_->send(10, second.data(), second.size());
  ASSERT_NE(now, kSendFailed);
  if (now < second.size()) {
    this->engine_->pause(10);
    ASSERT_TRUE(this->run_until([&] { return this->saw(EventKind::kSent, 10); }));
  }
  this->engine_->shutdown_send(10);
  this->run_turns(2);
  std::string got;
  char buf[4096];
  for (int reads = 0; reads < 100; ++reads) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got == first + second) << got.size();
}

// Many small replies to a client that reads nothing for a while: once its
// window is full the engine cannot place them at once, and they wait for
// room; the client then gets every one, in order. Sent lean, they wait in
// the caller's bytes, with nothing held by the engine.
TYPED_TEST(EngineTest, SmallRepliesPastAFullWindowArriveInOrder) {
  for (const bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "send_lean" : "send");
    const std::uint32_t id = lean ? 17 : 12;
    int c = this->connect_as(id, 4096);
    this->shrink_send_buffer();
    std::vector<std::string> replies;
    std::string expected;
    for (int i = 0; i < 400; ++i) {
      replies.push_back(pattern(static_cast<char>('a' + i % 26), 1000));
      expected += replies.back();
    }
    std::string got;
    std::thread reader = late_reader(c, std::chrono::milliseconds(300), expected.size(), got);
    const std::size_t waits = this->send_each(id, replies, false, lean);
    reader.join();
    EXPECT_GT(waits, 0u);
    EXPECT_TRUE(got == expected) << got.size();
    EXPECT_FALSE(this->saw(EventKind::kSendFailed, id));
  }
}

// One small reply a turn to a client whose window fills: replies then meet
// a socket with no room, or room for part of them, and go on when the
// client reads; it gets every one, in order.
TYPED_TEST(EngineTest, RepliesOneATurnIntoAFullWindowArriveInOrder) {
  int c = this->connect_as(13, 4096);
  this->shrink_send_buffer();
  std::vector<std::string> replies;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    replies.push_back(pattern(static_cast<char>('A' + i % 26), 700 + 37 * i));
    expected += replies.back();
  }
  std::string got;
  std::thread reader = late_reader(c, std::chrono::milliseconds(500), expected.size(), got);
  this->send_each(13, replies, true);
  reader.join();
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
  EXPECT_FALSE(this->saw(EventKind::kSendFailed, 13));
}

// A client that resets while a send waits for room: the send fails rather
// than waiting for ever.
TYPED_TEST(EngineTest, ResetWhileSendWaitsFailsTheSend) {
  int c = this->connect_as(6, 4096);
  const std::string reply = pattern('r', 8 << 20);
  std::size_t now = this->engine_->send(6, reply.data(), reply.size());
  ASSERT_LT(now, reply.size());
  this->engine_->pause(6);
  this->run_turns(2);
  reset(c);
  this->clients_.pop_back();
  ASSERT_TRUE(this->run_until([&] { return this->saw(EventKind::kSendFailed, 6); }));
  EXPECT_FALSE(this->saw(EventKind::kSent, 6));
}

// An id the driver reuses at once, before the engine has waited again:
// nothing of the old connection (its bytes, its send that was waiting, the
// end of its operations) reaches the new one.
TYPED_TEST(EngineTest, ReusedIdGetsOnlyTheNewConnectionsEvents) {
  int old_client = this->connect_as(7, 4096);
  const std::string reply = pattern('r', 8 << 20);
  ASSERT_LT(this->engine_->send(7, reply.data(), reply.size()), reply.size());
  ASSERT_TRUE(send_all(old_client, "old"));
  ASSERT_TRUE(this->run_until([&] { return this->received_[7] == "old"; }));
  int fresh = connect_client(this->port_);
  ASSERT_GE(fresh, 0);
  this->clients_.push_back(fresh);
  ASSERT_TRUE(this->run_until([&] { return this->accepted_.size() > this->taken_; }));
  this->engine_->close(7);
  this->received_.erase(7);
  this->engine_->add(7, this->accepted_[this->taken_++]);
  send_all(old_client, "stale");  // may fail: the old connection is closed
  ASSERT_TRUE(send_all(fresh, "new"));
  ASSERT_TRUE(this->run_until([&] { return this->received_[7].size() >= 3; }));
  this->run_turns(5);
  EXPECT_EQ(this->received_[7], "new");
  for (EventKind kind : {EventKind::kSent, EventKind::kSendFailed, EventKind::kEnded}) {
    EXPECT_FALSE(this->saw(kind, 7)) << static_cast<int>(kind);
  }
}

// Rings on one listener take its connections in turn. The kernel wakes the
// first accept waiting on the listener; a multishot accept would keep that
// place and take every connection, leaving the other threads idle.
TEST(UringEngineListenerTest, RingsOnOneListenerTakeConnectionsInTurn) {
  std::error_code ec;
  UringEngine first(ec);
  if (ec) GTEST_SKIP() << "engine not available here: " << ec.message();
  UringEngine second(ec);
  ASSERT_FALSE(ec) << ec.message();
  int port = 0;
  const int listener = loopback_listener(port);
  ASSERT_GE(listener, 0);
  UringEngine* engines[] = {&first, &second};
  for (UringEngine* e : engines) e->watch_listener(listener, true);
  int taken[2] = {0, 0};
  auto turn = [&](int k, int timeout_ms) {
    engines[k]->wait(timeout_ms);
    Event e;
    while (engines[k]->next(e)) {
      if (e.kind != EventKind::kAccepted) continue;
      ++taken[k];
      ::close(static_cast<int>(e.handle));
    }
  };
  std::vector<int> clients;
  for (int i = 1; i <= 8; ++i) {
    // A turn each first, as a serving thread takes one after an accept:
    // both accepts are waiting when the client connects.
    turn(0, 0);
    turn(1, 0);
    clients.push_back(connect_client(port));
    for (int round = 0; round < 200 && taken[0] + taken[1] < i; ++round) {
      turn(0, 5);
      turn(1, 5);
    }
  }
  for (int fd : clients) ::close(fd);
  ::close(listener);
  EXPECT_EQ(taken[0] + taken[1], 8);
  EXPECT_GE(taken[0], 2);
  EXPECT_GE(taken[1], 2);
}

}  // namespace
}  // namespace http::serving
