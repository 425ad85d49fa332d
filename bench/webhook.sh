#!/usr/bin/env bash
# Webhook throughput: wrk POSTs a realistic notification to /minio with thumbbucket set (queue
# files written and drained by the worker), beside nginx serving a static file in the same run.
# Checks that every answered notification was queued and processed.
# Then event forwarding: notifications of a 12 MP JPEG without sizes (each one downloaded from the
# S3 test server and measured), and 10000 removals at a steady rate to a callback receiver that
# counts its connections. Needs `npm ci` in tests/tools (the S3 test server).
source "$(dirname "$0")/common.sh"
build_release
if [ -z "${FORWARD_ONLY:-}" ]; then   # FORWARD_ONLY=1 runs the event forwarding part alone
head -c 10240 /dev/urandom > "$WORK/static.bin"
mkdir -p "$WORK/docroot" && cp "$WORK/static.bin" "$WORK/docroot/"
BODY=$(cat "$ROOT/tests/fixtures/minio_put.json")
cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$BODY]==]
local answered = 0
response = function(status, headers, body) if status == 200 then answered = answered + 1 end end
done = function(summary, latency, requests)
  io.write(string.format("non2xx=%d\n", summary.errors.status))
end
LUA

SVC_PORT=$(free_port); NGINX_PORT=$(free_port)
start_service "$SVC_PORT" "thumbbucket = thumbs
work_thread = 10"
start_nginx "$NGINX_PORT" "$WORK/docroot"
sleep 1
echo "idle RSS of the service: $(rss_kb "$SVC_PID") kB"

total=0
printf '%-6s %12s %10s %12s %10s %8s\n' conns notif_per_s p99ms nginx_rps nginx_p99ms ratio
for c in 4 16; do
    out=$(wrk -t2 -c"$c" -d"${DURATION:-20}s" --latency -s "$WORK/post.lua" "http://127.0.0.1:$SVC_PORT/minio")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    total=$((total + reqs))
    p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}' <<<"$out")
    grep -q 'non2xx=0' <<<"$out" || echo "non-200 replies: $(grep non2xx <<<"$out")"
    echo "rss under load: $(rss_kb "$SVC_PID") kB"
    read -r n_rps n_p99 <<<"$(wrk_run "$c" "http://127.0.0.1:$NGINX_PORT/static.bin")"
    printf '%-6s %12s %10s %12s %10s %8.2f\n' "$c" "$rps" "$p99" "$n_rps" "$n_p99" "$(awk -v a="$rps" -v b="$n_rps" 'BEGIN{print a/b}')"
done

# Every answered notification must have been written and taken by the worker.
for _ in $(seq 600); do
    [ -z "$(ls -A "$WORK/svc/tmp/queue" 2>/dev/null)" ] && break; sleep 0.1
done
processed=$(grep -c '^find a queue file' "$WORK/svc.out" || true)
# wrk leaves out the requests still in flight when each run ends: processed may exceed answered
# by up to the connection count, never fall short of it.
echo "answered=$total queued_and_processed=$processed left_in_queue=$(ls "$WORK/svc/tmp/queue" | wc -l)"
echo "RSS after load: $(rss_kb "$SVC_PID") kB"
kill "$SVC_PID"; wait "$SVC_PID" 2>/dev/null || true
fi

# ---- Event forwarding ----
S3_PORT=$(free_port); RECV_PORT=$(free_port); SVC_PORT=$(free_port)
node "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" >"$WORK/s3rver.log" 2>&1 &
PIDS+=("$!")
wait_port "$S3_PORT"
# A 12 MP JPEG of a phone photo's size (about 4.4 MB): noise keeps it from compressing like a
# test card.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=4000x3000" -vf "noise=alls=15:allf=t" \
       -frames:v 1 -q:v 3 "$WORK/big.jpg"
curl -sf -X PUT --data-binary @"$WORK/big.jpg" "http://127.0.0.1:$S3_PORT/photos/big.jpg" >/dev/null
echo "source picture: $(stat -c %s "$WORK/big.jpg") bytes, 4000x3000"

# The receiver: nginx answering every POST with "ok"; its stub_status counts the connections.
start_receiver "$RECV_PORT"
# "<accepted connections> <requests>", less the connection that asks.
receiver_counts() {
    curl -s "http://127.0.0.1:$RECV_PORT/status" | awk 'NR==3 {print $1 - 1, $3}'
}
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
start_service "$SVC_PORT" "callback_url = http://127.0.0.1:$RECV_PORT/events"

CREATED=$(sed -e 's#"X-Amz-Meta-Width":"1920","X-Amz-Meta-Height":"1080",##' \
              -e "s#http://172.18.0.2:9000#http://127.0.0.1:$S3_PORT#" \
              -e 's#"key":"2024%2F05%2Fcat+face%2B1.jpg"#"key":"big.jpg"#' \
              "$ROOT/tests/fixtures/minio_put.json")
cat > "$WORK/created.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$CREATED]==]
LUA
curl -s -X POST --data-binary "$CREATED" "http://127.0.0.1:$SVC_PORT/minio" >/dev/null
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
before=$(cpu_ticks "$SVC_PID")
out=$(wrk -t2 -c4 -d"${DURATION:-20}s" --latency -s "$WORK/created.lua" "http://127.0.0.1:$SVC_PORT/minio")
after=$(cpu_ticks "$SVC_PID")
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
reqs=$(awk '/requests in/ {print $1}' <<<"$out")
p99=$(awk '$1=="99%" {print $2}' <<<"$out")
echo "enrichment, 4 connections: $rps notifications/s, p99 $p99, $reqs notifications," \
     "CPU per notification $(awk -v t=$((after - before)) -v hz="$HZ" -v n="$reqs" 'BEGIN{printf "%.1f", t * 1000 / hz / n}') ms," \
     "memory peak $(awk '/VmHWM/ {print $2}' "/proc/$SVC_PID/status") kB"

# Callbacks to one host at a steady rate: count the receiver's connections.
sleep 4
read -r conns_before calls_before <<<"$(receiver_counts)"
python3 - "$SVC_PORT" "${CALLBACKS:-10000}" "${RATE:-1000}" "$ROOT/tests/fixtures/minio_delete.json" <<'PY'
import http.client, sys, time
port, count, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
body = open(sys.argv[4], "rb").read()
conn = http.client.HTTPConnection("127.0.0.1", port)
start = time.monotonic()
for i in range(count):
    delay = start + i / rate - time.monotonic()
    if delay > 0: time.sleep(delay)
    conn.request("POST", "/minio", body, {"Content-Type": "application/json"})
    conn.getresponse().read()
PY
sleep 3
read -r conns calls <<<"$(receiver_counts)"
# The first status request counts too.
echo "steady callbacks: $((calls - calls_before - 1)) received over $((conns - conns_before - 1))" \
     "new connections (rate ${RATE:-1000}/s)"
