#!/usr/bin/env bash
# Hostile webhook load: 32 connections post the costliest bodies that still fit the webhook's
# limits, while the service's RSS is sampled every 100 ms and GET / is probed every 200 ms.
# Each phase gets a fresh service (thumbbucket empty: no queue files; bodies are still decoded
# and re-encoded) and posts one kind of body, or all of them in turn ("mixed"):
#   records    ~2,040,000 plain bytes of {"Records":[{},{},...]}: far more records than the
#              re-encoding bound allows
#   big        one record whose key is all "<" (each re-encodes as \u003c), as long as still
#              answers 200: the largest re-encoding the webhook accepts
#   gz-array   gzip of a 2,047,000-byte [1,1,...]: inflates just under the body limit, parses,
#              then fails the type check
#   gz-records the records body, gzip'ed
#   idle       no posts: GET / latency of the bare machine, the yardstick on a shared one
#   upstreams  no posts: GETs through the image proxy to a hostile upstream, in turn: a body
#              dripped a byte every 2 s, a claimed Content-Length of 200 MB with 1 KiB sent, a
#              302 to the admin listener's /metrics; "admin=" tells whether a reply held metrics
#   passthrough no posts: 16 connections GET one 64 MiB 16-bit TIFF (no picture the proxy
#              makes: passed through) from nginx through the proxy, over and over; target peak
#              RSS < 600 MB
#   enrich-bomb creation notifications for a 16383x16383 16-bit PNG named .jpg (2 MB; 21 s of
#              CPU to decode), whole ("header": measured from its IHDR) and with bytes after its
#              IEND ("decode": must decode), the object served by nginx as the records' origin;
#              the webhook's reply time of each against enrich_timeout (5 here)
# Per phase: posts/s, status counts, sampled peak RSS (and the kernel's VmHWM), GET / max and
# p99 latency, against the targets (peak RSS < 200 MB, GET / within 100 ms). A service whose RSS
# passes RSS_CAP_MB is killed and the phase marked "capped"; one that dies on its own is reported
# with its exit status and the end of its standard error.
# The last two print their own lines: peak RSS and statuses; reply seconds per kind.
# Env: DURATION (seconds per phase, 60), ABUSE_PHASES ("mixed"; any of the names above),
# CONNECTIONS (32), RSS_CAP_MB (3072), BIG_KEY_LEN (skip the search for the "big" key length),
# GLIMMERBOX_BENCH_PREFIX (see common.sh).
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-60}
ABUSE_PHASES=${ABUSE_PHASES:-mixed}
CONNECTIONS=${CONNECTIONS:-32}
RSS_CAP_MB=${RSS_CAP_MB:-3072}
BODY_LIMIT=2048000

build_release
mkdir -p "$WORK/bodies"

# make_bodies DIR BIG_KEY_LEN [big-only]: writes big.json and, unless big-only,
# records.json, gz-array.json.gz and gz-records.json.gz.
make_bodies() {
    python3 - "$@" <<'PY'
import gzip, sys
out, key_len = sys.argv[1], int(sys.argv[2])
def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)
write("big.json", ('{"EventName":"s3:ObjectCreated:Put","Records":[{"eventName":'
                   '"s3:ObjectCreated:Put","s3":{"bucket":{"name":"photos"},"object":{"key":"'
                   + "<" * key_len + '"}}}]}').encode())
if sys.argv[3:] == ["big-only"]:
    sys.exit(0)
count = (2_040_000 - len('{"Records":[]}') + 1) // 3
records = ('{"Records":[' + ",".join(["{}"] * count) + "]}").encode()
write("records.json", records)
write("gz-records.json.gz", gzip.compress(records, 9))
ones = (2_047_000 - 1) // 2
write("gz-array.json.gz", gzip.compress(("[" + ",".join(["1"] * ones) + "]").encode(), 9))
PY
}

post_status() { # FILE -> HTTP status of one plain POST to /minio
    curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H 'Content-Type: application/json' \
         --data-binary @"$1" "http://127.0.0.1:$SVC_PORT/minio"
}

