// stall-probe THREADS SECONDS: does this machine take a busy thread off its
// processor without the kernel here knowing?
//
// Each thread spins reading the monotonic clock and its own CPU time. A gap
// between two readings with no CPU time of its own in it and no context
// switch means the processor itself stopped for this system (a virtual
// machine whose host ran something else), not that the kernel here
// scheduled another task. Run it with as many threads as cores and with
// fewer: a machine that stalls only when every core is busy makes every
// timing measured under a crowd that fills the cores look worse than the
// server made it.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long switches() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_nvcsw + r.ru_nivcsw;
}

struct Found {
  int gaps = 0;           // over 1 ms
  int unseen = 0;         // of them: no CPU time of its own, no switch
  double worst = 0;       // ms
  double worst_unseen = 0;
};

void spin(double seconds, Found& found) {
  const double end = ms(CLOCK_MONOTONIC) + seconds * 1e3;
  double last = ms(CLOCK_MONOTONIC);
  double last_cpu = ms(CLOCK_THREAD_CPUTIME_ID);
  long last_switches = switches();
  for (;;) {
    const double t = ms(CLOCK_MONOTONIC);
    const double cpu = ms(CLOCK_THREAD_CPUTIME_ID);
    const long sw = switches();
    const double gap = t - last;
    if (gap > 1.0) {
      ++found.gaps;
      if (gap > found.worst) found.worst = gap;
      if (sw == last_switches && cpu - last_cpu < gap / 4) {
        ++found.unseen;
        if (gap > found.worst_unseen) found.worst_unseen = gap;
      }
    }
    last = t;
    last_cpu = cpu;
    last_switches = sw;
    if (t > end) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stall-probe THREADS SECONDS\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (threads < 1 || threads > 1024 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "stall-probe: THREADS 1..1024, SECONDS up to 600\n");
    return 2;
  }
  std::vector<Found> found(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (Found& f : found) running.emplace_back(spin, seconds, std::ref(f));
  for (std::thread& t : running) t.join();
  Found all;
  for (const Found& f : found) {
    all.gaps += f.gaps;
    all.unseen += f.unseen;
    if (f.worst > all.worst) all.worst = f.worst;
    if (f.worst_unseen > all.worst_unseen) all.worst_unseen = f.worst_unseen;
  }
  std::printf(
      "%d threads, %.1f s: %d gaps over 1 ms, the longest %.2f ms; %d of them unseen by this "
      "system (no CPU time, no switch), the longest %.2f ms\n",
      threads, seconds, all.gaps, all.worst, all.unseen, all.worst_unseen);
  return 0;
}
