#!/usr/bin/env bash
# Soak: DURATION seconds (1200) of steady mixed load on one release service, with its RSS,
# threads and open files sampled every SAMPLE seconds (10). One wrk per kind of traffic, each at
# a fixed rate (wrk's delay hook paces every connection):
#   static   GET of a 10 KB file under /static                              RATE_STATIC (200/s)
#   webhook  created (no sizes: measured from the S3 object, then a thumbnail job) and removed
#            notifications in turn, thumbbucket set, every event forwarded to a receiver
#                                                                            RATE_WEBHOOK (10/s)
#   hit      proxy requests of one picture, answered from the disk cache    RATE_HIT (100/s)
#   miss     proxy requests that always miss (a query part of their own): fetch, resize, cache
#                                                                            RATE_MISS (5/s)
#   bad      odd and broken requests, each with the one status it must get   RATE_BAD (20/s)
# An unexpected error is a reply whose status is not the one its request must get, or a socket
# error (connect, read, write, timeout of TIMEOUT seconds, 10). Afterwards: requests, statuses,
# unexpected errors and p50/p99/max latency per kind; whether every queue file was taken, every
# thumbnail job ended well and every notification reached the receiver; the log's error lines by
# phrase; and the RSS after warm-up (WARMUP seconds, 120): every sample, the least-squares slope
# and the largest deviation from the first sample after warm-up (target: within 10%).
# Env: DURATION, WARMUP, SAMPLE, TIMEOUT, RATE_*, GLIMMERBOX_BENCH_PREFIX (see common.sh).
# Needs `npm ci` in tests/tools (the S3 test server).
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-1200}
WARMUP=${WARMUP:-120}
SAMPLE=${SAMPLE:-10}
TIMEOUT=${TIMEOUT:-10}
declare -A RATE=([static]=${RATE_STATIC:-200} [webhook]=${RATE_WEBHOOK:-10} [hit]=${RATE_HIT:-100}
                 [miss]=${RATE_MISS:-5} [bad]=${RATE_BAD:-20})
declare -A CONNS=([static]=2 [webhook]=2 [hit]=2 [miss]=1 [bad]=1)
KINDS="static webhook hit miss bad"

if [ ! -f "$ROOT/tests/tools/node_modules/@20minutes/s3rver/package.json" ]; then
    (cd "$ROOT/tests/tools" && npm ci --no-audit --no-fund --loglevel=error)
fi
build_release

# ---- content: a static file, the proxy upstream's files, the S3 object ----
head -c 10240 /dev/urandom > "$WORK/svc/static/soak.bin"
mkdir -p "$WORK/upstream/img"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1600x1200" -vf "noise=alls=12:allf=t" \
       -frames:v 1 -q:v 3 "$WORK/upstream/img/pic.jpg"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=800x600" -frames:v 1 -q:v 3 "$WORK/upstream/img/small.jpg"
echo "not a picture" > "$WORK/upstream/img/notes.txt"

UP_PORT=$(free_port); S3_PORT=$(free_port); RECV_PORT=$(free_port); SVC_PORT=$(free_port)
start_nginx "$UP_PORT" "$WORK/upstream"

node "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" thumbs >"$WORK/s3rver.log" 2>&1 &
PIDS+=("$!")
wait_port "$S3_PORT"
curl -sf -X PUT -H 'Content-Type: image/jpeg' -H 'Expect:' --data-binary @"$WORK/upstream/img/pic.jpg" \
     "http://127.0.0.1:$S3_PORT/photos/soak/pic.jpg" >/dev/null

# The callback receiver: nginx answering every POST with "ok"; stub_status counts the requests.
start_receiver "$RECV_PORT"
received() { curl -s "http://127.0.0.1:$RECV_PORT/status" | awk 'NR==3 {print $3}'; }

# ---- the service ----
cat > "$WORK/svc/conf/app.conf" <<CONF
HTTPAddr = 127.0.0.1
HTTPPort = $SVC_PORT
log_level = 6
FileLineNum = false
thumbbucket = thumbs
thumbwidth = 200
thumbheight = 200
work_thread = 10
callback_url = http://127.0.0.1:$RECV_PORT/events
proxy_prefix = img
proxy_domain = http://127.0.0.1:$UP_PORT/
proxy_cache_times = 7
CONF
(cd "$WORK/svc" && exec env HOME=/nonexistent AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER \
    ./glimmerbox >"$WORK/svc.out" 2>"$WORK/svc.err") &
SVC_PID=$!
PIDS+=("$SVC_PID")
wait_port "$SVC_PORT"

# ---- the requests of each kind ----
CREATED=$(sed -e 's#"X-Amz-Meta-Width":"1920","X-Amz-Meta-Height":"1080",##' \
              -e "s#http://172.18.0.2:9000#http://127.0.0.1:$S3_PORT#" \
              -e 's#"key":"2024%2F05%2Fcat+face%2B1.jpg"#"key":"soak%2Fpic.jpg"#' \
              "$ROOT/tests/fixtures/minio_put.json")
