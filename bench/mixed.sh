#!/usr/bin/env bash
# Mixed proxy load at 16 connections for DURATION seconds (600): three pictures asked cold (a
# 4000x3000 JPEG lying on its side at w_200, a 1000x600 JPEG at w_300, a 1920x1080 RGBA PNG at
# w_300, each miss a new URL) and the same three answered from the disk cache, one cold request
# in HIT_EVERY (4). The service's RSS is sampled every SAMPLE seconds (10). Reported: requests,
# replies other than 200, socket errors, p50/p99, whether the service is still up, and the RSS
# after warm-up (WARMUP seconds, 60): first, last, highest and the least-squares slope.
# Targets: no crash, no error, RSS flat.
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-600}
WARMUP=${WARMUP:-60}
SAMPLE=${SAMPLE:-10}
HIT_EVERY=${HIT_EVERY:-4}
build_release
BENCH=$(build_bench_tool)
UP="$WORK/upstream/img"
mkdir -p "$UP"
"$BENCH" --write-thumb-fixtures="$UP" >/dev/null
UP_PORT=$(free_port)
start_nginx "$UP_PORT" "$WORK/upstream"
PORT=$(free_port)
start_service "$PORT" "proxy_prefix = img
proxy_domain = http://127.0.0.1:$UP_PORT/
proxy_cache_times = 7"

PATHS=("/img/jpeg_4000x3000_o6.jpg?_act=w_200" "/img/jpeg_1000x600.jpg?_act=w_300"
       "/img/png_rgba_1920x1080.png?_act=w_300")
for path in "${PATHS[@]}"; do # the hits' cache entries
    curl -sf -o /dev/null "http://127.0.0.1:$PORT$path"
done
cat > "$WORK/mixed.lua" <<LUA
local paths = { "${PATHS[0]}", "${PATHS[1]}", "${PATHS[2]}" }
local n = 0
request = function()
    n = n + 1
    local path = paths[n % 3 + 1]
    if n % $HIT_EVERY == 0 then
        path = path .. "&n=" .. n .. "-" .. math.random(1e9)
    end
    return wrk.format(nil, path)
end
LUA

: > "$WORK/rss.txt"
(
    start=$(date +%s)
    while kill -0 "$SVC_PID" 2>/dev/null; do
        echo "$(( $(date +%s) - start )) $(rss_kb "$SVC_PID")" >> "$WORK/rss.txt"
        sleep "$SAMPLE"
    done
) &
SAMPLER=$!
PIDS+=("$SAMPLER")
out=$(wrk -t2 -c16 -d"${DURATION}s" --timeout 30s --latency -s "$WORK/mixed.lua" "http://127.0.0.1:$PORT/")
kill "$SAMPLER" 2>/dev/null || true
echo "$out" | grep -E "requests in|Requests/sec|Non-2xx|Socket errors|50%|99%"
if kill -0 "$SVC_PID" 2>/dev/null; then echo "service still up"; else echo "SERVICE ENDED"; fi
echo "error lines in the service's logs: $(cat "$WORK/svc.err" "$WORK/svc.out" $(find "$WORK/svc" -name '*.log') 2>/dev/null | grep -c '\[E\]' || true)"
python3 - "$WORK/rss.txt" "$WARMUP" <<'PY'
import sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 2]
warm = [(t, kb / 1024) for t, kb in rows if t >= int(sys.argv[2])]
if len(warm) < 2:
    sys.exit("too few RSS samples after warm-up")
n = len(warm)
mt = sum(t for t, _ in warm) / n
mr = sum(r for _, r in warm) / n
slope = sum((t - mt) * (r - mr) for t, r in warm) / sum((t - mt) ** 2 for t, _ in warm)
print(f"RSS after warm-up: first {warm[0][1]:.0f} MB, last {warm[-1][1]:.0f} MB, "
      f"highest {max(r for _, r in warm):.0f} MB, slope {slope * 60:.2f} MB/min over {n} samples")
PY
