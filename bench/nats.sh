#!/usr/bin/env bash
# The stream as queue (queue_backend = nats), on this machine: nats-server with JetStream, the S3
# test server and 1, 2 and 3 release instances sharing one stream.
#   1. notifications/s through 1, 2 and 3 instances: N removals (one DeleteObject each) published
#      straight into the stream, timed until the S3 server has seen every DELETE;
#   2. publish-to-thumbnail latency p50/p99: picture creations published one by one at a steady
#      rate to 2 instances, from the publish to the instance's "Thumb file success" line;
#   3. takeover: an instance killed with SIGKILL while it runs jobs; how long until another
#      instance has finished them (bounded below by nats_ack_wait);
#   4. the webhook with queue_backend = nats under wrk: notifications/s and p99 (target: >= 3000/s,
#      p99 < 20 ms);
#   5. the kill test again on a three-node cluster (nats_replicas = 3): CL picture creations
#      through the webhook of 2 instances while the stream's leader is killed; every thumbnail
#      must be stored once, and the longest publish gap (webhook answering 503) is reported;
#   6. purge latency p50/p99 with 3 instances (proxy_purge = on, the purge stream): PURGES
#      removals published one by one into the stream, each of a picture whose variant every
#      instance has cached, from the publish until the cache file is gone from all three (target:
#      p99 < 1 s).
# N (2000), RATE (20/s), DURATION (20 s), CL (200), PURGES (100) in the environment; PARTS picks
# the parts ("1 2 3 4 5 6"). Needs `npm ci` in tests/tools.
source "$(dirname "$0")/common.sh"
N=${N:-2000}
RATE=${RATE:-20}
build_release

NATS_PORT=$(free_port); NATS_MON=$(free_port); S3_PORT=$(free_port)
nats-server -js -a 127.0.0.1 -p "$NATS_PORT" -m "$NATS_MON" -sd "$WORK/nats" >"$WORK/nats.log" 2>&1 &
PIDS+=("$!")
S3RVER_REQUEST_LOG="$WORK/s3requests.log" node "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" thumbs \
    >"$WORK/s3rver.log" 2>&1 &
PIDS+=("$!")
wait_port "$NATS_PORT"; wait_port "$S3_PORT"
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER HOME=/nonexistent

# A small publisher speaking the NATS text protocol: messages published to the subject are
# stored by the stream, as MinIO's NATS target does. Prints the publish time of each message.
cat > "$WORK/publish.py" <<'PY'
import socket, sys, time
port, subject, rate, files = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4:]
s = socket.create_connection(("127.0.0.1", port))
s.recv(4096)  # INFO
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
bodies = [open(f, "rb").read() for f in files]
start = time.time()
for i, body in enumerate(bodies):
    if rate > 0:
        delay = start + i / rate - time.time()
        if delay > 0:
            time.sleep(delay)
    print(i, "%.6f" % time.time(), flush=True)
    s.sendall(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(body), body))
s.sendall(b"PING\r\n")
while b"PONG" not in s.recv(4096):
    pass
PY

# notification KIND KEY -> a recorded MinIO body about photos/KEY on the S3 test server
notification() {
    local fixture=minio_delete.json old='2024/05/old clip.mp4' esc='2024%2F05%2Fold+clip.mp4'
    if [ "$1" = created ]; then fixture=minio_put.json old='2024/05/cat face+1.jpg' esc='2024%2F05%2Fcat+face%2B1.jpg'; fi
    sed -e "s#\"photos/$old\"#\"photos/$2\"#" -e "s#\"$esc\"#\"${2//\//%2F}\"#" \
        -e "s#http://172.18.0.2:9000#http://127.0.0.1:$S3_PORT#" "$ROOT/tests/fixtures/$fixture"
}

