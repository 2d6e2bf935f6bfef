/* Prints the CPU time, in nanoseconds, that each given process has used so
 * far: every thread it ever had, exited ones included, its children not.
 * The process CPU clock is exact, where per-thread sums miss threads that
 * have ended and utime/stime come in 10 ms ticks.
 *
 * usage: cpu_clock PID...      (one figure per line, "-" for a PID gone) */
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PID...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    clockid_t clock;
    struct timespec used;
    if (clock_getcpuclockid((pid_t)atoi(argv[i]), &clock) != 0 || clock_gettime(clock, &used) != 0) {
      puts("-");
      continue;
    }
    printf("%lld\n", (long long)used.tv_sec * 1000000000LL + used.tv_nsec);
  }
  return 0;
}
