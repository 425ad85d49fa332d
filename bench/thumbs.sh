#!/usr/bin/env bash
# Thumbnail pictures: our in-process pipeline (bench/thumbs_bench.cpp) beside sharp doing the
# same decode, resize, rotate and encode on the same files in the same run, and the service's
# peak resident memory on a burst of 12 MP pictures.
#
#   bench/thumbs.sh [speed|memory|all]        (default: all)
#
# speed: three pictures (a 4000x3000 JPEG with EXIF orientation 6, a 1000x600 JPEG, a 1920x1080
#   RGBA PNG) into a 200 x 200 box, with 1 and 2 jobs in parallel; RUNS runs of at least SECS
#   seconds each, ours and sharp taking turns so both see the same machine. Reports medians of
#   throughput (pictures/s) and process CPU time per picture, and the ratio ours / sharp.
#   sharp runs with sharp.concurrency(1) and sharp.cache(false): one libvips worker per job, no
#   operation cache, as our service runs with image_threads = cores on this machine.
# memory: the release service with work_thread = 10 against the S3 test server, 50
#   notifications of 12 MP JPEGs posted at once; RSS sampled every 100 ms until all 50
#   thumbnails exist, and the kernel's high-water mark.
source "$(dirname "$0")/common.sh"
MODE=${1:-all}
RUNS=${RUNS:-5}
SECS=${SECS:-3}
JOBS=${JOBS:-"1 2"}
BUILD="$ROOT/build-bench"
BENCH="$BUILD/glimmerbox_bench"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMMERBOX_TESTS=OFF \
      -DGLIMMERBOX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target glimmerbox glimmerbox_bench >/dev/null

# sharp (and the libvips it ships) in a directory of the benchmark's own.
if [ ! -f "$ROOT/bench/node/node_modules/sharp/package.json" ]; then
    (cd "$ROOT/bench/node" && npm ci --no-audit --no-fund --loglevel=error)
fi

FIX="$WORK/fixtures"
"$BENCH" --write-thumb-fixtures="$FIX"
PICTURES=(jpeg_4000x3000_o6.jpg jpeg_1000x600.jpg png_rgba_1920x1080.png)

speed() {
    local results="$WORK/speed.jsonl" pic name jobs run
    : >"$results"
    for pic in "${PICTURES[@]}"; do
        name=${pic%.*}
        for jobs in $JOBS; do
            for run in $(seq "$RUNS"); do
                GLIMMERBOX_THUMB_FIXTURES="$FIX" "$BENCH" \
                    --benchmark_filter="^BM_Thumbnail/$name/process_time/real_time/threads:$jobs\$" \
                    --benchmark_min_time="$SECS" --benchmark_format=json 2>/dev/null |
                    python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
assert b["time_unit"] == "ms"
print(json.dumps({"pic": sys.argv[1], "jobs": int(sys.argv[2]), "impl": "ours",
                  "pps": b["pictures"], "cpu_ms": b["cpu_time"]}))' "$name" "$jobs" >>"$results"
                node "$ROOT/bench/node/thumbs.js" "$FIX/$pic" "$jobs" "$SECS" |
                    python3 -c '
import json, sys
r = json.load(sys.stdin)
print(json.dumps({"pic": sys.argv[1], "jobs": int(sys.argv[2]), "impl": "sharp",
                  "pps": r["pictures"] / r["wall_s"], "cpu_ms": 1000 * r["cpu_s"] / r["pictures"],
                  "thumb": r["thumbnail"], "ours": r["ours"], "libvips": r["libvips"]}))' \
                    "$name" "$jobs" >>"$results"
            done
        done
    done
    echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 - "$results" "$RUNS" "$SECS" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
print(f"medians of {sys.argv[2]} runs of >= {sys.argv[3]} s each; sharp {next(r['libvips'] for r in rows if r['impl'] == 'sharp')} "
      "libvips, concurrency 1, cache off")
print(f"{'picture':<20} {'jobs':>4} {'ours pic/s':>11} {'sharp pic/s':>12} {'ratio':>6} "
      f"{'ours cpu ms':>12} {'sharp cpu ms':>13} {'cpu ratio':>9}")
for pic in dict.fromkeys(r["pic"] for r in rows):
    for jobs in sorted({r["jobs"] for r in rows if r["pic"] == pic}):
        def med(impl, key):
            return statistics.median(r[key] for r in rows
                                     if r["pic"] == pic and r["jobs"] == jobs and r["impl"] == impl)
        o, s = med("ours", "pps"), med("sharp", "pps")
        oc, sc = med("ours", "cpu_ms"), med("sharp", "cpu_ms")
        print(f"{pic:<20} {jobs:>4} {o:>11.1f} {s:>12.1f} {o / s:>6.2f} {oc:>12.2f} {sc:>13.2f} {sc / oc:>9.2f}")
for pic in dict.fromkeys(r["pic"] for r in rows):
    r = next(x for x in rows if x["pic"] == pic and x["impl"] == "sharp")
    t, o = r["thumb"], r["ours"]
    print(f"{pic}: ours {o['width']}x{o['height']} {o['channels']} bands {o['bytes']} B, "
          f"sharp {t['width']}x{t['height']} {t['channels']} bands {t['bytes']} B")
print("ratio = ours / sharp throughput; cpu ratio = sharp / ours CPU per picture (above 1: ours cheaper)")
PY
}