# start_instances COUNT STREAM [EXTRA]: COUNT installs sharing STREAM; their PIDs in INST_PIDS.
INST_PIDS=()
start_instances() {
    INST_PIDS=()
    for n in $(seq "$1"); do
        local dir="$WORK/inst-$2-$n" port
        port=$(free_port)
        rm -rf "$dir"; cp -a "$WORK/svc" "$dir"
        printf 'HTTPAddr = 127.0.0.1\nHTTPPort = %s\nadmin_addr =\nlog_level = %s\nthumbbucket = thumbs\nqueue_backend = nats\nnats_url = nats://127.0.0.1:%s\nnats_stream = %s\nnats_subject = bench.%s\nwork_thread = 10\n%s\n' \
            "$port" "${LOG_LEVEL:-3}" "$NATS_PORT" "$2" "$2" "${3:-}" > "$dir/conf/app.conf"
        (cd "$dir" && exec ./glimmerbox >"$dir/out.txt" 2>"$dir/err.txt") &
        INST_PIDS+=("$!"); PIDS+=("$!")
        wait_port "$port"
        eval "PORT_$n=$port"
    done
    sleep 1
}
stop_instances() { for pid in "${INST_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }
deletes_of() { grep -c "^DELETE	/thumbs/$1" "$WORK/s3requests.log" 2>/dev/null || true; }

part() { [[ " ${PARTS:-1 2 3 4 5 6} " == *" $1 "* ]]; }
mkdir -p "$WORK/bodies"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1600x1200" -frames:v 1 -q:v 3 "$WORK/pic.jpg"

# ---- 1. throughput ----
if part 1; then
for i in $(seq 0 $((N - 1))); do notification removed "tp/$i.jpg" > "$WORK/bodies/r$i.json"; done
echo "== notifications/s through 1, 2, 3 instances ($N removals published into the stream; $(nproc) cores)"
for count in 1 2 3; do
    stream="TP$count"
    start_instances "$count" "$stream"
    sed -i "s#\"tp/#\"tp$count/#; s#tp%2F#tp$count%2F#" "$WORK"/bodies/r*.json
    t0=$(date +%s.%N)
    python3 "$WORK/publish.py" "$NATS_PORT" "bench.$stream" 0 $(for i in $(seq 0 $((N - 1))); do echo "$WORK/bodies/r$i.json"; done) >/dev/null
    for _ in $(seq 3000); do [ "$(deletes_of "tp$count/")" -ge "$N" ] && break; sleep 0.1; done
    t1=$(date +%s.%N)
    printf '%d instance(s): %6.0f notifications/s (%d done)\n' "$count" \
        "$(awk -v n="$N" -v a="$t0" -v b="$t1" 'BEGIN{print n/(b-a)}')" "$(deletes_of "tp$count/")"
    stop_instances
    sed -i "s#\"tp$count/#\"tp/#; s#tp$count%2F#tp%2F#" "$WORK"/bodies/r*.json
done

fi

# ---- 2. publish-to-thumbnail latency ----
if part 2; then
LAT=$((RATE * 10))
for i in $(seq 0 $((LAT - 1))); do
    curl -sf -X PUT --data-binary @"$WORK/pic.jpg" "http://127.0.0.1:$S3_PORT/photos/lat/$i.jpg" >/dev/null
    notification created "lat/$i.jpg" > "$WORK/bodies/c$i.json"
done
LOG_LEVEL=6 start_instances 2 LAT
python3 "$WORK/publish.py" "$NATS_PORT" bench.LAT "$RATE" $(for i in $(seq 0 $((LAT - 1))); do echo "$WORK/bodies/c$i.json"; done) > "$WORK/published.txt"
for _ in $(seq 600); do
    [ "$(cat "$WORK"/inst-LAT-*/logs/glimmerbox.log | grep -c 'Thumb file success:lat/')" -ge "$LAT" ] && break; sleep 0.1
done
stop_instances
echo "== publish-to-thumbnail latency, 2 instances, $LAT pictures of 1600x1200 at $RATE/s"
python3 - "$WORK/published.txt" "$WORK"/inst-LAT-*/logs/glimmerbox.log <<'PY'
import sys, re, time, datetime
pub = {}
for line in open(sys.argv[1]):
    i, t = line.split(); pub[int(i)] = float(t)
done = {}
for f in sys.argv[2:]:
    for line in open(f, errors="replace"):
        m = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}) .*Thumb file success:lat/(\d+)\.jpg", line)
        if m:
            t = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp()
            done[int(m.group(2))] = t
lat = sorted((done[i] - pub[i]) * 1000 for i in done if i in pub)
if lat:
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
    print("done %d of %d: p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (len(lat), len(pub), q(0.5), q(0.99), lat[-1]))
PY

fi

# ---- 3. takeover of a killed instance's running jobs ----
if part 3; then
for i in $(seq 0 39); do
    curl -sf -X PUT --data-binary @"$WORK/pic.jpg" "http://127.0.0.1:$S3_PORT/photos/kill/$i.jpg" >/dev/null
    notification created "kill/$i.jpg" > "$WORK/bodies/k$i.json"
done
LOG_LEVEL=6 start_instances 2 KILL "nats_ack_wait = 10"
python3 "$WORK/publish.py" "$NATS_PORT" bench.KILL 0 $(for i in $(seq 0 39); do echo "$WORK/bodies/k$i.json"; done) >/dev/null
sleep 0.3
kill -9 "${INST_PIDS[0]}"; t0=$(date +%s.%N)
for _ in $(seq 600); do
    [ "$(grep -c '^PUT	/thumbs/kill/' "$WORK/s3requests.log")" -ge 40 ] && break; sleep 0.1
done
t1=$(date +%s.%N)
echo "== takeover: 40 picture jobs on 2 instances, one killed 0.3 s in (nats_ack_wait = 10 s)"
printf 'all 40 thumbnails stored %.1f s after the kill (%d redelivered to the survivor)\n' \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" \
    "$(grep -c 'delivery [2-9]' "$WORK"/inst-KILL-2/logs/glimmerbox.log || true)"
stop_instances

fi

# ---- 4. the webhook publishing into the stream ----
if part 4; then
start_instances 1 HOOK
BODY=$(notification removed "hook/1.jpg")
cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$BODY]==]
done = function(summary, latency, requests)
  io.write(string.format("non2xx=%d\n", summary.errors.status))
