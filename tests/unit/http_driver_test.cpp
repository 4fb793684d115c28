// The driver's own rules, turn by turn over a fake engine whose clock and
// socket room the test sets: header deadlines in expiry order, replies that
// do not fit the socket holding back the rest of a pipeline, the linger
// after a refusal, idle connections giving back their machines, memory
// given back once a burst is over, and the accept back-off; and how the
// serving threads agree on an engine.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http/driver/budget.hpp"
#include "lib/http/driver/driver.hpp"
#include "lib/http/server/serving.hpp"

namespace {

using namespace http::serving;
using std::chrono::milliseconds;

std::string_view fixed_date(std::int64_t) { return "Tue, 15 Dec 2026 08:00:00 GMT"; }
clockfmt::WallTime fixed_clock() { return {1797321600, 0}; }  // the second fixed_date names

const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    r.add("/", [](const http::Request&, http::Reply& reply) {
      reply.set_header("Content-Type", "text/plain");
      reply.body.assign("hello\n");
    });
    // Replies large enough that a pipeline within a connection's allowance
    // asks for more than a full batch of them.
    r.add("/kib", [](const http::Request&, http::Reply& reply) {
      reply.set_header("Content-Type", "text/plain");
      reply.body.assign(1024, 'k');
    });
    // A handler whose allocation fails.
    r.add("/no-memory", [](const http::Request&, http::Reply&) { throw std::bad_alloc(); });
    return r;
  }();
  return router;
}

// An engine whose events the test queues and whose clock it moves. Each
// connection's socket takes `room` bytes at once (unlimited by default).
struct FakeEngine {
  static constexpr std::size_t kBatchBytes = http::kMaxBatchBytes;

  struct Socket {
    std::string sent;
    std::size_t room = static_cast<std::size_t>(-1);
    std::size_t waiting = 0;  // bytes of a send left for later
    std::size_t held = 0;     // what the engine holds of its own for it
    int lean_sends = 0;       // sends made by send_lean()
    bool paused = false, shut = false, closed = false;
    int peer_checks = 0;
  };

  Clock::time_point clock = Clock::time_point() + std::chrono::hours(1);
  std::deque<Event> queued;
  std::vector<Event> this_turn;
  std::size_t pos = 0;
  std::map<std::uint32_t, Socket> sockets;
  std::map<std::uintptr_t, std::uint32_t> id_of;
  std::vector<int> waits;
  bool accepting = true;
  int trims = 0;
  std::vector<std::uintptr_t> refused;
  std::string held;  // the bytes of the last kData event

  Clock::time_point now() const { return clock; }
  void set_accepting(bool on) { accepting = on; }
  void wait(int timeout_ms) {
    waits.push_back(timeout_ms);
    this_turn.assign(queued.begin(), queued.end());
    queued.clear();
    pos = 0;
  }
  bool next(Event& e) {
    // The bytes of the last event are gone once the driver asks again.
    std::fill(held.begin(), held.end(), '#');
    if (pos == this_turn.size()) return false;
    e = this_turn[pos++];
    if (e.kind == EventKind::kData) {
      held.assign(e.data, e.size);
      e.data = held.data();
    }
    return true;
  }
  void add(std::uint32_t id, std::uintptr_t handle) {
    sockets[id] = Socket{};
    id_of[handle] = id;
  }
  std::size_t send(std::uint32_t id, const char* data, std::size_t size) {
    Socket& s = sockets[id];
    std::size_t n = std::min(size, s.room);
    s.sent.append(data, n);
    s.room -= std::min(s.room, n);
    if (n < size) s.waiting = size - n;
    return n;
  }
  std::size_t send_lean(std::uint32_t id, const char* data, std::size_t size) {
    ++sockets[id].lean_sends;
    return send(id, data, size);
  }
  void pause(std::uint32_t id) { sockets[id].paused = true; }
  void resume(std::uint32_t id) { sockets[id].paused = false; }
  void shutdown_send(std::uint32_t id) { sockets[id].shut = true; }
  void close(std::uint32_t id) { sockets[id].closed = true; }
  void refuse(std::uintptr_t handle) { refused.push_back(handle); }
  void check_peer(std::uint32_t id) { ++sockets[id].peer_checks; }
  std::size_t held_bytes(std::uint32_t id) { return sockets[id].held; }
  void trim() { ++trims; }
};