svc_start() {
    SVC_PORT=$(free_port)
    start_service "$SVC_PORT" "thumbbucket ="
}
svc_stop() {
    kill "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
}
svc_died() { # -> "exit status N" of a service that ended by itself; the wait reaps it
    local status=0
    wait "$SVC_PID" 2>/dev/null || status=$?
    [ "$status" -gt 128 ] && echo "exit status $status (signal $((status - 128)))" || echo "exit status $status"
}

# The longest key whose notification still gets 200: bisection against a running service.
find_big_key_len() {
    local lo=1 hi=$((BODY_LIMIT - 200)) mid probe="$WORK/probe"
    mkdir -p "$probe"
    make_bodies "$probe" "$hi" big-only && [ "$(post_status "$probe/big.json")" = 200 ] && { echo "$hi"; return; }
    while [ $((hi - lo)) -gt 1 ]; do
        mid=$(((lo + hi) / 2))
        make_bodies "$probe" "$mid" big-only
        if [ "$(post_status "$probe/big.json")" = 200 ]; then lo=$mid; else hi=$mid; fi
    done
    echo "$lo"
}

if [ -z "${BIG_KEY_LEN:-}" ]; then
    svc_start
    BIG_KEY_LEN=$(find_big_key_len)
    svc_stop
fi
make_bodies "$WORK/bodies" "$BIG_KEY_LEN"
echo "bodies: $(cd "$WORK/bodies" && for f in *; do printf '%s=%sB ' "$f" "$(stat -c %s "$f")"; done)"
echo "big: key of $BIG_KEY_LEN '<' (longest that answers 200)"

# wrk: every thread loads the bodies it is given and posts them in turn; statuses are counted
# per thread and added up at the end.
cat > "$WORK/abuse.lua" <<'LUA'
-- counts is global: done() reads each thread's copy through thread:get.
counts = {}
local requests, next_index, threads = {}, 0, {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  for _, spec in ipairs(args) do
    local path, encoding = spec:match("^(.*):(%a+)$")
    local f = assert(io.open(path, "rb"))
    local body = f:read("*a")
    f:close()
    local headers = { ["Content-Type"] = "application/json" }
    if encoding == "gzip" then headers["Content-Encoding"] = "gzip" end
    table.insert(requests, wrk.format("POST", "/minio", headers, body))
  end
end
function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end
function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end
function done(summary, latency, requests_done)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do total[status] = (total[status] or 0) + n end
  end
  local keys = {}
  for status in pairs(total) do table.insert(keys, status) end
  table.sort(keys)
  local parts = {}
  for _, status in ipairs(keys) do table.insert(parts, status .. ":" .. total[status]) end
  io.write("statuses=" .. table.concat(parts, ",") .. "\n")
  local e = summary.errors
  io.write(string.format("socket_errors=connect:%d,read:%d,write:%d,timeout:%d\n",
                         e.connect, e.read, e.write, e.timeout))
end
LUA

# The hostile upstream of the "upstreams" phase, on port $1; the admin listener is on $2.
hostile_upstream() {
    python3 - "$1" "$2" <<'PY' &
import http.server, socketserver, sys, time
port, admin = int(sys.argv[1]), int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        path = self.path.split("?")[0]
        try:
            if path.endswith("/redir.jpg"):
                self.send_response(302)
                self.send_header("Location", f"http://127.0.0.1:{admin}/metrics")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            if path.endswith("/huge.jpg"):
                self.send_header("Content-Length", str(200_000_000))
                self.end_headers()
                self.wfile.write(b"\xff\xd8" + b"h" * 1022)
                self.wfile.flush()
                time.sleep(600)
            else:
                self.send_header("Content-Length", str(1_000_000))
                self.end_headers()
                for _ in range(1_000_000):
                    self.wfile.write(b"d")
                    self.wfile.flush()
                    time.sleep(2)
        except OSError:
            pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024
Server(("127.0.0.1", port), Handler).serve_forever()
PY
    PIDS+=("$!")
    UPSTREAM_PID=$!
    wait_port "$1"
}

cat > "$WORK/upstreams.lua" <<'LUA'
counts = {}
admin_seen = 0
local paths, next_index, threads = {"/img/drip.jpg", "/img/huge.jpg", "/img/redir.jpg"}, 0, {}
function setup(thread) table.insert(threads, thread) end
function request()
  next_index = next_index % #paths + 1
  return wrk.format("GET", paths[next_index])
end
function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  if body and body:find("glimmerbox_", 1, true) then admin_seen = admin_seen + 1 end
end
function done(summary, latency, requests_done)
  local total, admin = {}, 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do total[status] = (total[status] or 0) + n end
    admin = admin + thread:get("admin_seen")
  end
  local keys = {}
  for status in pairs(total) do table.insert(keys, status) end
  table.sort(keys)
  local parts = {}
  for _, status in ipairs(keys) do table.insert(parts, status .. ":" .. total[status]) end
  io.write("statuses=" .. table.concat(parts, ",") .. " admin=" .. admin .. "\n")
  local e = summary.errors
  io.write(string.format("socket_errors=connect:%d,read:%d,write:%d,timeout:%d\n",
                         e.connect, e.read, e.write, e.timeout))
end
LUA

phase_args() {
    local b="$WORK/bodies"
    case "$1" in
    records) echo "$b/records.json:plain" ;;
    big) echo "$b/big.json:plain" ;;
    gz-array) echo "$b/gz-array.json.gz:gzip" ;;
    gz-records) echo "$b/gz-records.json.gz:gzip" ;;
    mixed) echo "$b/records.json:plain $b/big.json:plain $b/gz-array.json.gz:gzip $b/gz-records.json.gz:gzip" ;;
    idle | upstreams) echo "" ;;
    *) echo "unknown phase $1" >&2; return 1 ;;
    esac
}

