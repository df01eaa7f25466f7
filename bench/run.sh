#!/usr/bin/env bash
# Measures friendlink against references that bound what it could reach, side by side in one run,
# and prints one table:
#   - HTTP ceiling: the router's plain 404 for GET /api/a/b (the API's not-found answer; other
#     paths get the members' 404 page) against Debian's nginx giving the same answer.
#   - Database ceiling: the token route's reuse path against raw_select, which runs the same
#     SELECT with nothing but Connector/C in between.
#   - Bulk lookup: one POST /api/v1/users with 10,000 IDs (the most one request may hold), which
#     the service looks up in statements of 1,000 IDs, against raw_select running the same
#     statement on the same 10 batches of 1,000 IDs; beside it raw_select running 10,000 single
#     SELECTs one after another, and the service's latency with 1, 100 and 10,000 elements.
#   - Connections: the service's memory with 10,000 idle keep-alive connections, and the time of
#     one new request meanwhile.
#   - Landing burst: 5,000 landing pages asked for at once, each on a connection of its own and
#     for a member of its own (so no profile is cached), while a stand-in for Discord's users
#     endpoint (bench/slow_discord.py, asyncio) answers every lookup after one second. The time
#     from the first request sent to the last page read is set beside the time of the same burst
#     sent straight to the stand-in, with the service's peak memory and threads meanwhile. It runs
#     on a fresh process of the service. As Discord's API is served, the service reaches the
#     stand-in over TLS with HTTP/2 offered: through a second nginx in front of it, with a
#     self-signed certificate that the service trusts in a mount namespace of its own (which takes
#     root; without it the service asks the stand-in over plain HTTP/1.1, as the table says).
#   - The floor of the design: "raw_select serve", a server of one thread per connection that
#     does nothing but one recv and one send per request, on the same CPUs, for the 404 and for
#     the token lookup. It shows how much of the distance to the references the design itself
#     leaves, whatever the code on top.
#   - Request memory under attack: on a fresh process of the service with its default request
#     budget, 3,000 connections each holding an unfinished head of nearly 1 MiB, then 200 users
#     API requests each one byte short of a declared 7.6 MB (bench/unfinished_requests.cc): how
#     many the service held and refused with 503, and its resident memory idle, at the peak and a
#     minute after each load's connections closed.
# Everything runs here on loopback: a private MariaDB server in a temporary folder (100,000 tokens,
# 100,000 links), the service built in Release, nginx with a temporary configuration. The service,
# nginx and raw_select share the same two CPUs; the load generators and MariaDB get others.
#
# Settings (environment): DURATION seconds per measured run (10), WARMUP seconds before each (2),
# CONNECTIONS for wrk and raw_select (64), REPEATS per bulk lookup size after as many unmeasured
# (5), IDLE_CONNECTIONS (10000), LANDING_BURST requests at once (5000), BURST_ROUNDS (3),
# DISCORD_DELAY seconds of the stand-in's answers (1), SERVICE_CPUS (0,1), CLIENT_CPUS, DB_CPUS and
# STANDIN_CPUS (chosen from the core count), PERF=1 to record a perf profile of the service during
# its two wrk runs, ATTACK_HEADS (3000) and ATTACK_BODIES (200) connections of the request memory
# loads and AFTER_SECONDS (60) before the memory after each is read, ONLY=request-memory to
# measure that alone.
# Raw outputs and logs are kept in build/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-64}
REPEATS=${REPEATS:-5}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
LANDING_BURST=${LANDING_BURST:-5000}
BURST_ROUNDS=${BURST_ROUNDS:-3}
DISCORD_DELAY=${DISCORD_DELAY:-1}
PERF=${PERF:-0}
ATTACK_HEADS=${ATTACK_HEADS:-3000}
ATTACK_BODIES=${ATTACK_BODIES:-200}
AFTER_SECONDS=${AFTER_SECONDS:-60}
ONLY=${ONLY:-}
ROWS=100000
PYTHON=/usr/bin/python3

# --- Packages and builds ------------------------------------------------------------------------
lists=(scripts/packages-run.txt bench/packages.txt)
[ "$PERF" = 1 ] && lists+=(bench/packages-perf.txt)
scripts/install-packages.sh "${lists[@]}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target friendlink
cmake -S bench -B build/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-tools
friendlink=$top/build/bench/service/friendlink
raw_select=$top/build/bench-tools/raw_select
idle_connections=$top/build/bench-tools/idle_connections
burst=$top/build/bench-tools/burst
unfinished_requests=$top/build/bench-tools/unfinished_requests

# --- CPUs ---------------------------------------------------------------------------------------
# The CPUs this script may use, in order: the service gets the first two, the load generators the
# next four, MariaDB and the Discord stand-in the rest. With fewer CPUs the groups share.
allowed=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
for range in "${ranges[@]}"; do
  allowed+=($(seq "${range%-*}" "${range#*-}"))