Event accepted(std::uintptr_t handle) {
  Event e;
  e.kind = EventKind::kAccepted;
  e.handle = handle;
  return e;
}

Event data(std::uint32_t id, const std::string& bytes) {
  static std::deque<std::string> keep;  // the fake copies them at next()
  keep.push_back(bytes);
  Event e;
  e.kind = EventKind::kData;
  e.id = id;
  e.data = keep.back().data();
  e.size = keep.back().size();
  return e;
}

Event of(EventKind kind, std::uint32_t id) {
  Event e;
  e.kind = kind;
  e.id = id;
  return e;
}

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

std::string reply_bytes() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Tue, 15 Dec 2026 08:00:00 "
         "GMT\r\nContent-Length: 6\r\n\r\nhello\n";
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    machine.wall_clock = fixed_clock;
    machine.http_date = fixed_date;
    settings.header_timeout_ms = 5000;
    settings.close_linger_ms = 500;
    settings.idle_release_ms = 2000;
    driver.os_aborted_accept = [](const std::error_code& ec) { return ec.value() == ECONNABORTED; };
    driver.os_resource_exhaustion = [](const std::error_code& ec) { return ec.value() == EMFILE; };
    driver.release_memory = [this] { ++memory_releases; };
  }

  // Queues `events`, runs one turn at the current time, then moves the
  // clock on by `later`.
  void turn(std::vector<Event> events = {}, milliseconds later = milliseconds(0)) {
    for (auto& e : events) engine.queued.push_back(e);
    driver.turn();
    engine.clock += later;
  }
  void advance(milliseconds by) {
    engine.clock += by;
    driver.turn();
  }

  FakeEngine engine;
  http::ConnectionSettings machine;
  DriverSettings settings;
  LineSink failures = [this](std::string_view line) { failure_lines.emplace_back(line); };
  LineSink diagnostics = [this](std::string_view line) { diagnostic_lines.emplace_back(line); };
  std::vector<std::string> failure_lines, diagnostic_lines;
  int memory_releases = 0;
  Driver<FakeEngine> driver{engine,   routes(),    machine,      settings,
                            failures, diagnostics, "127.0.0.1:1"};
};

TEST_F(DriverTest, HeaderDeadlinesExpireInTheOrderTheyStarted) {
  // Three connections accepted a second apart say nothing; each is closed
  // five seconds after its own accept, the earliest first, and the wait
  // before each turn is the time to the next deadline.
  for (std::uintptr_t h = 1; h <= 3; ++h) turn({accepted(h)}, milliseconds(1000));
  EXPECT_EQ(driver.live_connections(), 3u);
  std::vector<std::uint32_t> closed_at_second;
  for (int second = 3; second <= 8; ++second) {
    advance(milliseconds(second == 3 ? 0 : 1000));
    for (auto& [id, s] : engine.sockets) {
      if (s.closed && std::find(closed_at_second.begin(), closed_at_second.end(), id) ==
                          closed_at_second.end()) {
        closed_at_second.push_back(id);
        EXPECT_EQ(second, 5 + static_cast<int>(id)) << "connection " << id;
        EXPECT_EQ(s.sent, "");  // nothing of a request came: a silent close
      }
    }
  }
  EXPECT_EQ(closed_at_second, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(engine.waits[3], 2000);  // at second 3, the first deadline is at 5
  EXPECT_EQ(driver.live_connections(), 0u);
}

TEST_F(DriverTest, ALaterRequestsDeadlineRunsFromItsFourthByte) {
  turn({accepted(1)});
  turn({data(0, std::string(kRequest))}, milliseconds(10000));  // idle for 10 s: fine
  turn({data(0, "GET /")}, milliseconds(4999));
  advance(milliseconds(0));
  EXPECT_FALSE(engine.sockets[0].closed);
  advance(milliseconds(1));
  EXPECT_TRUE(engine.sockets[0].closed);
  EXPECT_EQ(engine.sockets[0].sent.substr(reply_bytes().size(), 24), "HTTP/1.1 400 Bad Request");
}

TEST_F(DriverTest, RepliesThatDoNotFitHoldBackThePipeline) {
  // 4,000 pipelined requests in one read: the socket takes 100 KiB at
  // first, so the connection stops receiving until the rest has gone, and
  // what is left of the read must not depend on the engine's buffer, which
  // the fake overwrites at the next event.
  std::string pipeline;
  for (int i = 0; i < 4000; ++i) pipeline += kRequest;
  turn({accepted(1)});
  engine.sockets[0].room = 100 * 1024;
  turn({data(0, pipeline)});
  FakeEngine::Socket& s = engine.sockets[0];
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.sent.size(), 100u * 1024);
  EXPECT_GT(s.waiting, 0u);
  // The engine finishes the send and says so; the driver goes on, a turn's
  // share of batches at a time.
  for (int round = 0; round < 200 && s.sent.size() < 4000 * reply_bytes().size(); ++round) {
    if (s.waiting == 0) {
      turn();
      continue;
    }
    s.sent.append(s.waiting, '.');  // stands for the bytes the engine sent later
    s.waiting = 0;
    s.room = 100 * 1024;
    turn({of(EventKind::kSent, 0)});
  }
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.sent.size(), 4000 * reply_bytes().size());
  EXPECT_EQ(s.sent.substr(s.sent.size() - reply_bytes().size()), reply_bytes());
  EXPECT_FALSE(s.closed);
}

