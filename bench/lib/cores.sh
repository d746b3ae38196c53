# More servers for bench/run, sourced by it after its own helpers: h2o (a peer for the chat page),
# the floor server (bench/floor_server.cpp: the limit of this machine for small answers), and
# nginx as a reverse proxy with a keep-alive upstream pool in front of Parley and of the nginx
# peer; with the loads that only they take and how evenly Parley's I/O threads share the work
# behind the proxy and under a burst of connections (bench/lib/io_share.sh).

H_PORT=3004; F_PORT=3005; PP_PORT=3006; PN_PORT=3007
# The floor answers on a second port with the size of Parley's 401, for the 401's row.
FU_PORT=3008
PORT[h2o]=$H_PORT; PORT[floor]=$F_PORT; PORT[proxy]=$PP_PORT
FLOOR_BIN="$BUILD/bench/floor_server"
# The proxy takes two thirds of the generators' CPUs and wrk, through it, the rest: a proxied request
# costs nginx more than it costs wrk (two connections and a copy of the answer), and with half of
# them each the proxy was the bottleneck (Parley's cores were two-thirds idle).
PROXY_N=$((GEN_N * 2 / 3 > 0 ? GEN_N * 2 / 3 : 1))
PROXY_CPUS="$(join_cpus "${CPUS[@]:$SRV_N:$PROXY_N}")"
PROXY_GEN_CPUS="$(join_cpus "${CPUS[@]:$((SRV_N + PROXY_N))}")"
[ -n "$PROXY_GEN_CPUS" ] || PROXY_GEN_CPUS="$PROXY_CPUS"
PROXY_WRK_THREADS=$((GEN_N - PROXY_N > 0 ? GEN_N - PROXY_N : 1))

# Whether server $1 takes load $2 in the HTTP loop.
serves() {
  case "$1.$2" in
    parley.*) return 0 ;;
    nginx.cookie|nginx.login) return 1 ;;
    nginx.*) return 0 ;;
    h2o.page|h2o.gzip|h2o.range) return 0 ;;
    floor.notfound|floor.unauth) return 0 ;;
    *) return 1 ;;
  esac
}

start_h2o() {  # cpus threads
  command -v h2o >/dev/null 2>&1 || { NOTE[h2o.all]="h2o is missing"; return 1; }
  START[h2o]="start_h2o $1 $2"
  sed -e "s#@PORT@#$H_PORT#" -e "s#@THREADS@#$2#" -e "s#@CONNECTIONS@#$((HARD_NOFILE - 100))#" \
      -e "s#@ROOT@#$NGINX_ROOT#" "$PEERS/h2o.conf" >"$RUN/h2o.conf"
  taskset -c "$1" h2o -c "$RUN/h2o.conf" </dev/null >/dev/null 2>"$RUN/h2o.err" &
  started h2o $! 0
}

# Answers every request end with as many bytes as Parley's 404 (head and body) on $F_PORT, and
# with as many as Parley's 401 (GET /api/auth/username without a cookie) on $FU_PORT.
start_floor() {  # cpus
  [ -x "$FLOOR_BIN" ] || return 1
  local bytes unauth_bytes
  bytes="$(curl -s -D - --max-time 5 "http://127.0.0.1:$P_PORT/" 2>/dev/null | wc -c)"
  unauth_bytes="$(curl -s -D - --max-time 5 "http://127.0.0.1:$P_PORT/api/auth/username" \
                    2>/dev/null | wc -c)"
  [ "${bytes:-0}" -gt 0 ] || { NOTE[floor.all]="no 404 from Parley to size the answer"; return 1; }
  [ "${unauth_bytes:-0}" -gt 0 ] ||
    { NOTE[floor.all]="no 401 from Parley to size the answer"; return 1; }
  START[floor]="start_floor $1"
  taskset -c "$1" "$FLOOR_BIN" "$F_PORT" "$bytes" 404 "$FU_PORT" "$unauth_bytes" 401 \
    </dev/null >/dev/null 2>"$RUN/floor.err" &
  started floor $! 0
}

start_proxy() {
  START[proxy]="start_proxy"
  mkdir -p "$RUN/nginx"
  sed -e "s#@WORKERS@#$PROXY_N#" -e "s#@NOFILE@#$HARD_NOFILE#" \
      -e "s#@CONNECTIONS@#$((HARD_NOFILE - 100))#" -e "s#@RUN@#$RUN/nginx#g" \
      -e "s#@PORT_PARLEY@#$PP_PORT#" -e "s#@PORT_NGINX@#$PN_PORT#" \
      -e "s#@UPSTREAM_PARLEY@#$P_PORT#" -e "s#@UPSTREAM_NGINX@#$N_PORT#" \
      "$PEERS/nginx_proxy.conf" >"$RUN/proxy.conf"
  taskset -c "$PROXY_CPUS" nginx -p "$RUN/nginx" -e "$RUN/nginx/proxy-error.log" -c "$RUN/proxy.conf" \
    </dev/null >/dev/null 2>"$RUN/proxy.err" &
  started proxy $! 0
}