# probe_loop URL FILE STOPFILE: one GET every 200 ms (the next starts at once when one overruns),
# writing "status seconds" lines, until STOPFILE exists.
probe_loop() {
    local next now
    next=$(date +%s%N)
    while [ ! -e "$3" ]; do
        curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10 "$1" >>"$2" || true
        next=$((next + 200000000)); now=$(date +%s%N)
        [ "$now" -lt "$next" ] && sleep "$(awk -v d=$((next - now)) 'BEGIN{printf "%.3f", d/1e9}')"
        [ "$now" -ge "$next" ] && next=$now
    done
}

# sample_rss PID STOPFILE OUTFILE: the peak VmRSS and VmHWM (kB) of PID, sampled every 100 ms
# until STOPFILE exists, written as "peak hwm" to OUTFILE.
sample_rss() {
    local peak=0 hwm=0 rss h key value _
    while [ ! -e "$2" ] && [ -r "/proc/$1/status" ]; do
        rss=0; h=0
        while read -r key value _; do
            case "$key" in VmRSS:) rss=$value ;; VmHWM:) h=$value ;; esac
        done <"/proc/$1/status"
        [ "$rss" -gt "$peak" ] && peak=$rss
        [ "$h" -gt "$hwm" ] && hwm=$h
        sleep 0.1
    done
    echo "$peak $hwm" >"$3"
}

# 16 clients GET one 64 MiB non-picture through the proxy for DURATION seconds.
passthrough_phase() {
    local docroot="$WORK/passthrough" ng_port stop="$WORK/stop-pt" i deadline
    mkdir -p "$docroot/img"
    python3 - "$docroot/img/big.tif" <<'PY'
import struct, sys
width, height = 4096, 8192  # 16-bit grey: 64 MiB of pixels, uncompressed
data_at = 8 + 2 + 12 * 9 + 4
entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 16), (259, 3, 1, 1),
           (262, 3, 1, 1), (273, 4, 1, data_at), (277, 3, 1, 1), (278, 4, 1, height),
           (279, 4, 1, width * height * 2)]