// Once a turn has made its share of replies, a pipelining connection makes
// one batch a turn; a request beside it is answered in the same turn, and
// the pipeline goes on in the next turns without a wait in between.
TEST_F(DriverTest, APipelineMakesATurnsShareOfRepliesBesideOtherConnections) {
  constexpr std::size_t kShare = Driver<FakeEngine>::kTurnOutputBytes;
  std::string pipeline;
  for (int i = 0; i < 8000; ++i) pipeline += kRequest;
  turn({accepted(1), accepted(2)});
  turn({data(0, pipeline), data(1, std::string(kRequest))});
  const std::size_t after_one = engine.sockets[0].sent.size();
  EXPECT_GE(after_one, kShare);
  EXPECT_LT(after_one, kShare + 2 * http::kMaxBatchBytes);
  EXPECT_EQ(engine.sockets[1].sent, reply_bytes());
  turn();
  EXPECT_EQ(engine.waits.back(), 0);  // no sleep before the next batches
  EXPECT_GT(engine.sockets[0].sent.size(), after_one);
  EXPECT_LT(engine.sockets[0].sent.size(), after_one + kShare + 2 * http::kMaxBatchBytes);
}

// However many connections are busy, a turn makes about its share of
// replies: past it, a connection with more than a light step to make waits
// for the next turn, and those that waited go first then. Each connection
// gets every reply to its own requests, in order.
TEST_F(DriverTest, ATurnsRepliesDoNotGrowWithTheBusyConnections) {
  constexpr std::size_t kShare = Driver<FakeEngine>::kTurnOutputBytes;
  constexpr std::size_t kMostInATurn = 2 * (kShare + http::kMaxBatchBytes);
  constexpr int kConns = 60;
  const std::string kib_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Tue, 15 Dec 2026 08:00:00 "
      "GMT\r\nContent-Length: 1024\r\n\r\n" +
      std::string(1024, 'k');
  std::vector<Event> accepts;
  for (int i = 0; i < kConns; ++i) accepts.push_back(accepted(static_cast<std::uintptr_t>(i + 1)));
  turn(accepts);
  std::vector<Event> pipelines;
  std::vector<std::string> expected(kConns);
  std::size_t all = 0;
  for (int i = 0; i < kConns; ++i) {
    std::string pipeline;
    for (int j = 0; j < 400; ++j) {
      const bool kib = (i + j) % 5 == 0;  // each connection its own mix
      pipeline += kib ? std::string("GET /kib HTTP/1.1\r\nHost: x\r\n\r\n") : std::string(kRequest);
      expected[i] += kib ? kib_reply : reply_bytes();
    }
    all += expected[i].size();
    pipelines.push_back(data(engine.id_of[static_cast<std::uintptr_t>(i + 1)], pipeline));
  }
  auto sent = [&] {
    std::size_t n = 0;
    for (const auto& [id, s] : engine.sockets) n += s.sent.size();
    return n;
  };
  turn(pipelines);
  EXPECT_LT(sent(), kShare + 2 * http::kMaxBatchBytes);
  for (int t = 0; t < 200 && sent() < all; ++t) {
    const std::size_t before = sent();
    turn();
    EXPECT_LT(sent() - before, kMostInATurn) << "turn " << t;
  }
  for (int i = 0; i < kConns; ++i) {
    const FakeEngine::Socket& s = engine.sockets[engine.id_of[static_cast<std::uintptr_t>(i + 1)]];
    EXPECT_TRUE(s.sent == expected[i]) << "connection " << i << ": " << s.sent.size() << " of "
                                       << expected[i].size() << " bytes";
    EXPECT_FALSE(s.paused) << "connection " << i;
  }
}

