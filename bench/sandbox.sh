#!/usr/bin/env bash
# The release service inside the sandbox of the unit that `install` writes, without systemd: a
# mount namespace with the file system read-only but for the install's logs/ and tmp/, a private
# /tmp, an empty read-only /home and a /proc of processes only (hidepid); the unprivileged account
# "daemon"; and the unit's system-call rules (bench/sandbox_exec.py: the allow list, EPERM for
# the rest, MemoryDenyWriteExecute, the three socket families). Checks that every feature works
# in there (a proxied picture and a proxied video still, thumbnails of a picture and of a video
# from the S3 test server, the callbacks to a host given by name, the log, the cache), then
# measures proxy misses (2000x1500 JPEG at w_200, cache off) with and without
# MemoryDenyWriteExecute and with libvips' vector code off: the service's CPU time per request,
# ROUNDS (5; 0 checks only) rounds of DURATION (10) seconds at 2 connections, in turn.
# STRACE=1 also lists the system calls the service and its children made that the filter refuses.
# Needs root (namespaces, setpriv), python3-seccomp, and `npm ci` in tests/tools.
export TMPDIR=${TMPDIR:-/var/tmp} # the private /tmp below must not hide the work directory
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10}
SANDBOX_USER=${SANDBOX_USER:-daemon}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
build_release

# ---- the other side: upstream, S3 server, callback receiver ----
mkdir -p "$WORK/upstream/img"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=2000x1500" -vf "noise=alls=12:allf=t" \
       -frames:v 1 -q:v 3 "$WORK/upstream/img/pic.jpg"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=25" -t 2 -pix_fmt yuv420p \
       "$WORK/upstream/img/clip.mp4"
UP_PORT=$(free_port); S3_PORT=$(free_port); RECV_PORT=$(free_port)
start_nginx "$UP_PORT" "$WORK/upstream"
node "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" thumbs >"$WORK/s3rver.log" 2>&1 &
PIDS+=("$!")
wait_port "$S3_PORT"
for f in pic.jpg clip.mp4; do
    curl -sf -X PUT -H 'Expect:' --data-binary @"$WORK/upstream/img/$f" \
         "http://127.0.0.1:$S3_PORT/photos/sandbox/$f" >/dev/null
done
start_receiver "$RECV_PORT" 256

SVC="$WORK/svc"
chown -R "$SANDBOX_USER:" "$SVC/logs" "$SVC/tmp" 2>/dev/null || { mkdir -p "$SVC/logs" "$SVC/tmp"; chown -R "$SANDBOX_USER:" "$SVC/logs" "$SVC/tmp"; }

# start_sandboxed PORT CACHE_DAYS [sandbox_exec options] [-- env assignments]
start_sandboxed() {
    local port=$1 days=$2
    shift 2
    local opts=() envs=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ "${1:-}" = -- ] && shift
    envs=("$@")
    cat > "$SVC/conf/app.conf" <<CONF