with open(sys.argv[1], "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        f.write(struct.pack("<HHII", tag, kind, count, value))
    f.write(struct.pack("<I", 0))
    row = bytes(width * 2)
    for y in range(height):
        f.write(row)
PY
    chmod -R a+rX "$docroot"
    ng_port=$(free_port)
    start_nginx "$ng_port" "$docroot"
    SVC_PORT=$(free_port)
    start_service "$SVC_PORT" "$(printf 'thumbbucket =\nproxy_prefix = img\nproxy_domain = http://127.0.0.1:%s/\nproxy_cache_times = 0' "$ng_port")"
    rm -f "$stop"
    sample_rss "$SVC_PID" "$stop" "$WORK/rss-pt.txt" &
    local sampler=$!
    : >"$WORK/pt-statuses.txt"
    deadline=$((SECONDS + DURATION))
    for i in $(seq 16); do
        (while [ "$SECONDS" -lt "$deadline" ]; do
             curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 \
                  "http://127.0.0.1:$SVC_PORT/img/big.tif" >>"$WORK/pt-statuses.txt" || true
         done) &
        PIDS+=("$!")
    done
    while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$SVC_PID" 2>/dev/null; do sleep 1; done
    wait "${PIDS[@]: -16}" 2>/dev/null || true
    touch "$stop"; wait "$sampler" 2>/dev/null || true
    local died=""
    kill -0 "$SVC_PID" 2>/dev/null || died=" service died: $(svc_died)"
    svc_stop
    read -r peak hwm <"$WORK/rss-pt.txt"
    local statuses
    statuses=$(sort "$WORK/pt-statuses.txt" | uniq -c | awk '{printf "%s%s:%s", (NR > 1 ? "," : ""), $2, $1}')
    printf '%-10s %8s %10d %9d %9s %9s %9s  %s\n' passthrough - $((peak / 1024)) $((hwm / 1024)) \
        - - - "${statuses:-none}"
    local verdict="target peakRSS < 600 MB"
    [ $((peak / 1024)) -ge 600 ] && verdict+=" OVER-TARGET:peakRSS"
    echo "           $verdict$died"
}

# Creation notifications for a 16383² 16-bit PNG named .jpg, whole and with bytes after its end.
enrich_bomb_phase() {
    local docroot="$WORK/origin" ng_port timeout=5 kind key body secs status
    mkdir -p "$docroot/photos"
    python3 - "$docroot/photos" <<'PY'
import struct, sys, zlib
side = 16383
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
z = zlib.compressobj(9)
row = bytes(1 + side * 2)
idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 16, 0, 0, 0, 0))
       + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
open(sys.argv[1] + "/bomb.jpg", "wb").write(png)
open(sys.argv[1] + "/bomb-trailer.jpg", "wb").write(png + b"trailer")
PY
    chmod -R a+rX "$docroot"
    ng_port=$(free_port)
    start_nginx "$ng_port" "$docroot"
    SVC_PORT=$(free_port)
    AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench-secret HOME=/nonexistent \
        start_service "$SVC_PORT" "$(printf 'thumbbucket =\nenrich_timeout = %s' "$timeout")"
    for kind in header decode; do
        key=bomb.jpg
        [ "$kind" = decode ] && key=bomb-trailer.jpg
        body=$(printf '{"EventName":"s3:ObjectCreated:Put","Key":"photos/%s","Records":[{"eventName":"s3:ObjectCreated:Put","s3":{"bucket":{"name":"photos"},"object":{"key":"%s"}},"responseElements":{"x-minio-origin-endpoint":"http://127.0.0.1:%s"}}]}' "$key" "$key" "$ng_port")
        read -r status secs < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 \
            -H 'Content-Type: application/json' --data-binary "$body" "http://127.0.0.1:$SVC_PORT/minio")
        local verdict="target <= ${timeout} s"
        awk -v s="$secs" -v t="$timeout" 'BEGIN{exit !(s + 0 > t + 0.5)}' && verdict+=" OVER-TARGET:reply"
        printf '%-10s reply %s in %.2f s (%s)  %s\n' "enrich-$kind" "$status" "$secs" "$key" "$verdict"
    done
    svc_stop
}

printf '%-10s %8s %10s %9s %9s %9s %9s  %s\n' phase posts/s peakRSS_MB HWM_MB getmax_ms \
    getp99_ms get_n statuses
