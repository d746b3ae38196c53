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
  local -A seen
  for try in $(seq 50); do
    out=""; seen=()
    for task in $(ls /proc/"$pid"/task | sort -n); do
      name="$(cat "/proc/$pid/task/$task/comm" 2>/dev/null || true)"
      case "$name" in parley-io-*) ;; *) continue ;; esac
      # A later thread of the same name was started by that I/O thread (a worker, say).
      [ -z "${seen[$name]:-}" ] || continue
      seen[$name]=1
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

# Takes io_counts snapshots of process $1 (io_sets output $2) into file $3, one every $4 seconds
# (default 0.1), each followed by a line "--", for as long as file $3.on exists: started by
# io_watch_start, ended by io_watch_end. With IO_WATCH_CPUS set it keeps to those CPUs (the load
# generators'), off the server's. Parley moves idle connections between its I/O threads, so a
# socket's requests are attributed snapshot by snapshot to the thread that held it then.
io_watch() {
  local pid=$1 sets=$2 file=$3 every=${4:-0.1}
  [ -z "${IO_WATCH_CPUS:-}" ] || taskset -pc "$IO_WATCH_CPUS" "$BASHPID" >/dev/null
  while sleep "$every" && [ -e "$file.on" ]; do
    printf '%s\n--\n' "$(io_counts "$pid" "$sets")" >>"$file"
  done
}

# Takes the first snapshot of process $1 (io_sets output $2) into file $3 and starts io_watch for
# the next ones as a background job, whose process id it leaves in IO_WATCH_JOB.
io_watch_start() {
  printf '%s\n--\n' "$(io_counts "$1" "$2")" >"$3"
  touch "$3.on"
  io_watch "$@" &
  IO_WATCH_JOB=$!
}

# Ends the io_watch of job $1 (started with the same $2 $3) and adds a last snapshot.
io_watch_end() {
  local job=$1 pid=$2 sets=$3 file=$4
  rm -f "$file.on"
  wait "$job" 2>/dev/null || true
  printf '%s\n--\n' "$(io_counts "$pid" "$sets")" >>"$file"
}

# Reads io_counts snapshots in time order on standard input, each ended by a line "--" (two of
# them: before and after a load; or io_watch's file), and prints the largest deviation of a
# thread's requests from the mean, in per cent, then each thread's requests, then how many
# connections served any, the bytes per request and how often a socket was seen to change thread:
#   "3.1 (41022 40110 39800 40551) 64/64 connections, 43 bytes per request, 0 moves"
# Each socket's requests between two snapshots count for the thread that held it in the later one,
# or half each when it changed threads in between (one snapshot interval's requests of that
# connection are the uncertainty of a move). A socket missing from the first snapshot counts from
# zero; one closed before the last snapshot loses its requests since it was last seen; one not in
# any epoll set for a snapshot (in the middle of a move) counts from where it was last seen.
io_spread() {
  awk '
    $0 == "--" { snap++; next }
    {
      if (!($1 in req)) { req[$1] = 0; order[++threads] = $1 }
      if ($2 == "-") next
      ino = $2
      if (ino in last) {
        d = $3 - last[ino]; db = $4 - lastb[ino]
        if (owner[ino] != $1) { req[$1] += d / 2; req[owner[ino]] += d / 2; moves++ }
        else req[$1] += d
      } else if (snap > 0) {
        d = $3; db = $4; req[$1] += d
      } else {
        d = 0; db = 0
      }
      if (snap > 0) seen[ino] = 1
      got[ino] += d; total += d; bytes += db
      last[ino] = $3; lastb[ino] = $4; owner[ino] = $1
    }
    END {
      if (threads == 0 || total <= 0) { print "n/a"; exit }
      for (ino in seen) { conns++; if (got[ino] > 0) used++ }
      mean = total / threads; worst = 0; list = ""
      for (i = 1; i <= threads; i++) {
        r = req[order[i]]
        dev = 100 * (r > mean ? r - mean : mean - r) / mean
        if (dev > worst) worst = dev
        list = list (i > 1 ? " " : "") sprintf("%.0f", r)
      }
      printf "%.1f (%s) %d/%d connections, %.0f bytes per request, %d moves\n", worst, list, used,
             conns, bytes / total, moves
    }'
}