done
cores=${#allowed[@]}
# Writes CPU numbers as a taskset list, runs of consecutive numbers as ranges: 0 1 2 5 -> 0-2,5.
cpu_list() {
  local list= first=$1 last=$1 cpu
  shift
  for cpu in "$@" ""; do
    if [ -n "$cpu" ] && [ "$cpu" -eq $((last + 1)) ]; then
      last=$cpu
      continue
    fi
    list+=${list:+,}$first
    [ "$last" = "$first" ] || list+=-$last
    first=$cpu last=$cpu
  done
  echo "$list"
}
if [ "$cores" -ge 8 ]; then
  default_service=$(cpu_list "${allowed[@]:0:2}")
  default_client=$(cpu_list "${allowed[@]:2:4}")
  default_db=$(cpu_list "${allowed[@]:6}")
elif [ "$cores" -ge 4 ]; then
  default_service=$(cpu_list "${allowed[@]:0:2}")
  default_client=$(cpu_list "${allowed[@]:2}")
  default_db=$default_client
else
  default_service=$(cpu_list "${allowed[@]:0:2}")
  default_client=$(cpu_list "${allowed[@]}")
  default_db=$default_client
  echo "note: only $cores CPUs; the load generators and MariaDB share the service's" >&2
fi
SERVICE_CPUS=${SERVICE_CPUS:-$default_service}
CLIENT_CPUS=${CLIENT_CPUS:-$default_client}
DB_CPUS=${DB_CPUS:-$default_db}
STANDIN_CPUS=${STANDIN_CPUS:-$DB_CPUS}
# One wrk thread per client CPU.
wrk_threads=$(taskset -c "$CLIENT_CPUS" nproc)

# --- Scratch space and clean-up -----------------------------------------------------------------
results=$top/build/bench-results
rm -rf "$results"
mkdir -p "$results"
work=$(mktemp -d /tmp/friendlink-bench.XXXXXX)
started_pids=()

# Stops one process this script started: SIGTERM, up to 20 s for it to go, then SIGKILL.
stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Gone and reaped: its number may now belong to someone else.
  local kept=() other
  for other in "${started_pids[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  started_pids=("${kept[@]}")
}
cleanup() {
  local index
  for ((index = ${#started_pids[@]} - 1; index >= 0; index--)); do
    stop_pid "${started_pids[index]}"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "bench: $*" >&2
  exit 1
}

# Every request the script makes itself gives up after two minutes.
fetch=(curl -s --max-time 120)

free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Waits up to $2 tenths of a second for command "$3..." to succeed while process $1 lives.
wait_until() {
  local pid=$1 tries=$2
  shift 2
  for _ in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# One descriptor per held connection, in the holder and in the service. In the landing burst the
# service may hold four for each request: the browser's connection, the one to Discord, and the
# wake-up pair of the HTTP client library's handle.
files_per_landing=4
wanted_files=$((IDLE_CONNECTIONS + 1024))
if [ $((files_per_landing * LANDING_BURST + 1024)) -gt "$wanted_files" ]; then
  wanted_files=$((files_per_landing * LANDING_BURST + 1024))
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$wanted_files" ]; then
  ulimit -Hn "$wanted_files" 2>/dev/null || true
  ulimit -n "$wanted_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$wanted_files" ]; then
  if [ "$IDLE_CONNECTIONS" -gt $(($(ulimit -n) - 1024)) ]; then
    IDLE_CONNECTIONS=$(($(ulimit -n) - 1024))
    echo "note: open file limit $(ulimit -n); holding $IDLE_CONNECTIONS connections" >&2
  fi
  # The burst's own tools need one for each request; the service's shortfall shows as failures.
  if [ "$LANDING_BURST" -gt $(($(ulimit -n) - 1024)) ]; then
    LANDING_BURST=$(($(ulimit -n) - 1024))
    echo "note: open file limit $(ulimit -n); landing bursts of $LANDING_BURST" >&2
  elif [ $((files_per_landing * LANDING_BURST + 1024)) -gt "$(ulimit -n)" ]; then
    echo "note: open file limit $(ulimit -n); a service that holds $files_per_landing for each" \
      "landing page runs short in bursts of $LANDING_BURST" >&2
  fi
fi
[ $((BURST_ROUNDS * LANDING_BURST)) -lt "$ROWS" ] ||
  fail "BURST_ROUNDS x LANDING_BURST must stay below the $ROWS stored tokens"

# --- MariaDB ------------------------------------------------------------------------------------
echo "Starting MariaDB and loading $ROWS tokens and $ROWS links..."
db_dir=$work/mariadb
db_port=$(free_port)
db_socket=$db_dir/mysqld.sock
os_user=$(id -un)
server_user=()
[ "$(id -u)" -eq 0 ] && server_user=(--user=root)
mkdir -p "$db_dir"
mariadb-install-db --no-defaults "${server_user[@]}" --datadir="$db_dir/data" \
  --auth-root-authentication-method=socket --skip-test-db >"$results/mariadb-install.log" 2>&1 ||
  fail "mariadb-install-db failed; see $results/mariadb-install.log"
taskset -c "$DB_CPUS" mariadbd --no-defaults "${server_user[@]}" --datadir="$db_dir/data" \
  --socket="$db_socket" --port="$db_port" --bind-address=127.0.0.1 --skip-name-resolve \
  --pid-file="$db_dir/mysqld.pid" --log-error="$results/mariadb.log" --max-connections=500 \
  --innodb-buffer-pool-size=1G --innodb-flush-log-at-trx-commit=2 --local-infile=1 \
  >"$results/mariadb.out" 2>&1 &
db_pid=$!
started_pids+=("$db_pid")
admin() { mariadb --no-defaults -S "$db_socket" -u"$os_user" "$@"; }
wait_until "$db_pid" 600 admin -e 'SELECT 1' ||
  fail "MariaDB did not start; see $results/mariadb.log"

db_name=friendlink
db_user=friendlink
db_pass=$("$PYTHON" -c 'import secrets; print(secrets.token_hex(16))')
admin <<SQL
CREATE DATABASE $db_name CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_pass';
GRANT SELECT, INSERT, UPDATE, DELETE ON $db_name.* TO '$db_user'@'127.0.0.1';
SQL
admin "$db_name" <db/schema.sql

data=$work/data
mkdir -p "$data"
"$PYTHON" bench/bench_data.py make "$data" "$ROWS"
admin --local-infile=1 "$db_name" >/dev/null <<SQL
LOAD DATA LOCAL INFILE '$data/tokens.tsv' INTO TABLE tokens (discord_id, token);
LOAD DATA LOCAL INFILE '$data/users.tsv' INTO TABLE users (discord_id, friend_code);
ANALYZE TABLE tokens, users;
SQL
count_rows() { admin -N -e "SELECT COUNT(*) FROM $1" "$db_name"; }
[ "$(count_rows tokens)" = "$ROWS" ] && [ "$(count_rows users)" = "$ROWS" ] ||
  fail "the tables do not hold $ROWS rows each"
export BENCH_MYSQL_PASS=$db_pass
raw_connection=(--host=127.0.0.1 --port="$db_port" --user="$db_user" --database="$db_name")

# --- The service --------------------------------------------------------------------------------
# start_friendlink DIR PORT LOG [SETTING...]: runs the service on the service's CPUs in DIR, with a
# configuration of the database, PORT and the given "KEY: value" settings, its log in LOG, and
# waits until it answers, run under the command in trust (none when empty). Sets friendlink_pid.
start_friendlink() {
  local dir=$1 port=$2 log=$3 setting
  shift 3
  mkdir -p "$dir"
  cp index.html "$dir/"
  {
    cat <<YAML
config:
  MYSQL_DB: $db_name
  MYSQL_USER: $db_user
  MYSQL_PASS: "$db_pass"
  MYSQL_HOST: 127.0.0.1:$db_port
  DOMAIN: localhost:8383
  PORT: 127.0.0.1:$port
  DISCORD_TOKEN: unused-by-the-benchmark
YAML
    for setting in "$@"; do
      echo "  $setting"
    done
  } >"$dir/config.yaml"
  (cd "$dir" && exec taskset -c "$SERVICE_CPUS" "${trust[@]}" "$friendlink" 2>"$log") &
  friendlink_pid=$!
  started_pids+=("$friendlink_pid")
  wait_until "$friendlink_pid" 300 grep -q 'Database connection established' "$log" &&
    wait_until "$friendlink_pid" 100 "${fetch[@]}" -o /dev/null "http://127.0.0.1:$port/api/a/b" ||
    fail "friendlink did not start; see $log"
}

echo "Starting friendlink and nginx..."
service_port=$(free_port)
# The command the service runs under: the landing burst's trusts the TLS front's certificate.
trust=()
start_friendlink "$work/service" "$service_port" "$results/service.log"
service_pid=$friendlink_pid
service_url=http://127.0.0.1:$service_port

# The lines of an nginx.conf's http block that put its temporary files under folder $1/temp.
nginx_temp_paths() {
  local kind
  for kind in client_body proxy fastcgi uwsgi scgi; do
    echo "  ${kind}_temp_path $1/temp/$kind;"
  done
}

# --- nginx --------------------------------------------------------------------------------------
nginx_dir=$work/nginx
nginx_port=$(free_port)
mkdir -p "$nginx_dir/temp"
cat >"$nginx_dir/nginx.conf" <<NGINX
worker_processes 2;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
$(nginx_temp_paths "$nginx_dir")
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
NGINX
taskset -c "$SERVICE_CPUS" nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" \
  -e "$nginx_dir/error.log" &
nginx_pid=$!
started_pids+=("$nginx_pid")
nginx_url=http://127.0.0.1:$nginx_port
wait_until "$nginx_pid" 100 "${fetch[@]}" -o /dev/null "$nginx_url/api/a/b" ||
  fail "nginx did not start; see $nginx_dir/error.log"

# --- Both answer what they should before anything is measured -----------------------------------
answer() { "${fetch[@]}" -w '%{http_code}|%{content_type}' "$@"; }
expected_404=$'404 page not found\n404|text/plain; charset=utf-8'
[ "$(answer "$service_url/api/a/b")" = "$expected_404" ] || fail "friendlink's 404 differs"
[ "$(answer "$nginx_url/api/a/b")" = "$expected_404" ] || fail "nginx's 404 differs"
IFS=$'\t' read -r probe_id probe_token <"$data/tokens.tsv"
token_url=$service_url/api/v1/token/$probe_id
[ "$("${fetch[@]}" -H 'Host: localhost:8383' "$token_url")" = "\"$probe_token\"" ] ||
  fail "the token route does not give back the stored token of $probe_id"
for size in 1 100 10000; do
  "${fetch[@]}" -o "$results/bulk_$size.answer" --data-binary "@$data/bulk_$size.json" \
    "$service_url/api/v1/users"
  "$PYTHON" bench/bench_data.py check-users "$results/bulk_$size.answer" \
    "$data/bulk_ids_$size.txt" "$data/users.tsv" || fail "wrong bulk lookup answer for $size IDs"
done

# --- Measurements -------------------------------------------------------------------------------
on_clients() { taskset -c "$CLIENT_CPUS" "$@"; }

# wrk_run NAME URL [wrk options]: a warm-up, then the measured run saved as NAME.txt.
wrk_run() {
  local name=$1 url=$2
  shift 2
  on_clients wrk -t"$wrk_threads" -c"$CONNECTIONS" -d"${WARMUP}s" "$@" "$url" >/dev/null
  local perf_pid=
  if [ "$PERF" = 1 ] && [ "${name%%_*}" = service ]; then
    perf record -q -g -F 499 -p "$service_pid" -o "$results/$name.perf.data" \
      -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  on_clients wrk -t"$wrk_threads" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url" \
    >"$results/$name.txt"
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || true
    perf report -i "$results/$name.perf.data" --stdio --no-children -g none --percent-limit 0.5 \
      >"$results/$name.perf.txt" 2>/dev/null || true
  fi
}
wrk_rate() { awk '/^Requests\/sec:/ { print $2 }' "$results/$1.txt"; }
# The 99th percentile latency in milliseconds.
wrk_p99() {
  awk '$1 == "99%" {
    value = $2 + 0; unit = $2; sub(/^[0-9.]+/, "", unit)
    factor = unit == "us" ? 0.001 : unit == "s" ? 1000 : unit == "m" ? 60000 : 1
    printf "%.2f", value * factor }' "$results/$1.txt"
}
# Complains when a run had socket errors or, where all answers should be 2xx, other statuses.
wrk_check() {
  local name=$1 want_2xx=$2
  if grep -q 'Socket errors' "$results/$name.txt"; then
    echo "warning: $name: $(grep 'Socket errors' "$results/$name.txt")" >&2
  fi
  if [ "$want_2xx" = yes ] && grep -q 'Non-2xx' "$results/$name.txt"; then
    fail "$name: $(grep 'Non-2xx' "$results/$name.txt")"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
row() { printf '%-42s %20s %24s %6s\n' "$@"; }
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }
# The value of KEY=VALUE field $2 in raw_select's output $1.txt (its last occurrence).
raw_field() {
  tr ' ' '\n' <"$results/$1.txt" | awk -F= -v key="$2" '$1 == key { v = $2 } END { print v }'
}

vmrss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# The field KEY=VALUE $2 of the request memory load $1's output.
attack_field() { raw_field "attack_$1" "$2"; }

# measure_request_memory: the two request memory loads on a fresh process of the service, each
# followed by AFTER_SECONDS of quiet; sets attack_idle and attack_after_heads, _bodies.
measure_request_memory() {
  echo "Request memory: $ATTACK_HEADS unfinished heads of 1 MiB, then $ATTACK_BODIES users" \
    "bodies one byte short of 7.6 MB, $AFTER_SECONDS s after each..."
  local port
  port=$(free_port)
  start_friendlink "$work/attack" "$port" "$results/attack_service.log"
  attack_pid=$friendlink_pid
  for _ in $(seq 1 20); do "${fetch[@]}" -o /dev/null "http://127.0.0.1:$port/api/a/b"; done
  attack_idle=$(vmrss_kib "$attack_pid")
  # attack_load NAME KIND COUNT SIZE PATH: one load, its output saved as attack_NAME.txt.
  attack_load() {
    on_clients "$unfinished_requests" --port="$port" --kind="$2" --count="$3" --size="$4" \
      --path="$5" --watch-pid="$attack_pid" >"$results/attack_$1.txt" 2>&1 || true
    kill -0 "$attack_pid" 2>/dev/null || fail "friendlink died in the $1 load"
    grep -q '^connections=' "$results/attack_$1.txt" ||
      fail "the load tool failed; see $results/attack_$1.txt"
    sleep "$AFTER_SECONDS"
  }
  # Just short of the head limit of 1 MiB, which a longer head would meet first.
  attack_load heads head "$ATTACK_HEADS" $(((1 << 20) - 1024)) /api/a/b
  attack_after_heads=$(vmrss_kib "$attack_pid")
  attack_load bodies body "$ATTACK_BODIES" 7600000 /api/v1/users
  attack_after_bodies=$(vmrss_kib "$attack_pid")
  stop_pid "$attack_pid"
}
# The table's rows of the request memory loads; the ratio is the memory after over idle.
request_memory_rows() {
  local name after
  for name in heads bodies; do
    after=attack_after_$name
    row "$(attack_field "$name" connections) unfinished $name: held | 503" \
      "$(attack_field "$name" held) | $(attack_field "$name" refused)" "" ""
    row "  VmRSS idle | ${AFTER_SECONDS} s after" "$(mib "$attack_idle") | $(mib "${!after}")" \
      "peak $(mib "$(attack_field "$name" rss_peak_kib)")" "$(ratio "${!after}" "$attack_idle")"
  done
}
if [ "$ONLY" = request-memory ]; then
  measure_request_memory
  {
    echo
    row "measure" "friendlink" "" "ratio"
    request_memory_rows
    echo
    echo "The service on CPUs $SERVICE_CPUS with its default request budget; ratio = memory" \
      "after / idle. Raw output: $results"
  } | tee "$results/table.txt"
  exit 0
fi

echo "HTTP ceiling: GET /api/a/b, $CONNECTIONS connections, ${DURATION} s each..."
wrk_run service_404 "$service_url/api/a/b"
wrk_run nginx_404 "$nginx_url/api/a/b"
wrk_check service_404 no
wrk_check nginx_404 no

echo "Database ceiling: token reuse against raw_select, ${DURATION} s each..."
TOKEN_IDS=$data/token_ids.txt wrk_run service_token "$service_url" -s bench/token_route.lua
wrk_check service_token yes
[ "$(count_rows tokens)" = "$ROWS" ] || fail "the token runs stored new tokens: lookups failed"
raw_concurrent=(concurrent --ids="$data/token_ids.txt" --threads="$CONNECTIONS"
  "${raw_connection[@]}")
taskset -c "$SERVICE_CPUS" "$raw_select" "${raw_concurrent[@]}" --seconds="$WARMUP" >/dev/null
taskset -c "$SERVICE_CPUS" "$raw_select" "${raw_concurrent[@]}" --seconds="$DURATION" \
  >"$results/raw_token.txt"

echo "The design's floor: raw_select serve, for the 404 and for the token lookup..."
# serve_floor NAME ANSWER PATH [wrk options]: runs raw_select serve answering ANSWER and measures
# it at PATH.
serve_floor() {
  local name=$1 answer=$2 url_path=$3
  shift 3
  local floor_port
  floor_port=$(free_port)
  taskset -c "$SERVICE_CPUS" "$raw_select" serve --listen="$floor_port" --answer="$answer" \
    --seconds=$((4 * (WARMUP + DURATION) + 60)) "${raw_connection[@]}" \
    >"$results/$name.out" 2>&1 &
  local floor_pid=$!
  started_pids+=("$floor_pid")
  wait_until "$floor_pid" 100 grep -q '^listening' "$results/$name.out" ||
    fail "raw_select serve did not start; see $results/$name.out"
  wrk_run "$name" "http://127.0.0.1:$floor_port$url_path" "$@"
  stop_pid "$floor_pid"
}
serve_floor floor_404 not-found /api/a/b
wrk_check floor_404 no
TOKEN_IDS=$data/token_ids.txt serve_floor floor_token token "" -s bench/token_route.lua
wrk_check floor_token yes

echo "Bulk lookup: 1, 100 and 10,000 IDs, $REPEATS times each after as many unmeasured..."
# Like the runs above, each measurement follows a warm-up of the same work: the first large
# answers of a process, and the first runs of a fresh connection, pay for memory the later
# ones find ready.
declare -A bulk_ms
for size in 1 100 10000; do
  for run in $(seq 1 $((2 * REPEATS))); do
    time_total=$(on_clients "${fetch[@]}" -o /dev/null -w '%{time_total}\n' \
      --data-binary "@$data/bulk_$size.json" "$service_url/api/v1/users")
    [ "$run" -le "$REPEATS" ] || echo "$time_total"
  done >"$results/bulk_$size.times"
  bulk_ms[$size]=$(awk '{ print $1 * 1000 }' "$results/bulk_$size.times" | median)
done
raw_bulk=(--ids="$data/bulk_ids_10000.txt" --repeats="$REPEATS" --warmup="$REPEATS"
  "${raw_connection[@]}")
taskset -c "$SERVICE_CPUS" "$raw_select" batched --batch=1000 "${raw_bulk[@]}" \
  >"$results/raw_bulk.txt"
taskset -c "$SERVICE_CPUS" "$raw_select" sequential "${raw_bulk[@]}" >"$results/raw_bulk_single.txt"

echo "Connections: $IDLE_CONNECTIONS idle keep-alive connections..."
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"; }
threads_of_service() { awk '/^Threads:/ { print $2 }' "/proc/$service_pid/status"; }
# REPEATS requests to the token route, each on a new connection; the median time in ms.
new_request_ms() {
  for _ in $(seq 1 "$REPEATS"); do
    on_clients "${fetch[@]}" -o /dev/null -w '%{time_total}\n' -H 'Host: localhost:8383' \
      "$token_url"
  done | awk '{ print $1 * 1000 }' | median
}
rss_before=$(rss_kib)
threads_before=$(threads_of_service)
request_alone_ms=$(new_request_ms)
taskset -c "$CLIENT_CPUS" "$idle_connections" --port="$service_port" --count="$IDLE_CONNECTIONS" \
  --setup-seconds=90 --hold-seconds=180 >"$results/idle.txt" 2>&1 &
holder_pid=$!
started_pids+=("$holder_pid")
wait_until "$holder_pid" 1000 grep -q '^ready' "$results/idle.txt" ||
  fail "the connection holder did not get ready; see $results/idle.txt"
idle_ready=$(grep '^ready' "$results/idle.txt")
held=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' <<<"$idle_ready")
sleep 1
rss_held=$(rss_kib)
threads_held=$(threads_of_service)
request_held_ms=$(new_request_ms)
stop_pid "$holder_pid"
kill -0 "$service_pid" 2>/dev/null || fail "friendlink died while the connections were held"
dropped=$(sed -n 's/^closed .*dropped_by_server=\([0-9]*\).*/\1/p' "$results/idle.txt")
[ "${dropped:-0}" = 0 ] || echo "warning: friendlink closed $dropped of the idle connections" >&2
# Up to 20 s for the service to let its connections' workers go.
threads_back() { [ "$(threads_of_service)" -le $((threads_before + 2)) ]; }
wait_until "$service_pid" 200 threads_back || true
rss_after=$(rss_kib)
threads_after=$(threads_of_service)

echo "Landing burst: $LANDING_BURST landing pages at once, Discord answering after" \
  "$DISCORD_DELAY s, $BURST_ROUNDS times..."
# The figures of the first process are taken; the burst gets a fresh one, pointed at the stand-in.
stop_pid "$service_pid"
standin_processes=$(taskset -c "$STANDIN_CPUS" nproc)
[ "$standin_processes" -le 4 ] || standin_processes=4
taskset -c "$STANDIN_CPUS" "$PYTHON" bench/slow_discord.py --delay="$DISCORD_DELAY" \
  --processes="$standin_processes" --seconds=900 >"$results/slow_discord.out" 2>&1 &
standin_pid=$!
started_pids+=("$standin_pid")
wait_until "$standin_pid" 100 grep -q '^listening' "$results/slow_discord.out" ||
  fail "the Discord stand-in did not start; see $results/slow_discord.out"
standin_port=$(sed -n 's/^listening port=//p' "$results/slow_discord.out")
discord_url=http://127.0.0.1:$standin_port
discord_way="plain HTTP/1.1 (not root: no mount namespace for a certificate of our own)"
if [ "$(id -u)" = 0 ]; then
  front_dir=$work/tls-front
  front_port=$(free_port)
  mkdir -p "$front_dir/temp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout "$front_dir/front.key" \
    -out "$front_dir/front.pem" 2>"$front_dir/openssl.err"
  cat >"$front_dir/nginx.conf" <<NGINX
worker_processes 2;
worker_rlimit_nofile 20000;
daemon off;
pid $front_dir/nginx.pid;
error_log $front_dir/error.log;
events { worker_connections 16000; }
http {
  access_log off;
$(nginx_temp_paths "$front_dir")
  upstream standin {
    server 127.0.0.1:$standin_port;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$front_port ssl http2;
    ssl_certificate $front_dir/front.pem;
    ssl_certificate_key $front_dir/front.key;
    # As many streams at once on one connection as Discord's edge allows.
    http2_max_concurrent_streams 256;
    location / {
      proxy_pass http://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
  taskset -c "$STANDIN_CPUS" nginx -p "$front_dir" -c "$front_dir/nginx.conf" \
    -e "$front_dir/error.log" &
  front_pid=$!
  started_pids+=("$front_pid")
  discord_url=https://127.0.0.1:$front_port
  wait_until "$front_pid" 100 "${fetch[@]}" --cacert "$front_dir/front.pem" -o /dev/null \
    "$discord_url/api/v10/users/1" || fail "the TLS front did not start; see $front_dir/error.log"
  discord_way="TLS with HTTP/2 offered (nginx in front of the stand-in)"
  trust=(unshare --mount sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
    "$front_dir/front.pem")
fi
landing_port=$(free_port)
# The burst measures the event loops, not Discord's limits: the service's budget of lookups a
# second would hold most of its members back for seconds, then answer them 503, so it is off.
start_friendlink "$work/landing" "$landing_port" "$results/landing_service.log" \
  "DISCORD_API_URL: $discord_url" "DISCORD_LOOKUPS_PER_SECOND: 0"
trust=()
landing_pid=$friendlink_pid
# The first stored token shows the page is whole; the bursts use the tokens after it, each of a
# member of its own, so that no profile is cached.
"${fetch[@]}" -D "$results/landing_probe.head" -o "$results/landing_probe.html" \
  "http://127.0.0.1:$landing_port/$probe_token"
head -n 1 "$results/landing_probe.head" | grep -q ' 200' &&
  grep -qi '^set-cookie: token=' "$results/landing_probe.head" &&
  grep -q '<!DOCTYPE html>' "$results/landing_probe.html" ||
  fail "the landing page of $probe_token is not the page; see $results/landing_probe.head"
burst_run() { on_clients "$burst" --connect-seconds=60 --seconds=60 "$@"; }
for round in $(seq 1 "$BURST_ROUNDS"); do
  sed -n "$((2 + (round - 1) * LANDING_BURST)),$((1 + round * LANDING_BURST))p" \
    "$data/tokens.tsv" >"$work/burst_$round.tsv"
  awk -F'\t' '{ print "/api/v10/users/" $1 }' "$work/burst_$round.tsv" \
    >"$work/burst_${round}_discord.txt"
  awk -F'\t' '{ print "/" $2 }' "$work/burst_$round.tsv" >"$work/burst_${round}_landing.txt"
  burst_run --port="$standin_port" --paths="$work/burst_${round}_discord.txt" \
    --body='"username"' >"$results/burst_standin_$round.txt" 2>&1 || true
  burst_run --port="$landing_port" --paths="$work/burst_${round}_landing.txt" --cookie=token \
    --body='<!DOCTYPE html>' --watch-pid="$landing_pid" >"$results/burst_service_$round.txt" \
    2>&1 || true
  kill -0 "$landing_pid" 2>/dev/null || fail "friendlink died in the landing burst"
  for side in standin service; do
    grep -q '^requests=' "$results/burst_${side}_$round.txt" ||
      fail "the burst tool failed; see $results/burst_${side}_$round.txt"
  done
done
[ -z "${front_pid:-}" ] || stop_pid "$front_pid"
stop_pid "$standin_pid"
# burst_figure SIDE KEY REDUCE: KEY of every round's burst against SIDE, reduced by median, max
# or sum.
burst_figure() {
  local side=$1 key=$2 reduce=$3 round
  for round in $(seq 1 "$BURST_ROUNDS"); do
    raw_field "burst_${side}_$round" "$key"
  done | case $reduce in
    median) median ;;
    max) sort -g | tail -n 1 ;;
    sum) awk '{ total += $1 } END { print total + 0 }' ;;
  esac
}
landing_s=$(burst_figure service seconds median)
standin_s=$(burst_figure standin seconds median)
landing_failed=$(burst_figure service failed sum)
standin_failed=$(burst_figure standin failed sum)
landing_rss_peak=$(burst_figure service rss_peak_kib max)
landing_threads_peak=$(burst_figure service threads_peak max)
standin_most_waiting=$(tr ' ' '\n' <"$results/slow_discord.out" |
  awk -F= '$1 == "most_waiting" { print $2 }')
[ "$standin_failed" = 0 ] ||
  echo "warning: $standin_failed requests straight to the stand-in failed; see" \
    "$results/burst_standin_*.txt" >&2
[ "$landing_failed" = 0 ] ||
  echo "warning: $landing_failed landing pages of the burst failed; see" \
    "$results/burst_service_*.txt" >&2

measure_request_memory

# --- The table ----------------------------------------------------------------------------------
number() { awk -v v="$1" -v digits="$2" 'BEGIN { printf "%.*f", digits, v }'; }
service_404_rate=$(number "$(wrk_rate service_404)" 0)
nginx_404_rate=$(number "$(wrk_rate nginx_404)" 0)
service_token_rate=$(number "$(wrk_rate service_token)" 0)
raw_token_rate=$(number "$(raw_field raw_token rate)" 0)
raw_token_p99=$(number "$(raw_field raw_token p99_ms)" 2)
raw_bulk_ms=$(number "$(raw_field raw_bulk median_ms)" 2)
raw_bulk_single_ms=$(number "$(raw_field raw_bulk_single median_ms)" 2)
per_connection=$(awk -v a="$rss_before" -v b="$rss_held" -v n="$held" \
  'BEGIN { printf "%.1f KiB", (n > 0 ? (b - a) / n : 0) }')

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
{
  echo
  usable=
  [ "$cores" = "$(nproc --all)" ] || usable=", $cores usable here"
  echo "friendlink benchmark: $(nproc --all) cores ($cpu_model$usable)"
  echo "CPUs: service, nginx and raw_select $SERVICE_CPUS; wrk ($wrk_threads threads), curl and" \
    "the connection holder $CLIENT_CPUS; MariaDB $DB_CPUS"
  echo "$ROWS tokens and $ROWS links; runs of $DURATION s after $WARMUP s warm-up," \
    "$CONNECTIONS connections; times are medians of $REPEATS"
  echo
  row "measure" "friendlink" "reference" "ratio"
  row "------------------------------------------" "--------------------" \
    "------------------------" "------"
  row "GET /api/a/b (router 404), req/s" "$service_404_rate" "nginx $nginx_404_rate" \
    "$(ratio "$service_404_rate" "$nginx_404_rate")"
  row "GET /api/a/b (router 404), p99" "$(wrk_p99 service_404) ms" "nginx $(wrk_p99 nginx_404) ms" ""
  row "token reuse, req/s vs SELECTs/s" "$service_token_rate" "raw_select $raw_token_rate" \
    "$(ratio "$service_token_rate" "$raw_token_rate")"
  row "token reuse, p99" "$(wrk_p99 service_token) ms" "raw_select $raw_token_p99 ms" ""
  floor_404_rate=$(number "$(wrk_rate floor_404)" 0)
  floor_token_rate=$(number "$(wrk_rate floor_token)" 0)
  row "floor of the design: 404, req/s" "raw_select serve $floor_404_rate" \
    "nginx $nginx_404_rate" "$(ratio "$floor_404_rate" "$nginx_404_rate")"
  row "floor of the design: token reuse, req/s" "raw_select serve $floor_token_rate" \
    "raw_select $raw_token_rate" "$(ratio "$floor_token_rate" "$raw_token_rate")"
  row "friendlink / floor: 404 | token reuse" "" "" \
    "$(ratio "$service_404_rate" "$floor_404_rate") | $(ratio "$service_token_rate" "$floor_token_rate")"
  row "bulk lookup of 10,000 IDs, time" "${bulk_ms[10000]} ms" "10 x 1,000 $raw_bulk_ms ms" \
    "$(ratio "${bulk_ms[10000]}" "$raw_bulk_ms")"
  row "  raw_select with single SELECTs" "" "10,000 x 1 $raw_bulk_single_ms ms" \
    "$(ratio "${bulk_ms[10000]}" "$raw_bulk_single_ms")"
  row "bulk lookup of 1 | 100 | 10,000 IDs" \
    "${bulk_ms[1]} | ${bulk_ms[100]} | ${bulk_ms[10000]} ms" "" ""
  row "VmRSS idle | with $held idle connections" "$(mib "$rss_before") | $(mib "$rss_held")" \
    "$per_connection each" ""
  row "threads idle | meanwhile | after" "$threads_before | $threads_held | $threads_after" "" ""
  row "VmRSS after the connections closed" "$(mib "$rss_after")" "" ""
  row "new token request alone | meanwhile" "$request_alone_ms | $request_held_ms ms" "" ""
  row "$LANDING_BURST landing pages at once, time" "$landing_s s" "stand-in alone $standin_s s" \
    "$(ratio "$landing_s" "$standin_s")"
  row "landing burst: failed | peak VmRSS" "$landing_failed | $(mib "$landing_rss_peak")" \
    "stand-in failed $standin_failed" ""
  row "landing burst: peak threads" "$landing_threads_peak" \
    "stand-in $standin_most_waiting waiting" ""
  request_memory_rows
  echo
  echo "Landing burst: each request a connection and a member of its own, Discord's stand-in" \
    "answering after $DISCORD_DELAY s; medians of $BURST_ROUNDS bursts, failures summed, peaks" \
    "the highest. The service reached the stand-in over $discord_way."
  echo "ratio = friendlink / reference; for req/s higher is better, for time lower is better."
  echo "Raw output: $results"
} | tee "$results/table.txt"
