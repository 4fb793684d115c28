// Tests for the platform layer's threads: a serving thread started through
// os::start_thread never takes the stop signals, and starting one leaves the
// caller's own signal mask as it was; serving threads that give memory back
// at the same moment do not break the heap.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <csignal>
#include <cstdlib>
#include <latch>
#include <pthread.h>
#include <thread>
#include <vector>

#include "lib/os/os.hpp"

namespace {

sigset_t current_mask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

TEST(StartThreadTest, StopSignalsAreBlockedOnTheNewThreadOnly) {
  const sigset_t before = current_mask();
  ASSERT_FALSE(sigismember(&before, SIGINT));
  ASSERT_FALSE(sigismember(&before, SIGTERM));

  sigset_t on_thread;
  sigemptyset(&on_thread);
  os::start_thread([&on_thread] { on_thread = current_mask(); }).join();

  EXPECT_TRUE(sigismember(&on_thread, SIGINT));
  EXPECT_TRUE(sigismember(&on_thread, SIGTERM));
  const sigset_t after = current_mask();
  EXPECT_FALSE(sigismember(&after, SIGINT));
  EXPECT_FALSE(sigismember(&after, SIGTERM));
}

// Every serving thread gives memory back when its burst is over, and the
// bursts end together. Run in a process of its own, so that these are the
// process's first calls: the heap's set-up on the first call is what two
// threads at once broke (under AddressSanitizer).
TEST(ReleaseFreeMemoryTest, ThreadsCallingAtTheSameMomentAreSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&start] {
            start.arrive_and_wait();
            os::release_free_memory();
          });
        }
        for (std::thread& t : threads) t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#endif