REMOVED=$(sed -e "s#http://172.18.0.2:9000#http://127.0.0.1:$S3_PORT#" \
              -e 's#"key":"2024%2F05%2Fold+clip.mp4"#"key":"soak%2Fgone.jpg"#' \
              "$ROOT/tests/fixtures/minio_delete.json")
JSON='{["Content-Type"]="application/json"}'
# One Lua table entry per request: name, expected status, and either raw bytes or method, path,
# headers and body; "unique" appends a counter to the path.
entries() {
    case "$1" in
    static) echo "{name='static', want=200, method='GET', path='/static/soak.bin'}," ;;
    webhook)
        echo "{name='created', want=200, method='POST', path='/minio', headers=$JSON, body=[==[$CREATED]==]},"
        echo "{name='removed', want=200, method='POST', path='/minio', headers=$JSON, body=[==[$REMOVED]==]}," ;;
    hit) echo "{name='hit', want=200, method='GET', path='/img/small.jpg?_act=w_300'}," ;;
    miss) echo "{name='miss', want=200, method='GET', path='/img/pic.jpg?_act=w_320&n=', unique=true}," ;;
    bad)
        # A path that names no file is the index page's, and an upstream file that is no picture
        # is passed on as it is: both answer 200.
        echo "{name='missing_static', want=200, method='GET', path='/static/no-such-file.bin'},"
        echo "{name='json_cut_short', want=200, method='POST', path='/minio', headers=$JSON, body='{\"Records\":[{\"s3\":'},"
        echo "{name='gzip_not_gzip', want=200, method='POST', path='/minio', headers={[\"Content-Encoding\"]='gzip'}, body='plain text'},"
        echo "{name='upstream_404', want=500, method='GET', path='/img/no-such.jpg?_act=w_200'},"
        echo "{name='not_a_picture', want=200, method='GET', path='/img/notes.txt?_act=w_200'},"
        echo "{name='unknown_method', want=405, method='BREW', path='/static/soak.bin'},"
        echo "{name='garbage_line', want=400, raw='NOT HTTP AT ALL\\r\\n\\r\\n'},"
        echo "{name='huge_header', want=431, method='GET', path='/static/soak.bin', headers={['X-Filler']=string.rep('a', 70000)}}," ;;
    esac
}

for kind in $KINDS; do
    cat > "$WORK/$kind.lua" <<LUA
-- One connection per thread: the reply read belongs to the request last sent.
local reqs = { $(entries "$kind") }
local pause_ms = ${CONNS[$kind]} * 1000 / ${RATE[$kind]}
local threads, index, counter = {}, 0, 0
counts = {}
function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end
function request()
  index = index % #reqs + 1
  local r = reqs[index]
  if r.raw then return r.raw end
  local path = r.path
  if r.unique then
    counter = counter + 1
    path = path .. id .. "-" .. counter
  end
  return wrk.format(r.method, path, r.headers, r.body)
end
function delay() return pause_ms end
function response(status, headers, body)
  local r = reqs[index]
  local key = r.name .. " " .. status .. " " .. (status == r.want and "ok" or "UNEXPECTED")
  counts[key] = (counts[key] or 0) + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for key, n in pairs(thread:get("counts")) do total[key] = (total[key] or 0) + n end
  end
  for key, n in pairs(total) do io.write(string.format("status %s %d\n", key, n)) end
  local e = summary.errors
  io.write(string.format("requests %d\nsocket_errors %d %d %d %d\n", summary.requests,
                         e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency_ms %.2f %.2f %.2f\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, latency.max / 1000))
end
LUA
done

# The hits' picture in the cache before the load.
curl -s -o /dev/null "http://127.0.0.1:$SVC_PORT/img/small.jpg?_act=w_300"

echo "soak: $DURATION s, rates/s: static ${RATE[static]}, webhook ${RATE[webhook]}, hit ${RATE[hit]}," \
     "miss ${RATE[miss]}, bad ${RATE[bad]}; RSS every $SAMPLE s, warm-up $WARMUP s"
WRK_PIDS=()
for kind in $KINDS; do
    wrk -t"${CONNS[$kind]}" -c"${CONNS[$kind]}" -d"${DURATION}s" --timeout "${TIMEOUT}s" \
        -s "$WORK/$kind.lua" "http://127.0.0.1:$SVC_PORT" >"$WORK/wrk-$kind.txt" 2>&1 &
    WRK_PIDS+=("$!"); PIDS+=("$!")
done

: > "$WORK/rss.txt"
start=$SECONDS
while :; do
    elapsed=$((SECONDS - start))
    kill -0 "$SVC_PID" 2>/dev/null || { echo "the service ended during the soak" >&2; tail -c 600 "$WORK/svc.err" >&2; exit 1; }
    echo "$elapsed $(rss_kb "$SVC_PID") $(awk '/Threads/ {print $2}' "/proc/$SVC_PID/status") $(ls "/proc/$SVC_PID/fd" | wc -l) $(ls "$WORK/svc/tmp/queue" 2>/dev/null | wc -l)" >> "$WORK/rss.txt"
    running=0
    for pid in "${WRK_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 0 ] && break
    sleep "$SAMPLE"