# Through the proxy: the page and the 404 of Parley and of the nginx peer, and the largest
# deviation of one of Parley's I/O threads from their mean count of requests while it serves the
# page (counted from snapshots during the load: io_watch).
proxy_loads() {  # cores
  local c=$1 rep s l port out rps sets spread
  alive parley || return 0
  start_proxy || { NOTE[parley.proxypage.$c]="the proxy did not start"; return 0; }
  for l in page notfound; do
    local path=$([ "$l" = page ] && echo /api/web/ || echo /)
    for rep in $(seq "$REPS"); do
      for s in $(order "$rep" parley nginx); do
        port=$([ "$s" = parley ] && echo "$PP_PORT" || echo "$PN_PORT")
        alive "$s" || continue
        sets=""
        if [ "$s" = parley ] && [ "$l" = page ] && sets="$(io_sets "${PID[parley]}")"; then
          IO_WATCH_CPUS="$PROXY_GEN_CPUS" io_watch_start "${PID[parley]}" "$sets" "$RUN/share"
        fi
        out="$(taskset -c "$PROXY_GEN_CPUS" timeout $((HTTP_SECONDS + 30)) wrk -t "$PROXY_WRK_THREADS" \
                 -c 256 -d "${HTTP_SECONDS}s" "http://127.0.0.1:$port$path" 2>&1 || true)"
        rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
        if grep -q 'Non-2xx\|Socket errors' <<<"$out" && [ "$l" = page ]; then
          NOTE[$s.proxy$l.$c]="$(grep 'Non-2xx\|Socket errors' <<<"$out" | head -1 | xargs)"
        fi
        [ -n "$rps" ] && keep_max "$s.proxy$l.$c" "$rps"
        if [ "$s" = parley ] && [ "$l" = page ]; then
          spread=n/a
          if [ -n "$sets" ]; then
            io_watch_end "$IO_WATCH_JOB" "${PID[parley]}" "$sets" "$RUN/share"
            spread="$(io_spread <"$RUN/share")"
          fi
          [ "$spread" != n/a ] && keep_max "parley.proxyshare.$c" "${spread%% *}"
          log "  parley.proxy$l.$c: $rps req/s; I/O threads' requests, largest deviation from the mean % (requests): $spread"
        else
          log "  $s.proxy$l.$c: $rps req/s"
        fi
      done
    done
  done
  stop_server proxy
}

# A burst: Parley started afresh, 64 connections opened at once (the gzip page), per repetition;
# the worst repetition's largest deviation of an I/O thread from the mean count of requests counts.
# Paced (bench/lib/paced.lua), so that a thread's requests follow the connections it was given, not
# the CPU time it gets on a shared machine (flat out, they deviated 13-18 % with level connection
# counts). The requests are counted while wrk still holds its connections (a closed one leaves
# no count).
burst_share() {  # cores cpus
  local c=$1 cpus=$2 rep sets spread wrk_pid
  for rep in $(seq "$REPS"); do
    stop_server parley
    start_parley "$cpus" || return 0
    sets="$(io_sets "${PID[parley]}")" || continue
    IO_WATCH_CPUS="$GEN_CPUS" io_watch_start "${PID[parley]}" "$sets" "$RUN/share"
    taskset -c "$GEN_CPUS" timeout $((HTTP_SECONDS + 30)) wrk -t "$WRK_THREADS" -c 64 \
      -d "$((HTTP_SECONDS + 1))s" -H 'Accept-Encoding: gzip' -s "$BENCH/lib/paced.lua" \
      "http://127.0.0.1:$P_PORT/api/web/" \
      >"$RUN/burst.out" 2>&1 &
    wrk_pid=$!
    sleep "$HTTP_SECONDS"
    io_watch_end "$IO_WATCH_JOB" "${PID[parley]}" "$sets" "$RUN/share"
    wait "$wrk_pid" || true
    spread="$(io_spread <"$RUN/share")"
    [ "$spread" != n/a ] && keep_max "parley.burstshare.$c" "${spread%% *}"
    log "  parley.burst.$c: $(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$RUN/burst.out") req/s; I/O threads' requests, largest deviation from the mean % (requests): $spread"
  done
}

# The rows of these loads at `cores`, after the core count's other rows.
cores_rows() {  # cores label
  local c=$1 cl=$2 r
  for l in page notfound; do
    local name=$([ "$l" = page ] && echo "GET chat page through nginx as a proxy" || echo "GET / (404) through nginx as a proxy")
    CHART_LABEL="proxy $([ "$l" = page ] && echo page || echo 404) ${c}c"
    row "$name ($cl)" req/s parley.proxy$l.$c nginx.proxy$l.$c "" "" "— (the proxy on $PROXY_N CPUs of its own)" "—"
  done
  CHART_LABEL=""
  if [ "$c" -gt 1 ]; then
    row "Parley's I/O threads behind the proxy: largest deviation from their mean share ($cl)" % \
      parley.proxyshare.$c "" "" "" "≤ 10 %" "$(verdict "$(check "$(val parley.proxyshare.$c)" le 10)")" lower
    row "Parley's I/O threads under a burst of 64 connections: largest deviation from their mean share ($cl)" % \
      parley.burstshare.$c "" "" "" "≤ 10 %" "$(verdict "$(check "$(val parley.burstshare.$c)" le 10)")" lower
  fi
}