end
LUA
echo "== webhook with queue_backend = nats (1 instance consuming meanwhile)"
printf '%-6s %12s %10s\n' conns notif_per_s p99ms
for c in 4 16; do
    out=$(wrk -t2 -c"$c" -d"${DURATION:-20}s" --latency -s "$WORK/post.lua" "http://127.0.0.1:$PORT_1/minio")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}' <<<"$out")
    grep -q 'non2xx=0' <<<"$out" || echo "non-200 replies: $(grep non2xx <<<"$out")"
    printf '%-6s %12s %10s\n' "$c" "$rps" "$p99"
done
stop_instances

fi

# ---- 5. a three-node cluster: the stream leader killed during a burst ----
if part 5; then
CL=${CL:-200}
C_PORTS=(); C_ROUTES=(); C_MONS=(); C_PIDS=()
for n in 1 2 3; do C_PORTS+=("$(free_port)"); C_ROUTES+=("$(free_port)"); C_MONS+=("$(free_port)"); done
for n in 0 1 2; do
    routes=""
    for m in 0 1 2; do [ "$m" = "$n" ] || routes="$routes nats-route://127.0.0.1:${C_ROUTES[$m]}"; done
    mkdir -p "$WORK/c$n"
    printf 'server_name: n%s\njetstream { store_dir: "%s" }\ncluster {\n  name: gbbench\n  listen: 127.0.0.1:%s\n  routes: [%s ]\n}\n' \
        "$n" "$WORK/c$n/store" "${C_ROUTES[$n]}" "$routes" > "$WORK/c$n/server.conf"
    nats-server -c "$WORK/c$n/server.conf" -a 127.0.0.1 -p "${C_PORTS[$n]}" -m "${C_MONS[$n]}" \
        >"$WORK/c$n/server.log" 2>&1 &
    C_PIDS+=("$!"); PIDS+=("$!")
done
for n in 0 1 2; do wait_port "${C_PORTS[$n]}"; done
CL_URLS="nats://127.0.0.1:${C_PORTS[0]},nats://127.0.0.1:${C_PORTS[1]},nats://127.0.0.1:${C_PORTS[2]}"
for i in $(seq 0 $((CL - 1))); do
    curl -sf -X PUT --data-binary @"$WORK/pic.jpg" "http://127.0.0.1:$S3_PORT/photos/cl/$i.jpg" >/dev/null
    notification created "cl/$i.jpg" > "$WORK/bodies/cl$i.json"
done
NATS_PORT_SAVED=$NATS_PORT
# start_instances writes nats_url from NATS_PORT; the cluster's list replaces it here.
LOG_LEVEL=6 start_instances 2 CL "nats_replicas = 3
nats_ack_wait = 10"
for dir in "$WORK"/inst-CL-*; do sed -i "s#^nats_url = .*#nats_url = $CL_URLS#" "$dir/conf/app.conf"; done
stop_instances
INST_PIDS=()
for n in 1 2; do
    dir="$WORK/inst-CL-$n"
    (cd "$dir" && exec ./glimmerbox >"$dir/out.txt" 2>"$dir/err.txt") &
    INST_PIDS+=("$!"); PIDS+=("$!")
    wait_port "$(sed -n 's/^HTTPPort = //p' "$dir/conf/app.conf")"