memory() {
    local count=50 s3port svcport i
    if [ ! -f "$ROOT/tests/tools/node_modules/@20minutes/s3rver/package.json" ]; then
        (cd "$ROOT/tests/tools" && npm ci --no-audit --no-fund --loglevel=error)
    fi
    s3port=$(free_port)
    mkdir -p "$WORK/s3"
    node "$ROOT/tests/tools/s3rver.js" "$s3port" "$WORK/s3" thumbs >"$WORK/s3rver.log" 2>&1 &
    PIDS+=("$!")
    wait_port "$s3port"
    for i in $(seq "$count"); do
        curl -sf -X PUT -H 'Content-Type: image/jpeg' -H 'Expect:' \
             --data-binary @"$FIX/jpeg_4000x3000_o6.jpg" \
             "http://127.0.0.1:$s3port/photos/burst/p$i.jpg" >/dev/null
    done

    cmake --install "$BUILD" --prefix "$WORK/svc" >/dev/null
    svcport=$(free_port)
    printf 'HTTPAddr = 127.0.0.1\nHTTPPort = %s\nlog_level = 6\nthumbbucket = thumbs\nthumbwidth = 200\nthumbheight = 200\nwork_thread = 10\n' \
        "$svcport" >"$WORK/svc/conf/app.conf"
    (cd "$WORK/svc" && exec env HOME=/nonexistent AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER \
        ./glimmerbox >"$WORK/svc.out" 2>"$WORK/svc.err") &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_port "$svcport"
    sleep 0.5
    local idle
    idle=$(rss_kb "$SVC_PID")

    for i in $(seq "$count"); do
        printf '{"EventName":"s3:ObjectCreated:Put","Key":"photos/burst%%2Fp%d.jpg","Records":[{"eventVersion":"2.0","eventSource":"minio:s3","eventName":"s3:ObjectCreated:Put","s3":{"bucket":{"name":"photos"},"object":{"key":"burst%%2Fp%d.jpg"}},"responseElements":{"x-minio-origin-endpoint":"http://127.0.0.1:%d"}}]}' \
            "$i" "$i" "$s3port" >"$WORK/n$i.json"
    done
    local start=$SECONDS
    for i in $(seq "$count"); do
        curl -sf -o /dev/null -H 'Content-Type: application/json' --data-binary @"$WORK/n$i.json" \
             "http://127.0.0.1:$svcport/minio" &
    done
    local peak=0 rss done_count=0 deadline=$((SECONDS + 300))
    while [ "$SECONDS" -lt "$deadline" ]; do
        rss=$(rss_kb "$SVC_PID")
        [ "$rss" -gt "$peak" ] && peak=$rss
        done_count=$(find "$WORK/s3/thumbs" -name '*._S3rver_object' 2>/dev/null | wc -l)
        [ "$done_count" -ge "$count" ] && break
        sleep 0.1
    done
    local hwm
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$SVC_PID/status")
    echo "memory: work_thread = 10, $count notifications of a $(stat -c %s "$FIX/jpeg_4000x3000_o6.jpg")-byte 12 MP JPEG posted at once"
    echo "  thumbnails made: $done_count of $count in $((SECONDS - start)) s"
    echo "  RSS idle: $((idle / 1024)) MB; peak sampled every 100 ms: $((peak / 1024)) MB; kernel high-water mark (VmHWM): $((hwm / 1024)) MB"
    echo "  log: $(grep -c 'Thumb file success' "$WORK/svc/logs/"* 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}') successes, $(grep -ci 'error' "$WORK/svc/logs/"* 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}') error lines"
}

case "$MODE" in
speed) speed ;;
memory) memory ;;
all) speed; memory ;;
*) echo "usage: $0 [speed|memory|all]" >&2; exit 2 ;;
esac