HTTPAddr = 127.0.0.1
HTTPPort = $port
log_level = 6
thumbbucket = thumbs
callback_url = http://localhost:$RECV_PORT/events
proxy_prefix = img
proxy_domain = http://127.0.0.1:$UP_PORT/
proxy_cache_times = $days
CONF
    # What systemd gives a service: a small environment, HOME from the account (here hidden).
    (cd "$SVC" && exec unshare --mount --propagation private -- /bin/sh -c '
        set -e
        mount --bind "$1/logs" "$1/logs"
        mount --bind "$1/tmp" "$1/tmp"
        mount -o remount,bind,ro /
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        mount -t tmpfs -o ro tmpfs /home
        mount -t proc -o subset=pid,hidepid=invisible proc /proc
        shift
        exec "$@"' sh "$SVC" \
        setpriv --reuid="$SANDBOX_USER" --regid="$SANDBOX_USER" --clear-groups --no-new-privs \
        env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/glimmerbox LANG=C.UTF-8 \
            AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER "${envs[@]}" \
        ${STRACE:+strace -f -qq -c -o "$SVC/logs/strace.txt"} \
        /usr/bin/python3 "$ROOT/bench/sandbox_exec.py" "${opts[@]}" -- ./glimmerbox \
        >"$WORK/svc-$port.out" 2>"$WORK/svc-$port.err") &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
    wait_port "$port" || { echo "the sandboxed service did not listen:" >&2; cat "$WORK/svc-$port.err" >&2; exit 1; }
}
# The service itself below the wrappers that were not replaced by it (strace forks it).
service_pid() {
    local pid=$1
    while [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != glimmerbox ]; do
        pid=$(pgrep -P "$pid" | head -1)
    done
    echo "$pid"
}
stop_pid() {
    local svc
    svc=$(service_pid "$1")
    kill "${svc:-$1}" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# ---- every feature in the sandbox ----
PORT=$(free_port)
start_sandboxed "$PORT" 7
failures=0
check() { # NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "  ok    $name"; else echo "  FAIL  $name"; failures=$((failures + 1)); fi
}
jpeg_width() { ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 "$1" 2>/dev/null; }
echo "in the sandbox (user $SANDBOX_USER, read-only system, system-call filter, MemoryDenyWriteExecute):"
curl -s -o "$WORK/p.jpg" "http://127.0.0.1:$PORT/img/pic.jpg?_act=w_200"
check "proxy picture w_200" test "$(jpeg_width "$WORK/p.jpg")" = 200
curl -s -o "$WORK/v.jpg" "http://127.0.0.1:$PORT/img/clip.mp4?_act=videopic"
check "proxy video still (ffmpeg child)" test "$(jpeg_width "$WORK/v.jpg")" = 640
for f in pic.jpg clip.mp4; do
    sed -e "s#http://172.18.0.2:9000#http://127.0.0.1:$S3_PORT#" \
        -e "s#\"key\":\"2024%2F05%2Fcat+face%2B1.jpg\"#\"key\":\"sandbox%2F$f\"#" \
        "$ROOT/tests/fixtures/minio_put.json" > "$WORK/n-$f.json"
    curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @"$WORK/n-$f.json" \
         "http://127.0.0.1:$PORT/minio"
done
thumbs() { find "$WORK/s3data/thumbs" -name '*._S3rver_object' 2>/dev/null | wc -l; }
for _ in $(seq 100); do [ "$(thumbs)" -ge 2 ] && break; sleep 0.2; done
check "thumbnails of a picture and a video in S3" test "$(thumbs)" -ge 2
callbacks=$(curl -s "http://127.0.0.1:$RECV_PORT/status" | awk 'NR==3 {print $3 - 1}')
check "callbacks received" test "$callbacks" -ge 2
check "log written under logs/" test -s "$SVC/logs/glimmerbox.log"
check "proxy cache written under tmp/" test -n "$(find "$SVC/tmp/_cache" -type f 2>/dev/null | head -1)"
check "no error lines in the log" test -z "$(grep -F '[E]' "$SVC/logs/glimmerbox.log")"
# libvips' generated code lives in a file mapping of the private /tmp: a writable mapping and a
# separate executable one, which MemoryDenyWriteExecute does not forbid.
SVC_PID=$(service_pid "$LAST_PID")
echo "  info  $(awk '/^(Uid|Seccomp|Seccomp_filters|NoNewPrivs):/ {printf "%s %s  ", $1, $2}' "/proc/$SVC_PID/status")"
orc_maps=$(grep -c 'orcexec' "/proc/$SVC_PID/maps" || true)
echo "  info  code mappings of libvips' code generator: $orc_maps ($(grep 'orcexec' "/proc/$SVC_PID/maps" | awk '{print $2, $6}' | sort | uniq -c | tr '\n' ' '))"
grep -F '[E]' "$SVC/logs/glimmerbox.log" | head -5 || true
stop_pid "$LAST_PID"
if [ -n "${STRACE:-}" ]; then
    # The calls made (by the service and its ffmpeg children) that the filter refuses.
    /usr/bin/python3 "$ROOT/bench/sandbox_exec.py" --list > "$WORK/allowed.txt"
    # ("seccomp" is the launcher's own, before its filters.)
    awk 'NR > 2 && $NF != "total" && $NF !~ /^-/ {print $NF, ($5 ~ /^[0-9]+$/ ? $5 : 0)}' \
        "$SVC/logs/strace.txt" | sort > "$WORK/used.txt"
    echo "  info  system calls used: $(wc -l < "$WORK/used.txt"); refused by the filter (name errors): $(
        join -v1 "$WORK/used.txt" <(sort "$WORK/allowed.txt") | tr '\n' ' ')"
fi

# ---- the price of MemoryDenyWriteExecute ----
declare -A MODES=([mdwe]="" [no-mdwe]="--no-mdwe" [mdwe+novector]="-- VIPS_NOVECTOR=1")
: > "$WORK/speed.txt"
for round in $(seq "$ROUNDS"); do
    for mode in mdwe no-mdwe mdwe+novector; do
        PORT=$(free_port)
        # shellcheck disable=SC2086
        STRACE= start_sandboxed "$PORT" 0 ${MODES[$mode]}
        curl -s -o /dev/null "http://127.0.0.1:$PORT/img/pic.jpg?_act=w_200"
        pid=$(service_pid "$LAST_PID")
        before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        out=$(wrk -t2 -c2 -d"${DURATION}s" --latency "http://127.0.0.1:$PORT/img/pic.jpg?_act=w_200")
        after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        reqs=$(awk '/requests in/ {print $1}' <<<"$out")
        rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
        # CPU time per request: less at the mercy of other load on a shared machine than req/s.
        echo "$mode $rps $(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
            'BEGIN{printf "%.1f", t * 1000 / hz / n}') $(grep -c orcexec "/proc/$pid/maps" || true)" >> "$WORK/speed.txt"
        stop_pid "$LAST_PID"
    done
done
[ "$ROUNDS" -gt 0 ] && python3 - "$WORK/speed.txt" "$ROUNDS" "$DURATION" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print(f"proxy misses, 2000x1500 JPEG at w_200, 2 connections, medians of {sys.argv[2]} runs of {sys.argv[3]} s:")
base = None
for mode in ("no-mdwe", "mdwe", "mdwe+novector"):
    rps = [float(r[1]) for r in rows if r[0] == mode]
    cpu = [float(r[2]) for r in rows if r[0] == mode]
    maps = {r[3] for r in rows if r[0] == mode}
    med = statistics.median(cpu)
    base = base or med
    print(f"  {mode:<14} CPU {med:6.1f} ms/request ({med / base * 100:5.1f}%)  {statistics.median(rps):6.1f} req/s"
          f"  CPU per run {' '.join(f'{x:.1f}' for x in cpu)}  orc code mappings {','.join(sorted(maps))}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failures" = 0 ]