// Busy connections that send again whenever they are read: each turn's
// events fill its share, and the ones that waited still take their turns
// in order, none passed for good by those that come after them.
TEST_F(DriverTest, ConnectionsThatWaitKeepTheirPlaces) {
  constexpr int kConns = 40;
  std::string pipeline;  // about 125 KiB of replies
  for (int j = 0; j < 1150; ++j) pipeline += kRequest;
  std::vector<Event> accepts;
  for (int i = 0; i < kConns; ++i) accepts.push_back(accepted(static_cast<std::uintptr_t>(i + 1)));
  turn(accepts);
  std::vector<int> last_served(kConns, 0), longest_wait(kConns, 0);
  std::vector<std::size_t> sent_before(kConns, 0);
  for (int t = 1; t <= 120; ++t) {
    std::vector<Event> events;
    for (int i = 0; i < kConns; ++i) {
      const std::uint32_t id = engine.id_of[static_cast<std::uintptr_t>(i + 1)];
      if (!engine.sockets[id].paused) events.push_back(data(id, pipeline));
    }
    turn(events);
    for (int i = 0; i < kConns; ++i) {
      const std::uint32_t id = engine.id_of[static_cast<std::uintptr_t>(i + 1)];
      const std::size_t now = engine.sockets[id].sent.size();
      if (now > sent_before[i]) last_served[i] = t;
      longest_wait[i] = std::max(longest_wait[i], t - last_served[i]);
      sent_before[i] = now;
    }
  }
  // About two connections' replies fit in a share, so each of the forty
  // waits a dozen turns or so for its next (at most 15 here), not for ever.
  for (int i = 0; i < kConns; ++i) EXPECT_LE(longest_wait[i], 20) << "connection " << i;
}

// A connection that made its batch waits for its next turn, paused; bytes
// that were in flight to it, or its peer's end, come before that turn. They
// wait with it: its replies keep their order, it is read again once it has
// answered, and it does not step on a machine it gave back meanwhile.
TEST_F(DriverTest, WhatComesToAConnectionWaitingForItsTurnWaitsWithIt) {
  constexpr std::size_t kShare = Driver<FakeEngine>::kTurnOutputBytes;
  const std::size_t requests = kShare / reply_bytes().size() + 100;
  std::string pipeline;
  for (std::size_t i = 0; i < requests; ++i) pipeline += kRequest;
  for (EventKind after : {EventKind::kData, EventKind::kEnded}) {
    SCOPED_TRACE(after == EventKind::kData ? "more bytes" : "the peer's end");
    turn({accepted(static_cast<std::uintptr_t>(after) + 1)});
    const std::uint32_t id = engine.id_of[static_cast<std::uintptr_t>(after) + 1];
    FakeEngine::Socket& s = engine.sockets[id];
    turn({data(id, pipeline)});
    ASSERT_TRUE(s.paused);
    ASSERT_LT(s.sent.size(), requests * reply_bytes().size());
    turn({after == EventKind::kData ? data(id, std::string(kRequest)) : of(EventKind::kEnded, id)});
    const std::size_t answered = after == EventKind::kData ? requests + 1 : requests;
    std::string all;
    for (std::size_t i = 0; i < answered; ++i) all += reply_bytes();
    EXPECT_EQ(s.sent, all);
    if (after == EventKind::kData) {
      EXPECT_FALSE(s.paused);
      EXPECT_FALSE(s.closed);
    } else {
      EXPECT_TRUE(s.closed);
    }
  }
}