for phase in $ABUSE_PHASES; do
    if [ "$phase" = passthrough ]; then
        passthrough_phase
        continue
    fi
    if [ "$phase" = enrich-bomb ]; then
        enrich_bomb_phase
        continue
    fi
    args=$(phase_args "$phase")
    if [ "$phase" = upstreams ]; then
        up_port=$(free_port); admin_port=$(free_port)
        hostile_upstream "$up_port" "$admin_port"
        SVC_PORT=$(free_port)
        start_service "$SVC_PORT" "$(printf 'thumbbucket =\nproxy_prefix = img\nproxy_domain = http://127.0.0.1:%s/\nproxy_cache_times = 0\nadmin_addr = 127.0.0.1:%s' "$up_port" "$admin_port")"
    else
        svc_start
    fi
    sleep 0.5
    idle_kb=$(rss_kb "$SVC_PID")
    probes="$WORK/probe-$phase.txt"; : >"$probes"; rm -f "$WORK/stop-probe"
    probe_loop "http://127.0.0.1:$SVC_PORT/" "$probes" "$WORK/stop-probe" &
    PROBE_PID=$!; PIDS+=("$PROBE_PID")
    if [ "$phase" = idle ]; then
        sleep "$DURATION" >"$WORK/wrk-$phase.txt" &
    elif [ "$phase" = upstreams ]; then
        wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 60s -s "$WORK/upstreams.lua" \
            "http://127.0.0.1:$SVC_PORT" >"$WORK/wrk-$phase.txt" 2>&1 &
    else
        # shellcheck disable=SC2086
        wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 30s -s "$WORK/abuse.lua" \
            "http://127.0.0.1:$SVC_PORT/minio" -- $args >"$WORK/wrk-$phase.txt" 2>&1 &
    fi
    WRK_PID=$!; PIDS+=("$WRK_PID")
    peak_kb=0; hwm_kb=0; capped=""; started=$SECONDS
    while kill -0 "$WRK_PID" 2>/dev/null; do
        rss=0; hwm=0
        if [ -r "/proc/$SVC_PID/status" ]; then
            while read -r key value _; do
                case "$key" in VmRSS:) rss=$value ;; VmHWM:) hwm=$value ;; esac
            done <"/proc/$SVC_PID/status"
        fi
        [ "$rss" -gt "$peak_kb" ] && peak_kb=$rss
        [ "$hwm" -gt "$hwm_kb" ] && hwm_kb=$hwm
        if [ -z "$capped" ] && [ "$rss" -gt $((RSS_CAP_MB * 1024)) ]; then
            capped=" capped(RSS>${RSS_CAP_MB}MB after $((SECONDS - started))s)"
            kill -9 "$SVC_PID" 2>/dev/null || true
            kill -INT "$WRK_PID" 2>/dev/null || true
        fi
        if [ -z "$capped" ] && ! kill -0 "$SVC_PID" 2>/dev/null; then
            capped=" service died after $((SECONDS - started))s, $(svc_died)"
            capped+="; its stderr ends: $(tail -c 300 "$WORK/svc.err" | tr '\n' '|')"
            kill -INT "$WRK_PID" 2>/dev/null || true
        fi
        sleep 0.1
    done
    wait "$WRK_PID" 2>/dev/null || true
    touch "$WORK/stop-probe"; wait "$PROBE_PID" 2>/dev/null || true
    svc_stop
    if [ "$phase" = upstreams ]; then
        kill "$UPSTREAM_PID" 2>/dev/null || true
        wait "$UPSTREAM_PID" 2>/dev/null || true
    fi
    out=$(cat "$WORK/wrk-$phase.txt")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    statuses=$(sed -n 's/^statuses=//p' <<<"$out")
    errors=$(sed -n 's/^socket_errors=//p' <<<"$out")
    # Probe latency: max and p99 (nearest rank) in ms; failed probes (status 000) count too.
    read -r gmax gp99 gn gfail < <(sort -k2,2g "$probes" | awk '{ms[NR]=$2*1000; if ($1 != "200") f++}
        END {n=NR; if (n == 0) {print "- - 0 0"; exit}
             r=int(n*0.99+0.999999); printf "%.1f %.1f %d %d\n", ms[n], ms[r], n, f+0}')
    printf '%-10s %8s %10d %9d %9s %9s %9s  %s\n' "$phase" "${rps:-0}" $((peak_kb / 1024)) \
        $((hwm_kb / 1024)) "$gmax" "$gp99" "$gn" "${statuses:-none}"
    extra="idle_rss=$((idle_kb / 1024))MB socket_errors=${errors:-?}"
    [ "$gfail" != 0 ] && extra+=" get_failures=$gfail"
    [ $((peak_kb / 1024)) -ge 200 ] && extra+=" OVER-TARGET:peakRSS"
    awk -v m="$gp99" 'BEGIN{exit !(m + 0 > 100)}' && extra+=" OVER-TARGET:GET/p99"
    echo "           $extra$capped"
done