done
for pid in "${WRK_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done

# The queue drains, the jobs end and the last callbacks go out.
for _ in $(seq 600); do
    [ -z "$(ls -A "$WORK/svc/tmp/queue" 2>/dev/null)" ] && break; sleep 0.1
done
sleep 5
LOGS=$(ls "$WORK"/svc/logs/*.log* 2>/dev/null || true)
{
    echo "left_in_queue $(ls "$WORK/svc/tmp/queue" 2>/dev/null | wc -l)"
    echo "queue_files_taken $(grep -c '^find a queue file' "$WORK/svc.out" || true)"
    # shellcheck disable=SC2086
    echo "thumb_success $(cat $LOGS | grep -c 'Thumb file success' || true)"
    echo "callbacks_received $(( $(received) - 1 ))"
    echo "rss_end $(rss_kb "$SVC_PID") $(awk '/VmHWM/ {print $2}' "/proc/$SVC_PID/status")"
} > "$WORK/after.txt"
# shellcheck disable=SC2086
cat $LOGS | grep -F '[E]' | sed -E 's/^[^]]*\] *//; s/[0-9]+/N/g' | cut -c1-90 | sort | uniq -c | sort -rn > "$WORK/log-errors.txt" || true

python3 - "$WORK" "$WARMUP" "$KINDS" <<'PY'
import os, sys
work, warmup, kinds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
total_unexpected = 0
print(f"{'kind':<8} {'requests':>9} {'unexpected':>10} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}  statuses")
webhook_ok = 0
for kind in kinds:
    lines = open(f"{work}/wrk-{kind}.txt").read().splitlines()
    statuses, req, sock, lat = [], 0, [0, 0, 0, 0], ["-"] * 3
    unexpected = 0
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "status":
            name, status, verdict, n = f[1], f[2], f[3], int(f[4])
            statuses.append(f"{name}:{status}{'' if verdict == 'ok' else '!'}={n}")
            if verdict != "ok":
                unexpected += n
            if kind == "webhook" and verdict == "ok":
                webhook_ok += n
        elif f[0] == "requests":
            req = int(f[1])
        elif f[0] == "socket_errors":
            sock = [int(x) for x in f[1:5]]
        elif f[0] == "latency_ms":
            lat = f[1:4]
    if sum(sock):
        statuses.append("socket_errors(connect,read,write,timeout)=" + ",".join(map(str, sock)))
    unexpected += sum(sock)
    total_unexpected += unexpected
    print(f"{kind:<8} {req:>9} {unexpected:>10} {lat[0]:>8} {lat[1]:>8} {lat[2]:>8}  {' '.join(sorted(statuses))}")
print(f"unexpected errors in all: {total_unexpected}")

after = dict((l.split(maxsplit=1) + [""])[:2] for l in open(f"{work}/after.txt").read().splitlines())
print(f"webhook: {webhook_ok} notifications answered 200, {after['queue_files_taken']} queue files "
      f"taken, {after['left_in_queue']} left; {after['thumb_success']} thumbnails made; "
      f"{after['callbacks_received']} callbacks received")
log_errors = open(f"{work}/log-errors.txt").read().strip()
print("error lines in the log, by phrase (digits as N):")
print("\n".join("  " + l.strip() for l in log_errors.splitlines()[:15]) or "  none")

samples = [tuple(int(x) for x in l.split()) for l in open(f"{work}/rss.txt")]
print("RSS samples (s:MB): " + " ".join(f"{t}:{r / 1024:.0f}" for t, r, *_ in samples))
print(f"threads first/last: {samples[0][2]}/{samples[-1][2]}; open files first/last: "
      f"{samples[0][3]}/{samples[-1][3]}; queue files at most {max(s[4] for s in samples)}")
after_warm = [(t, r) for t, r, *_ in samples if t >= warmup]
if len(after_warm) >= 2:
    n = len(after_warm)
    mt = sum(t for t, _ in after_warm) / n
    mr = sum(r for _, r in after_warm) / n
    slope = sum((t - mt) * (r - mr) for t, r in after_warm) / sum((t - mt) ** 2 for t, _ in after_warm)
    base = after_warm[0][1]
    worst = max(after_warm, key=lambda s: abs(s[1] - base))
    span_min = (after_warm[-1][0] - after_warm[0][0]) / 60
    print(f"RSS after warm-up ({warmup} s): first {base / 1024:.1f} MB, last {after_warm[-1][1] / 1024:.1f} MB, "
          f"max {max(r for _, r in after_warm) / 1024:.1f} MB; slope {slope * 60 / 1024:+.3f} MB/min "
          f"({slope * 60 * span_min / base * 100:+.1f}% of the first over {span_min:.0f} min); "
          f"largest deviation {(worst[1] - base) / base * 100:+.1f}% at {worst[0]} s "
          f"({'within' if abs(worst[1] - base) <= base * 0.10 else 'OUTSIDE'} 10%)")
print(f"RSS at the end {int(after['rss_end'].split()[0]) / 1024:.1f} MB, high-water mark "
      f"{int(after['rss_end'].split()[1]) / 1024:.1f} MB")
PY
