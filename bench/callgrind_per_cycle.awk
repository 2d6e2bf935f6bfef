# Counts user-space instructions and heap allocations per cycle in the
# files callgrind writes with --dump-before=*clock_nanosleep* (one per sleep
# of the main thread: FILE.1 is start-up and the first cycle, FILE.2 onwards
# one later cycle each; the file without a number, the last sleep cut short,
# is left out by the caller). An allocation is a call to malloc, calloc,
# realloc, aligned_alloc or posix_memalign from outside them (operator new
# and libc's own buffers alike, each counted once).
#
# usage: awk -f bench/callgrind_per_cycle.awk FILE.1 FILE.2 ... FILE.N
# Prints the start-up figures, each later cycle's, and their mean.
BEGIN {
  split("malloc calloc realloc aligned_alloc posix_memalign", names, " ")
  for (i in names) allocator[names[i]] = 1
}
FNR == 1 { ++files; file[files] = FILENAME }
/^summary: / { instructions[files] = $2 }
# Names are compressed: "fn=(12) malloc" names id 12, a later "fn=(12)"
# refers to it.
/^c?fn=\(/ {
  id = $0
  sub(/^c?fn=\(/, "", id)
  sub(/\).*/, "", id)
  name = $0
  if (sub(/^c?fn=\([0-9]+\) /, "", name)) known[id] = name
  if ($0 ~ /^fn=/) caller = known[id]; else callee = known[id]
  next
}
/^calls=/ {
  if ((callee in allocator) && !(caller in allocator)) {
    count = $0
    sub(/^calls=/, "", count)
    sub(/ .*/, "", count)
    allocations[files] += count
  }
}
END {
  if (files < 2) { print "fewer than two cycles dumped"; exit 1 }
  printf "%-14s %12s %12s\n", "", "instructions", "allocations"
  printf "%-14s %12d %12d\n", "start-up", instructions[1], allocations[1]
  for (i = 2; i <= files; ++i) {
    printf "%-14s %12d %12d\n", "cycle " i, instructions[i], allocations[i]
    sumInstructions += instructions[i]; sumAllocations += allocations[i]
  }
  printf "%-14s %12.1f %12.1f   (%d later cycles)\n", "per cycle",
         sumInstructions / (files - 1), sumAllocations / (files - 1), files - 1
}
