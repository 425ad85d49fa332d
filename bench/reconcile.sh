#!/usr/bin/env bash
# Reconciliation against the S3 test server on this machine: N source objects in "photos" and
# their N thumbnails in "thumbs" (all in step, so nothing is made or removed), then
# `glimmerbox reconcile --dry-run` from a release build lists and checks both sides, page by
# page. Reports the objects listed and checked per second (sources and thumbnails together) and
# the run's peak resident memory, which must not grow with N (one page of each bucket at a time).
# N (10000), RUNS (3) in the environment. Needs `npm ci` in tests/tools.
source "$(dirname "$0")/common.sh"
N=${N:-10000}
RUNS=${RUNS:-3}
build_release

S3_PORT=$(free_port)
node --openssl-legacy-provider "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" thumbs >"$WORK/s3rver.log" 2>&1 &
PIDS+=("$!")
wait_port "$S3_PORT"
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER HOME=/nonexistent

# Seeding over a few kept-alive connections (the test server takes unsigned PUTs): sources
# first, thumbnails after, so that every thumbnail is newer than its source.
python3 - "$S3_PORT" "$N" <<'PY'
import http.client, sys, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
def put(bucket, keys):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for k in keys:
        c.request("PUT", f"/{bucket}/p{k:06}.jpg", body=b"x")
        r = c.getresponse(); r.read()
        assert r.status == 200, r.status
for bucket in ("photos", "thumbs"):
    threads = [threading.Thread(target=put, args=(bucket, range(i, n, 8))) for i in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
PY

printf 'thumbbucket = thumbs\nlog_level = 0\nadmin_addr =\nreconcile_buckets = photos\nreconcile_endpoint = http://127.0.0.1:%s\n' \
    "$S3_PORT" > "$WORK/svc/conf/app.conf"
echo "reconcile --dry-run over $N sources and $N thumbnails (2 x $(( (N + 999) / 1000 )) pages)"
for run in $(seq "$RUNS"); do
    start=$(date +%s.%N)
    (cd "$WORK/svc" && /usr/bin/time -f '%M' -o "$WORK/rss.$run" ./glimmerbox reconcile --dry-run \
        >"$WORK/out.$run" 2>"$WORK/err.$run")
    end=$(date +%s.%N)
    grep -q "reconcile photos: $N objects seen, 0 thumbnails to be made" "$WORK/out.$run" || {
        echo "unexpected output:" >&2; cat "$WORK/out.$run" "$WORK/err.$run" >&2; exit 1; }
    python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); n=2*int(sys.argv[3]); print(f'run {sys.argv[4]}: {s:.2f} s, {n/s:.0f} objects/s, peak RSS {int(sys.argv[5])//1024} MiB')" \
        "$start" "$end" "$N" "$run" "$(cat "$WORK/rss.$run")"
done