done
for _ in $(seq 600); do
    [ "$(grep -l 'takes notifications from stream CL' "$WORK"/inst-CL-*/logs/glimmerbox.log 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.1
done
# The stream's leader, from any node's monitoring port.
leader_node() {
    curl -sf "http://127.0.0.1:${C_MONS[0]}/jsz?streams=true" | python3 -c '
import json, sys
d = json.load(sys.stdin)
for acc in d.get("account_details", []):
    for st in acc.get("stream_detail", []):
        if st.get("name") == "CL":
            print(st.get("cluster", {}).get("leader", "")[1:])
'
}
HOOK_PORTS=()
for n in 1 2; do HOOK_PORTS+=("$(sed -n 's/^HTTPPort = //p' "$WORK/inst-CL-$n/conf/app.conf")"); done
# Posts every notification through the webhooks in turn, sending again on 503 as MinIO does, and
# prints the longest run of refusals in seconds.
post_all() {
    python3 - "$CL" "$WORK/bodies" "${HOOK_PORTS[@]}" <<'PY'
import sys, time, urllib.request, urllib.error
count, bodies, ports = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
gap, refused_since = 0.0, None
for i in range(count):
    body = open("%s/cl%d.json" % (bodies, i), "rb").read()
    while True:
        port = ports[i % len(ports)]
        req = urllib.request.Request("http://127.0.0.1:%s/minio" % port, data=body,
                                     headers={"Content-Type": "application/json"})
        try:
            urllib.request.urlopen(req, timeout=10).read()
            if refused_since is not None:
                gap = max(gap, time.time() - refused_since)
                refused_since = None
            break
        except (urllib.error.HTTPError, urllib.error.URLError, OSError):
            if refused_since is None:
                refused_since = time.time()
            time.sleep(0.05)
    time.sleep(0.02)
print("%.2f" % gap)
PY
}
post_all > "$WORK/cl_gap.txt" &
POSTER=$!
sleep 1
leader=$(leader_node)
if [ -n "$leader" ]; then kill -9 "${C_PIDS[$leader]}"; fi
wait "$POSTER"
for _ in $(seq 1200); do
    [ "$(grep '^PUT	/thumbs/cl/' "$WORK/s3requests.log" | cut -f2 | sort -u | wc -l)" -ge "$CL" ] && break
    sleep 0.1
done
stop_instances
echo "== three-node cluster (nats_replicas = 3): $CL creations through the webhook of 2 instances, stream leader n${leader:-?} killed 1 s in"
printf 'thumbnails stored: %d of %d, stored more than once: %d; longest publish gap (webhook 503): %s s\n' \
    "$(grep '^PUT	/thumbs/cl/' "$WORK/s3requests.log" | cut -f2 | sort -u | wc -l)" "$CL" \
    "$(grep '^PUT	/thumbs/cl/' "$WORK/s3requests.log" | cut -f2 | sort | uniq -d | wc -l)" \
    "$(cat "$WORK/cl_gap.txt")"
NATS_PORT=$NATS_PORT_SAVED
fi

# ---- 6. purge latency with three instances ----
if part 6; then
PURGES=${PURGES:-100}
UP_PORT=$(free_port)
mkdir -p "$WORK/upstream/img/photos/purge"
for i in $(seq 0 $((PURGES - 1))); do cp "$WORK/pic.jpg" "$WORK/upstream/img/photos/purge/$i.jpg"; done
start_nginx "$UP_PORT" "$WORK/upstream"
for i in $(seq 0 $((PURGES - 1))); do notification removed "purge/$i.jpg" > "$WORK/bodies/p$i.json"; done
start_instances 3 PURGE "proxy_prefix = img
proxy_domain = http://127.0.0.1:$UP_PORT/
proxy_cache_times = 7
proxy_widths = 200
proxy_purge = on"
# Every instance caches each picture's variant; then, one at a time, its removal is published
# and the three cache files are watched until all are gone.
python3 - "$NATS_PORT" bench.PURGE "$PURGES" "$UP_PORT" "$WORK/bodies" "$WORK/inst-PURGE-1" "$PORT_1" \
    "$WORK/inst-PURGE-2" "$PORT_2" "$WORK/inst-PURGE-3" "$PORT_3" <<'PY'
import hashlib, os, socket, sys, time, urllib.request
port, subject, count, up, bodies = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
instances = list(zip(sys.argv[6::2], sys.argv[7::2]))
def cache_file(root, i):
    key = hashlib.md5(("http://127.0.0.1:%s/img/photos/purge/%d.jpg?_act=w_200" % (up, i)).encode()).hexdigest()
    return os.path.join(root, "tmp/_cache", key[:2], key[2:4], key)
s = socket.create_connection(("127.0.0.1", port))
s.recv(4096)
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
lat, missing = [], 0
for i in range(count):
    for root, http in instances:
        urllib.request.urlopen("http://127.0.0.1:%s/img/photos/purge/%d.jpg?_act=w_200" % (http, i), timeout=30).read()
    files = [cache_file(root, i) for root, _ in instances]
    if not all(os.path.exists(f) for f in files):
        missing += 1
        continue
    body = open("%s/p%d.json" % (bodies, i), "rb").read()
    t0 = time.time()
    s.sendall(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(body), body))
    while any(os.path.exists(f) for f in files) and time.time() - t0 < 30:
        time.sleep(0.002)
    lat.append((time.time() - t0) * 1000)
lat.sort()
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
print("== purge latency, 3 instances: removal published -> the variant gone from every instance")
if lat:
    print("%d purges: p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 < 1000 ms)%s" % (
        len(lat), q(0.5), q(0.99), lat[-1], "; %d not cached by all three" % missing if missing else ""))
PY
stop_instances
fi
