# Per-I/O-thread shares of the work, read from outside: the CPU time (in microseconds, from the
# first field of /proc/PID/task/TID/schedstat, which counts nanoseconds) of each thread named
# parley-io-N, taken before and after a load. Under a load that keeps every connection busy, a
# thread's CPU time follows the requests it serves. Sourced by bench/run and bench/spread.

# Prints "name microseconds" for each I/O thread of process $1. Threads that an I/O thread starts
# later inherit its name; the I/O thread itself is the one of that name with the lowest id.
io_cpu_us() {
  local task name
  for task in $(ls /proc/"$1"/task | sort -n); do
    name="$(cat "/proc/$1/task/$task/comm" 2>/dev/null || true)"
    case "$name" in
      parley-io-*) awk -v n="$name" '{ printf "%s %.0f\n", n, $1 / 1000 }' "/proc/$1/task/$task/schedstat" ;;
    esac
  done | awk '!seen[$1]++' | sort
}

# Given io_cpu_us output before ($1) and after ($2), prints the largest deviation of a thread's
# share from the mean, in per cent, then each thread's milliseconds: "12.5 (410 395 380 412)".
io_spread() {
  join <(echo "$1") <(echo "$2") | awk '
    { d[NR] = $3 - $2; sum += d[NR] }
    END {
      if (NR == 0 || sum <= 0) { print "n/a"; exit }
      mean = sum / NR; worst = 0; list = ""
      for (i = 1; i <= NR; i++) {
        dev = 100 * (d[i] > mean ? d[i] - mean : mean - d[i]) / mean
        if (dev > worst) worst = dev
        list = list (i > 1 ? " " : "") sprintf("%.0f", d[i] / 1000)
      }
      printf "%.1f (%s)\n", worst, list
    }'
}