TEST_F(DriverTest, AnOversizedHeadIsRefusedThenLingersAndCloses) {
  turn({accepted(1)});
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024 + 8192, 'a');
  turn({data(0, head)}, milliseconds(100));
  FakeEngine::Socket& s = engine.sockets[0];
  EXPECT_EQ(s.sent.substr(0, 12), "HTTP/1.1 431");
  EXPECT_TRUE(s.shut);
  EXPECT_FALSE(s.closed);
  turn({data(0, "more bytes, dropped")}, milliseconds(399));
  advance(milliseconds(0));
  EXPECT_FALSE(s.closed);
  advance(milliseconds(1));
  EXPECT_TRUE(s.closed);
}

TEST_F(DriverTest, LingerEndsEarlyWhenThePeerCloses) {
  turn({accepted(1)});
  turn({data(0, "GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024 + 8192, 'a'))});
  turn({of(EventKind::kEnded, 0)});
  EXPECT_TRUE(engine.sockets[0].closed);
}

TEST_F(DriverTest, ThePeersCloseWhileRepliesWaitEndsTheConnectionAfterThem) {
  turn({accepted(1)});
  engine.sockets[0].room = 10;
  turn({data(0, std::string(kRequest))});
  turn({of(EventKind::kEnded, 0)});
  EXPECT_FALSE(engine.sockets[0].closed);  // the reply is still leaving
  turn({of(EventKind::kSent, 0)});
  EXPECT_TRUE(engine.sockets[0].closed);
}

// Bytes that leave a connection waiting for more with nothing sent (a head
// or a body cut short) have the engine ask after the peer, since only a
// send would otherwise find it gone; a reply sent, or one waiting for room,
// needs no asking.
TEST_F(DriverTest, BytesThatLeaveAConnectionWaitingWithNothingSentAskAfterThePeer) {
  struct Case {
    std::string bytes;
    std::size_t room;
    int checks;
  };
  const std::size_t all = static_cast<std::size_t>(-1);
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  const Case cases[] = {
      {std::string(kRequest), all, 0},               // answered
      {std::string(kRequest), 10, 0},                // the answer waits for room
      {"GET / HT", all, 1},                          // a head cut short
      {post + "ab", all, 1},                         // a body cut short
      {std::string(kRequest) + "GET / HT", all, 0},  // answered, then a head begun
  };
  std::uintptr_t handle = 100;
  for (const Case& c : cases) {
    turn({accepted(handle)});
    const std::uint32_t id = engine.id_of[handle++];
    engine.sockets[id].room = c.room;
    turn({data(id, c.bytes)});
    EXPECT_EQ(engine.sockets[id].peer_checks, c.checks) << c.bytes;
  }
}

TEST_F(DriverTest, IdleConnectionsGiveBackTheirMachinesThenMemoryGoesBack) {
  // Twenty connections answered once give their machines back at once;
  // used again, they keep them for idle_release_ms between requests.
  for (std::uintptr_t h = 1; h <= 20; ++h) turn({accepted(h)});
  std::vector<Event> requests;
  for (std::uint32_t id = 0; id < 20; ++id) requests.push_back(data(id, std::string(kRequest)));
  turn(requests);
  for (std::uint32_t id = 0; id < 20; ++id) EXPECT_EQ(driver.conn(id)->machine, nullptr);
  turn(requests);
  for (std::uint32_t id = 0; id < 20; ++id) EXPECT_NE(driver.conn(id)->machine, nullptr);
  advance(milliseconds(1999));
  EXPECT_NE(driver.conn(0)->machine, nullptr);
  advance(milliseconds(1));
  for (std::uint32_t id = 0; id < 20; ++id) EXPECT_EQ(driver.conn(id)->machine, nullptr);
  EXPECT_EQ(memory_releases, 0);  // forty releases in the last seconds: still busy
  advance(milliseconds(1000));
  advance(milliseconds(1000));
  EXPECT_EQ(memory_releases, 1);
  turn({data(3, std::string(kRequest))});
  EXPECT_EQ(engine.sockets[3].sent, reply_bytes() + reply_bytes() + reply_bytes());
}

// The records and machines of connections that ended, mid-body, refused or
// answered and closed, serve the next connections as new ones: each is
// answered by itself, and a silent one's deadline runs from its own accept.
// Once the burst is over they go too.
TEST_F(DriverTest, EndedConnectionsLeaveTheirRecordsAndMachinesToNewOnes) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  const std::string reply_10 =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: Tue, 15 Dec 2026 08:00:00 "
      "GMT\r\nContent-Length: 6\r\n\r\nhello\n";
  turn({accepted(1), accepted(2), accepted(3)});
  turn({data(0, post), data(1, "BAD\r\n"), data(2, "GET / HTTP/1.0\r\n\r\n")});
  turn({of(EventKind::kEnded, 0)});
  EXPECT_EQ(driver.live_connections(), 0u);
  // Three records, two machines: the third connection's bytes came after
  // the refused one had left its machine.
  EXPECT_EQ(driver.spares(), 5u);

  turn({accepted(11), accepted(12), accepted(13)}, milliseconds(100));
  const std::uint32_t a = engine.id_of[11], b = engine.id_of[12], c = engine.id_of[13];
  EXPECT_EQ(driver.spares(), 2u);  // the records are taken, the machines when bytes come
  turn({data(a, std::string(kRequest)), data(b, "GET / HTTP/1.0\r\n\r\n")});
  EXPECT_EQ(engine.sockets[a].sent, reply_bytes());
  EXPECT_FALSE(engine.sockets[a].closed);
  EXPECT_EQ(engine.sockets[b].sent, reply_10);
  EXPECT_TRUE(engine.sockets[b].closed);
  advance(milliseconds(4899));
  EXPECT_EQ(driver.spares(), 0u);  // given back with the memory once the burst was over
  EXPECT_FALSE(engine.sockets[c].closed);
  advance(milliseconds(1));
  EXPECT_TRUE(engine.sockets[c].closed);
  EXPECT_EQ(engine.sockets[c].sent, "");
  EXPECT_GE(memory_releases, 1);
  turn({data(a, std::string(kRequest))});
  EXPECT_EQ(engine.sockets[a].sent, reply_bytes() + reply_bytes());
}

TEST_F(DriverTest, AcceptBacksOffWhenOutOfDescriptorsAndSkipsAbortedOnes) {
  Event aborted;
  aborted.kind = EventKind::kAcceptFailed;
  aborted.error = std::error_code(ECONNABORTED, std::system_category());
  Event exhausted = aborted;
  exhausted.error = std::error_code(EMFILE, std::system_category());
  turn({aborted});
  EXPECT_TRUE(engine.accepting);
  EXPECT_TRUE(diagnostic_lines.empty());
  turn({exhausted});
  EXPECT_FALSE(engine.accepting);
  turn({exhausted}, milliseconds(0));
  ASSERT_EQ(diagnostic_lines.size(), 2u);
  EXPECT_NE(diagnostic_lines[0].find("trying again in 5 ms"), std::string::npos);
  EXPECT_NE(diagnostic_lines[1].find("trying again in 10 ms"), std::string::npos);
  advance(milliseconds(10));
  EXPECT_TRUE(engine.accepting);
  EXPECT_TRUE(failure_lines.empty());

  Event broken = aborted;
  broken.error = std::error_code(EBADF, std::system_category());
  turn({broken});
  ASSERT_EQ(failure_lines.size(), 1u);
  EXPECT_EQ(failure_lines[0].rfind("accept tcp 127.0.0.1:1: accept: ", 0), 0u);
}

}  // namespace

// The serving threads use the preferred engine only if every one of them
// could set it up; one that could not sends them all to the fallback.
// A head that the memory budget cannot carry: the connection is parked (no
// longer read), its header deadline runs on and gives the outcome of the
// head as far as it came, and the budget is whole again after it. A
// connection beside it with an ordinary request is served at once.
TEST_F(DriverTest, AHeadPastTheBudgetIsParkedAndStillMeetsItsDeadline) {
  MemoryBudget budget(64 * 1024);
  driver.budget = &budget;
  turn({accepted(1), accepted(2)});
  turn({data(0, "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ")});
  for (int i = 0; i < 16 && !engine.sockets[0].paused; ++i) {
    turn({data(0, std::string(8 * 1024, 'a'))});
  }
  EXPECT_TRUE(engine.sockets[0].paused);
  EXPECT_EQ(driver.parked_connections(), 1u);
  turn({data(1, std::string(kRequest))});
  EXPECT_EQ(engine.sockets[1].sent, reply_bytes());
  // Bytes that were on their way when it was parked are kept, not judged.
  turn({data(0, "aaaa\r\n\r\n")}, milliseconds(5000));
  advance(milliseconds(0));
  EXPECT_TRUE(engine.sockets[0].closed);
  EXPECT_EQ(engine.sockets[0].sent, "");  // a field line cut after its colon: silent
  EXPECT_TRUE(budget.has_room(64 * 1024));
}

// Parked connections go on once memory comes back: here when the head that
// held the budget is complete and answered.
TEST_F(DriverTest, AParkedConnectionGoesOnOnceMemoryComesBack) {
  // Input past the allowance is stepped on while the budget could carry a
  // reply twice its size: the first head fits, the second does not.
  MemoryBudget budget(160 * 1024);
  driver.budget = &budget;
  turn({accepted(1), accepted(2)});
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ";
  turn({data(0, start + std::string(40 * 1024, 'a'))});
  turn({data(1, start + std::string(70 * 1024, 'b'))});
  EXPECT_FALSE(engine.sockets[0].paused);
  EXPECT_TRUE(engine.sockets[1].paused);
  turn({data(0, "\r\n\r\n")});
  EXPECT_EQ(engine.sockets[0].sent, reply_bytes());
  advance(milliseconds(10));
  EXPECT_FALSE(engine.sockets[1].paused);
  EXPECT_EQ(driver.parked_connections(), 0u);
  turn({data(1, "\r\n\r\n")});
  EXPECT_EQ(engine.sockets[1].sent, reply_bytes());
}

// A parked connection whose request came whole while it waited, and whose
// reply cannot get memory once it is woken: it is closed, as any connection
// whose allocation fails, rather than left paused with nothing to wake it.
TEST_F(DriverTest, AWokenConnectionWhoseReplyGetsNoMemoryIsClosed) {
  MemoryBudget budget(160 * 1024);
  driver.budget = &budget;
  turn({accepted(1), accepted(2)});
  turn({data(0, "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40 * 1024, 'a'))});
  turn({data(1, "GET /no-memory HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70 * 1024, 'b'))});
  ASSERT_TRUE(engine.sockets[1].paused);
  // The first head ends and gives its memory back; the parked one's end is
  // kept for when it is woken.
  turn({data(0, "\r\n\r\n"), data(1, "\r\n\r\n")});
  EXPECT_EQ(engine.sockets[0].sent, reply_bytes());
  advance(milliseconds(10));
  EXPECT_TRUE(engine.sockets[1].closed);
  EXPECT_EQ(driver.parked_connections(), 0u);
  turn({data(0, std::string(kRequest))});
  EXPECT_EQ(engine.sockets[0].sent, reply_bytes() + reply_bytes());
  EXPECT_TRUE(failure_lines.empty());
}

// What the engine holds of its own for a connection (a copy of a reply the
// socket has no room for) is charged like the driver's own memory: beside
// it, a head past the allowance waits, and goes on once it has gone.
TEST_F(DriverTest, WhatTheEngineHoldsForAConnectionIsChargedToo) {
  MemoryBudget budget(160 * 1024);
  driver.budget = &budget;
  turn({accepted(1), accepted(2)});
  engine.sockets[0].held = 150 * 1024;
  turn({data(0, std::string(kRequest))});
  EXPECT_EQ(engine.sockets[0].sent, reply_bytes());
  turn({data(1, "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40 * 1024, 'a'))});
  EXPECT_TRUE(engine.sockets[1].paused);
  engine.sockets[0].held = 0;
  turn({data(0, std::string(kRequest))});
  advance(milliseconds(10));
  EXPECT_FALSE(engine.sockets[1].paused);
  turn({data(1, "\r\n\r\n")});
  EXPECT_EQ(engine.sockets[1].sent, reply_bytes());
}

// A connection that ended with a large unfinished head gives its buffer
// back with its charge: the record kept for the next connection holds no
// more than an allowance, which the budget does not see.
TEST_F(DriverTest, AnEndedConnectionsLargeBufferGoesWithItsCharge) {
  MemoryBudget budget(1024 * 1024);
  driver.budget = &budget;
  turn({accepted(1), accepted(2)});
  turn({data(0, "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ")});
  for (int i = 0; i < 12; ++i) turn({data(0, std::string(8 * 1024, 'a'))});
  EXPECT_FALSE(budget.has_room(1024 * 1024));
  turn({data(1, "GET / HTTP/1.1\r\nHost: x\r\n")});  // unfinished, within the allowance
  turn({of(EventKind::kEnded, 0), of(EventKind::kEnded, 1)});
  EXPECT_EQ(driver.live_connections(), 0u);
  EXPECT_TRUE(budget.has_room(1024 * 1024));
  EXPECT_LE(driver.spare_input_bytes(), 2 * MemoryBudget::kFreeBytes);
  EXPECT_GT(driver.spare_input_bytes(), 0u);  // the small one keeps its buffer
}

// While the budget is spent, a connection that does not read its replies
// holds one small batch of them rather than a full one, and it goes
// without an engine's copy; with room again, batches are full.
TEST_F(DriverTest, BatchesAreSmallWhileTheBudgetIsSpent) {
  constexpr std::size_t kLean = Driver<FakeEngine>::kLeanBatchBytes;
  constexpr std::size_t kBudget = 1024 * 1024;
  MemoryBudget budget(kBudget);
  driver.budget = &budget;
  std::string pipeline;  // within a connection's allowance, its replies past a full batch
  for (int i = 0; i < 200; ++i) pipeline += "GET /kib HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::size_t reply_size = 104 + 1024;  // its head and body
  turn({accepted(1), accepted(2), accepted(3)});
  for (std::uint32_t id : {0u, 1u, 2u}) engine.sockets[id].room = 0;  // never read
  turn({data(0, pipeline)});
  EXPECT_GE(engine.sockets[0].waiting, http::kMaxBatchBytes);
  budget.charge(kBudget);  // what other connections hold
  turn({data(1, pipeline)});
  EXPECT_GE(engine.sockets[1].waiting, kLean);
  EXPECT_LT(engine.sockets[1].waiting, kLean + reply_size);
  budget.give_back(kBudget);
  turn({data(2, pipeline)});
  EXPECT_GE(engine.sockets[2].waiting, http::kMaxBatchBytes);
  EXPECT_EQ(engine.sockets[0].lean_sends, 0);
  EXPECT_GT(engine.sockets[1].lean_sends, 0);
  EXPECT_EQ(engine.sockets[2].lean_sends, 0);
}

// An allocation that fails ends the connection it was for; the driver and
// the other connections go on.
TEST_F(DriverTest, AFailedAllocationEndsOnlyItsConnection) {
  turn({accepted(1), accepted(2)});
  turn({data(0, "GET /no-memory HTTP/1.1\r\nHost: x\r\n\r\n"), data(1, std::string(kRequest))});
  EXPECT_TRUE(engine.sockets[0].closed);
  EXPECT_EQ(engine.sockets[1].sent, reply_bytes());
  EXPECT_FALSE(engine.sockets[1].closed);
  EXPECT_EQ(driver.live_connections(), 1u);
  EXPECT_TRUE(failure_lines.empty());
}

TEST(EngineChoiceTest, ThreadsAgreeOnlyWhenEveryOneCouldSetItsEngineUp) {
  struct Case {
    unsigned threads;
    int failing;  // the thread whose engine could not be set up, or -1
  };
  for (const Case& c : {Case{1, -1}, Case{1, 0}, Case{4, -1}, Case{4, 0}, Case{4, 3}}) {
    EngineChoice choice(c.threads);
    std::vector<int> answers(c.threads, -1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < c.threads; ++i) {
      threads.emplace_back(
          [&, i] { answers[i] = choice.all_usable(static_cast<int>(i) != c.failing) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    const int expected = c.failing < 0 ? 1 : 0;
    EXPECT_EQ(answers, std::vector<int>(c.threads, expected))
        << c.threads << " threads, failing " << c.failing;
  }
}
