# Counts the system calls of one program's own threads in an strace log
# (strace -f -tt -o FILE), split where the main thread begins a wait
# between cycles (clock_nanosleep for a plain sleep; timerfd_settime where
# the wait arms a timer, as the agent's does): those before the first wait
# (start-up and the first cycle) and those per later cycle. The call that
# marks the wait is not counted; the rest of a wait's calls (the agent's
# timerfd_create, poll and close) are.
# The probe's processes (anything that calls execve after the program
# itself) are left out, as the process CPU clock leaves them out.
#
# With -v aside="futex poll" it also sums those calls apart ("timing": how
# many there are depends on how threads and the probe's processes meet in
# time) from all the others ("fixed": the same in every cycle).
#
# usage: awk [-v aside="CALL ..."] -f bench/syscalls_per_cycle.awk FILE FILE
#        (the same file twice)
BEGIN { split(aside, names, " "); for (i in names) timing[names[i]] = 1 }
FNR == 1 && NR == 1 { main = $1 }
NR == FNR {
  if ($3 ~ /^execve\(/ && $1 != main) child[$1] = 1
  next
}
{
  if ($1 in child) next
  call = $0
  sub(/^[0-9]+ +[0-9:.]+ +/, "", call)
  if (call ~ /^(<\.\.\.|\+\+\+|---)/) next   # resumed calls, exits, signals
  sub(/\(.*/, "", call)
  if ($1 == main && (call == "clock_nanosleep" || call == "timerfd_settime")) { ++sleeps; next }
  if (sleeps == 0) ++first[call]; else ++later[call]
  total[call] = 1
}
END {
  cycles = sleeps - 1   # the last wait is cut short by the end of the trace
  if (cycles < 1) { print "fewer than two cycles traced"; exit 1 }
  printf "%-20s %8s %12s\n", "call", "start-up", "per cycle"
  for (call in total) {
    printf "%-20s %8d %12.1f\n", call, first[call], later[call] / cycles
    sumFirst += first[call]; sumLater += later[call]
  }
  printf "%-20s %8d %12.1f   (%d later cycles)\n", "all", sumFirst, sumLater / cycles, cycles
  if (aside == "") exit
  for (call in total) {
    part = (call in timing) ? "timing" : "fixed"
    partFirst[part] += first[call]; partLater[part] += later[call]
  }
  printf "%-20s %8d %12.1f   (%s)\n", "timing", partFirst["timing"], partLater["timing"] / cycles, aside
  printf "%-20s %8d %12.1f   (all others)\n", "fixed", partFirst["fixed"], partLater["fixed"] / cycles
}
