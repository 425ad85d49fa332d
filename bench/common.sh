# Shared by the load scripts: a release build laid out in a temporary install directory, nginx
# beside it, and wrk output parsing. Everything listens on 127.0.0.1 and is stopped by PID.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/gbbench.XXXXXX")
# nginx's workers run as another user: they must be able to read the files served from here.
chmod 0755 "$WORK"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # KEEP_WORK=1 leaves the directory (service output, wrk output, bodies) for a look afterwards.
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# GLIMMERBOX_BENCH_PREFIX names an already installed tree (cmake --install --prefix DIR) to copy
# instead of building "$ROOT": the same script then measures any build, e.g. an older commit.
build_release() {
    if [ -n "${GLIMMERBOX_BENCH_PREFIX:-}" ]; then
        [ -x "$GLIMMERBOX_BENCH_PREFIX/glimmerbox" ] || {
            echo "no glimmerbox in GLIMMERBOX_BENCH_PREFIX=$GLIMMERBOX_BENCH_PREFIX" >&2; return 1; }
        cp -a "$GLIMMERBOX_BENCH_PREFIX" "$WORK/svc"
        return 0
    fi
    cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DGLIMMERBOX_TESTS=OFF -DGLIMMERBOX_BENCH=OFF >/dev/null
    cmake --build "$ROOT/build-release" >/dev/null
    cmake --install "$ROOT/build-release" --prefix "$WORK/svc" >/dev/null
}

# The benchmark binary (Release, in build-bench), which also writes the test pictures; prints
# its path. GLIMMERBOX_BENCH_TOOL names an already built one instead.
build_bench_tool() {
    if [ -n "${GLIMMERBOX_BENCH_TOOL:-}" ]; then
        echo "$GLIMMERBOX_BENCH_TOOL"
        return 0
    fi
    cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DGLIMMERBOX_TESTS=OFF -DGLIMMERBOX_BENCH=ON >/dev/null
    cmake --build "$ROOT/build-bench" --target glimmerbox_bench >/dev/null
    echo "$ROOT/build-bench/glimmerbox_bench"
}

# start_service PORT EXTRA_CONFIG
start_service() {
    printf 'HTTPAddr = 127.0.0.1\nHTTPPort = %s\nlog_level = 0\n%s\n' "$1" "$2" > "$WORK/svc/conf/app.conf"
    (cd "$WORK/svc" && exec ./glimmerbox >"$WORK/svc.out" 2>"$WORK/svc.err") &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_port "$1"
}

# start_nginx PORT DOCROOT
start_nginx() {
    mkdir -p "$WORK/nginx"
    cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server { listen 127.0.0.1:$1; root $2; location / { } }
}
CONF
    nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
    PIDS+=("$!")
    wait_port "$1"
}

# start_receiver PORT [CONNECTIONS]: a callback receiver, nginx answering every request with "ok";
# /status (stub_status) counts its connections and requests.
start_receiver() {
    mkdir -p "$WORK/receiver"
    cat > "$WORK/receiver/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/receiver/nginx.pid;
error_log $WORK/receiver/error.log;
daemon off;
events { worker_connections ${2:-4096}; }
http {
    access_log off;
    client_body_temp_path $WORK/receiver/body;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$1;
        location = /status { stub_status; }
        location / { return 200 "ok"; }
    }
}
CONF
    nginx -c "$WORK/receiver/nginx.conf" -p "$WORK/receiver" &
    PIDS+=("$!")
    wait_port "$1"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# wrk_run CONNECTIONS URL [script] -> prints "rps p99_ms"
wrk_run() {
    local out
    out=$(wrk -t2 -c"$1" -d"${DURATION:-10}s" --latency ${3:+-s "$3"} "$2")
    local rps p99
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}' <<<"$out")
    echo "$rps $p99"
}
