// Tests for the platform layer's threads: a serving thread started through
// os::start_thread never takes the stop signals, and starting one leaves the
// caller's own signal mask as it was.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <csignal>
#include <pthread.h>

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

}  // namespace

#endif
