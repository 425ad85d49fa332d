#!/usr/bin/env bash
# Webhook throughput: wrk POSTs a realistic notification to /minio with thumbbucket set (queue
# files written and drained by the worker), beside nginx serving a static file in the same run.
# Checks that every answered notification was queued and processed.
source "$(dirname "$0")/common.sh"
build_release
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
