# Per-I/O-thread shares of the work, counted from outside the server: the requests each of
# Parley's threads named parley-io-N served. Sourced by bench/run and bench/spread.
#
# How: every I/O thread waits in epoll_wait on an epoll set of its own, which holds the sockets of
# the connections it serves. An idle thread's /proc/PID/task/TID/syscall names that set (the
# call's first argument), /proc/PID/fdinfo/SET lists the inodes of the sockets in it, and `ss -ti`
# gives each socket's data_segs_in: the segments with data it received. A client that writes each
# request in one call (wrk, nginx's upstream connections) sends one segment per request on
# loopback, so that count is the number of requests; the bytes received per segment show whether
# it was so (the size of one request). Nothing in the server is asked or changed, and nothing is
# traced while the load runs.

# Prints "parley-io-N SET" for each I/O thread of process $1: the epoll set it waits on. Read while
# the server is idle (every I/O thread then waits in epoll_wait, system call 232 or 281); fails if a
# thread is not waiting after a second. Threads that an I/O thread starts later inherit its name;
# the I/O thread itself is the one of that name with the lowest id.
io_sets() {
  local pid=$1 try task name call arg out
  for try in $(seq 50); do
    out=""
    for task in $(ls /proc/"$pid"/task | sort -n); do
      name="$(cat "/proc/$pid/task/$task/comm" 2>/dev/null || true)"
      case "$name" in parley-io-*) ;; *) continue ;; esac
      case " $out " in *" $name "*) continue ;; esac
      read -r call arg _ <"/proc/$pid/task/$task/syscall" 2>/dev/null || call=""
      case "$call" in 232|281) out+="$name $((arg))"$'\n' ;; *) out=""; break ;; esac
    done
    [ -n "$out" ] && { printf '%s' "$out" | sort -V; return 0; }
    sleep 0.02
  done
  echo "io_sets: an I/O thread of $pid is not waiting in epoll_wait" >&2
  return 1
}

# Given process $1 and its io_sets output $2, prints "parley-io-N INODE SEGMENTS BYTES" for every
# established TCP connection an I/O thread serves, and "parley-io-N - 0 0" for each thread, so that
# a thread without connections is counted too.
io_counts() {
  local pid=$1 sets=$2 name set ino
  {
    while read -r name set; do
      [ -n "$name" ] || continue
      echo "$name - 0 0"
      for ino in $(sed -n 's/^tfd:.* ino:\([0-9a-f]*\) .*/\1/p' "/proc/$pid/fdinfo/$set"); do
        echo "$name $((16#$ino))"  # fdinfo shows inodes in hexadecimal, ss in decimal
      done
    done <<<"$sets"
  } | awk '
    NR == FNR { if ($2 == "-") print; else owner[$2] = $1; next }
    {
      ino = ""; segs = 0; bytes = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^ino:/) ino = substr($i, 5)
        else if ($i ~ /^data_segs_in:/) segs = substr($i, 14)
        else if ($i ~ /^bytes_received:/) bytes = substr($i, 16)
      }
      if (ino in owner) print owner[ino], ino, segs, bytes
    }' - <(ss -tinHeO state established 2>/dev/null)
}

# Given io_counts output before ($1) and after ($2) a load, prints the largest deviation of a
# thread's requests from the mean, in per cent, then each thread's requests, then how many
# connections served any and the bytes per request:
#   "3.1 (41022 40110 39800 40551) 64/64 connections, 43 bytes per request"
# A connection missing before counts from zero; one closed before the second reading is lost.
io_spread() {
  awk '
    FNR == 1 { part++ }
    part == 1 { seg0[$1 " " $2] = $3; byte0[$1 " " $2] = $4; next }
    {
      key = $1 " " $2
      if (!($1 in req)) { req[$1] = 0; order[++threads] = $1 }
      if ($2 == "-") next
      conns++
      d = $3 - seg0[key]; req[$1] += d; total += d; bytes += $4 - byte0[key]
      if (d > 0) used++
    }
    END {
      if (threads == 0 || total <= 0) { print "n/a"; exit }
      mean = total / threads; worst = 0; list = ""
      for (i = 1; i <= threads; i++) {
        r = req[order[i]]
        dev = 100 * (r > mean ? r - mean : mean - r) / mean
        if (dev > worst) worst = dev
        list = list (i > 1 ? " " : "") r
      }
      printf "%.1f (%s) %d/%d connections, %.0f bytes per request\n", worst, list, used, conns,
             bytes / total
    }' <(echo "$1") <(echo "$2")
}
