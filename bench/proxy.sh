#!/usr/bin/env bash
# Image proxy throughput, in one run and side by side: the service with its disk cache off and
# on, a minimal sharp proxy, ipx (npm, installed into bench/tools), nginx's image_filter, and
# nginx serving the service's cached results as static files. Every proxy reads the same
# sources from one upstream nginx, of two kinds: camera-like ones (cbig, cmid, cpng: fine fractal
# texture and sensor noise, JPEG quality 90 4:2:0, 3-4 MB at 12 MP, written by the benchmark
# binary), on which the targets are judged, and ffmpeg-made gradients (big, mid, png), which
# compress to a third and flatter every stage that scales with the compressed size. Of each
# kind: a 4000x3000 JPEG lying on its side (EXIF orientation 6) asked at w_200, a 1000x600 JPEG
# asked at w_300 and a 1920x1080 RGBA PNG asked at w_300. PICS picks the cases ("cbig cmid cpng
# big mid png"); PEERS the cold peers ("sharp ipx image_filter"). wrk runs at 4 and 16
# connections for DURATION seconds (20); ROUNDS rounds (3) give the medians. Reported per case:
# requests/s, p50 and p99, server CPU per request and peak RSS, then the ratios, and where a
# cold miss of the service spends its time (the stage histograms of its admin metrics). Cache hits are also asked with the
# reply's ETag in If-None-Match (the service with proxy_conditional = on), beside nginx answering
# the same for its static copy: both 304. HITS_ONLY=1 measures only the hits and the 304s.
# FORMATS ("webp avif") adds the two JPEGs asked with "Accept: image/<format>" of the service
# (proxy_formats = webp,avif, its default settings) and of the sharp proxy encoding the same format
# at the same settings.
# Two transformation cases (the service with proxy_transforms and proxy_animation on), beside the
# sharp proxy doing the same: cfill, the camera-like 12 MP JPEG asked c_fill,g_auto,w_300,h_300
# (sharp: resize cover at the attention position), and anim, a 400x300 animated GIF of 30 frames
# asked w_200 (sharp: animated: true, GIF out). They run apart from the other cases, which the
# service reads otherwise with the key on (w_ is the upright width): PICS="cfill anim".
# The shared cache (proxy_shared_cache in the S3 test server's bucket): a second instance's first
# request for a picture that the first instance made (a shared hit) against a first request
# anywhere (a cold miss), one request at a time, SHARED_N pictures (10) per round, on PICS; its
# target is >= 5x faster on cbig. SHARED_ONLY=1 measures only that; SHARED=0 leaves it out.
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-20}
TOOLS="$ROOT/bench/tools"
TICKS=$(getconf CLK_TCK)
# nginx's workers run as another user: they must be able to read the sources and results.
chmod 0755 "$WORK"

if [ -z "${HITS_ONLY:-}${SHARED_ONLY:-}" ] && { [ ! -f "$TOOLS/node_modules/ipx/package.json" ] || [ ! -f "$TOOLS/node_modules/sharp/package.json" ]; }; then
    (cd "$TOOLS" && npm ci --no-audit --no-fund --loglevel=error)
fi
[ -f /usr/lib/nginx/modules/ngx_http_image_filter_module.so ] || {
    echo "nginx's image_filter module is missing: scripts/install-deps installs it" >&2
    exit 1
}
build_release
BENCH=$(build_bench_tool)

# ---- the sources ----
mkdir -p "$WORK/upstream/img"
make_picture() { # WIDTH HEIGHT OUT
    ffmpeg -loglevel error -y -f lavfi -i "color=c=black:s=$1x$2,format=rgb24" -frames:v 1 -vf \
        "geq=r='60+120*Y/H+40*sin(X/97)*sin(Y/61)':g='110+60*sin(X/53+Y/211)+30*Y/H':b='170-90*Y/H+30*sin(Y/37)',noise=alls=14:allf=t" \
        -q:v 3 "$3"
}
# An animated GIF: 30 frames of a moving test pattern, 400x300, its palette made for it.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=400x300:r=12:d=2.5" \
    -vf "split[a][b];[a]palettegen[p];[b][p]paletteuse" -loop 0 "$WORK/upstream/img/anim.gif"
make_picture 4000 3000 "$WORK/big_plain.jpg"
make_picture 1000 600 "$WORK/upstream/img/mid.jpg"
# A 1920x1080 RGBA PNG: the same gradients with an alpha ramp.
ffmpeg -loglevel error -y -f lavfi -i "color=c=black:s=1920x1080,format=rgba" -frames:v 1 -vf \
    "geq=r='60+120*Y/H+40*sin(X/97)*sin(Y/61)':g='110+60*sin(X/53+Y/211)+30*Y/H':b='170-90*Y/H+30*sin(Y/37)':a='255-100*X/W'" \
    "$WORK/upstream/img/alpha.png"
# An APP1 segment with Orientation 6 right after the SOI marker.
python3 - "$WORK/big_plain.jpg" "$WORK/upstream/img/big.jpg" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], "rb").read()
tiff = b"II*\x00" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack("<I", 0)
payload = b"Exif\x00\x00" + tiff
open(sys.argv[2], "wb").write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:])
PY
# The camera-like ones, as the benchmark binary writes them.
"$BENCH" --write-thumb-fixtures="$WORK/fixtures" >/dev/null
cp "$WORK/fixtures/jpeg_4000x3000_o6.jpg" "$WORK/upstream/img/cam_big.jpg"
cp "$WORK/fixtures/jpeg_1000x600.jpg" "$WORK/upstream/img/cam_mid.jpg"
cp "$WORK/fixtures/png_rgba_1920x1080.png" "$WORK/upstream/img/cam_alpha.png"
echo "camera-like: cam_big.jpg $(stat -c %s "$WORK/upstream/img/cam_big.jpg") bytes, cam_mid.jpg $(stat -c %s "$WORK/upstream/img/cam_mid.jpg") bytes, cam_alpha.png $(stat -c %s "$WORK/upstream/img/cam_alpha.png") bytes"
echo "sources: big.jpg $(stat -c %s "$WORK/upstream/img/big.jpg") bytes, mid.jpg $(stat -c %s "$WORK/upstream/img/mid.jpg") bytes, alpha.png $(stat -c %s "$WORK/upstream/img/alpha.png") bytes"

# ---- servers ----
# nginx_conf PORT BODY: a two-worker nginx whose http block holds BODY.
nginx_conf() {
    local dir="$WORK/nginx-$1"
    mkdir -p "$dir"
    cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_image_filter_module.so;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    $2
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir" &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
    wait_port "$1"
}

# start_glimmerbox PORT CACHE_DAYS [LINE]: one more service process on the install, with its own
# file (LINE added to it) and its admin listener on ADMIN_PORT_OF[PORT].
declare -A ADMIN_PORT_OF=()
start_glimmerbox() {
    local conf="$WORK/svc/conf/proxy-$1.conf"
    ADMIN_PORT_OF[$1]=$(free_port)
    printf 'HTTPAddr = 127.0.0.1\nHTTPPort = %s\nlog_level = 0\nproxy_prefix = img\nproxy_domain = http://127.0.0.1:%s/\nproxy_cache_times = %s\nproxy_formats = webp,avif\nadmin_addr = 127.0.0.1:%s\n%s\n%s\n' \
        "$1" "$UP_PORT" "$2" "${ADMIN_PORT_OF[$1]}" "${3:-}" "$TRANSFORM_LINES" > "$conf"
    (cd "$WORK/svc" && GLIMMERBOX_CONFIG="$conf" exec ./glimmerbox >"$WORK/svc-$1.out" 2>"$WORK/svc-$1.err") &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
    wait_port "$1"
}

start_node() { # PORT SCRIPT
    (cd "$TOOLS" && exec node "$TOOLS/$2" "http://127.0.0.1:$UP_PORT/" "$1" >"$WORK/$2-$1.log" 2>&1) &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
    wait_port "$1"
}

# The processes of a server: the one started and its children (nginx's workers).
server_pids() { echo "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }
cpu_ticks() { # PIDS...
    local total=0
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$total"
}
peak_rss_kb() { # PIDS...
    local total=0
    for pid in "$@"; do
        [ -r "/proc/$pid/status" ] || continue
        total=$((total + $(awk '/VmHWM/ {print $2}' "/proc/$pid/status")))
    done
    echo "$total"
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub("us","",v); v/=1000 } else if (v ~ /ms$/) { sub("ms","",v) } else if (v ~ /s$/) { sub("s","",v); v*=1000 }; print v }'; }

# measure NAME CASE CONNS URL ROOT_PID [HEADER]: one wrk run, appended to the results.
measure() {
    local pids before after out rps reqs p50 p99 non2xx
    read -r -a pids <<<"$(server_pids "$5")"
    before=$(cpu_ticks "${pids[@]}")
    # Misses ask for a new URL each time (a counter in the query, which the upstream ignores), so
    # no proxy can merge identical requests or answer them from a cache; hits ask for one URL.
    local script=()
    case "$1" in glimmerbox-hit|nginx-static|*-304) ;; *) script=(-s "$WORK/distinct.lua") ;; esac
    [ -z "${6:-}" ] || script+=(-H "$6")
    out=$(wrk -t2 -c"$3" -d"${DURATION}s" --latency "${script[@]}" "$4")
    after=$(cpu_ticks "${pids[@]}")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")
    p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    [ -z "$non2xx" ] || echo "  $1 $2 c$3: $non2xx replies not 2xx" >&2
    echo "$ROUND $1 $2 $3 $rps $p50 $p99 $(awk -v t=$((after - before)) -v n="$reqs" -v hz="$TICKS" 'BEGIN{printf "%.3f", n ? t*1000/hz/n : 0}')" >> "$WORK/results.txt"
    printf '  %-14s %-4s c%-3s %9s req/s  p50 %8s ms  p99 %8s ms\n' "$1" "$2" "$3" "$rps" "$p50" "$p99"
}

cat > "$WORK/distinct.lua" <<'LUA'
local n = 0
request = function()
    n = n + 1
    local sep = string.find(wrk.path, "?", 1, true) and "&" or "?"
    return wrk.format(nil, wrk.path .. sep .. "n=" .. n .. "-" .. math.random(1e9))
end
LUA
UP_PORT=$(free_port)
nginx_conf "$UP_PORT" "server { listen 127.0.0.1:$UP_PORT; root $WORK/upstream; location / { } }"

declare -A PATHS=([big]="img/big.jpg?_act=w_200" [mid]="img/mid.jpg?_act=w_300" [png]="img/alpha.png?_act=w_300"
                 [cbig]="img/cam_big.jpg?_act=w_200" [cmid]="img/cam_mid.jpg?_act=w_300" [cpng]="img/cam_alpha.png?_act=w_300"
                 [cfill]="img/cam_big.jpg?_act=c_fill,g_auto,w_300,h_300" [anim]="img/anim.gif?_act=w_200")
declare -A FILES=([big]=big.jpg [mid]=mid.jpg [png]=alpha.png [cbig]=cam_big.jpg [cmid]=cam_mid.jpg [cpng]=cam_alpha.png
                  [cfill]=cam_fill.jpg [anim]=anim.gif)
PICS=${PICS-"cbig cmid cpng big mid png"}
# The transformation cases ask a service with proxy_transforms on, which reads w_ of the others
# as the upright width: they run apart.
transform_pic() { [ "$1" = cfill ] || [ "$1" = anim ]; }
TRANSFORM_LINES=""
for pic in $PICS; do
    if transform_pic "$pic"; then
        TRANSFORM_LINES=$'proxy_transforms = on\nproxy_animation = on'
    fi
done
if [ -n "$TRANSFORM_LINES" ]; then
    for pic in $PICS; do
        transform_pic "$pic" || { echo "PICS: cfill and anim run apart from $pic" >&2; exit 1; }
    done
fi
PEERS=${PEERS-"sharp ipx image_filter"}
has_peer() { [[ " $PEERS " == *" $1 "* ]]; }
# The JPEG cases, asked again by Accept for WebP and AVIF.
format_pics() { for pic in $PICS; do case $pic in *png|cfill|anim) ;; *) echo "$pic" ;; esac; done; }
FORMATS=${FORMATS-"webp avif"}
# Only hits and 304s: no cold service and no sharp proxy to ask for formats.
[ -z "${HITS_ONLY:-}" ] || FORMATS=""
# ipx applies its modifiers in its own order (auto-orient first): ask it for the same output.
declare -A IPX_PATHS=([big]="h_200,rotate,q_75/up/img/big.jpg" [mid]="w_300,rotate,q_75/up/img/mid.jpg" [png]="w_300,rotate/up/img/alpha.png"
                     [cbig]="h_200,rotate,q_75/up/img/cam_big.jpg" [cmid]="w_300,rotate,q_75/up/img/cam_mid.jpg" [cpng]="w_300,rotate/up/img/cam_alpha.png")
: > "$WORK/results.txt"
: > "$WORK/rss.txt"
: > "$WORK/stages.txt"

# The sums and counts of the stage histograms of a service's admin metrics, one line per stage.
stage_totals() { # ADMIN_PORT
    curl -s "http://127.0.0.1:$1/metrics" | awk '
        /^glimmerbox_proxy_stage_seconds_(sum|count)\{/ {
            match($0, /stage="[a-z_]+"/); stage = substr($0, RSTART + 7, RLENGTH - 8)
            if ($1 ~ /_sum/) sum[stage] = $2; else count[stage] = $2
        }
        END { for (s in sum) print s, sum[s], count[s] }'
}
# ---- the shared cache ----
# One request at a time, its total time in ms as curl measures it.
request_ms() { curl -s -o /dev/null -w '%{http_code} %{time_total}' "$1" | awk '$1 != 200 { print "status " $1 > "/dev/stderr"; exit 1 } { print $2 * 1000 }'; }
: > "$WORK/shared.txt"
if [ "${SHARED:-1}" != 0 ]; then
    S3_PORT=$(free_port)
    node "$ROOT/tests/tools/s3rver.js" "$S3_PORT" "$WORK/s3data" shared >"$WORK/s3rver.log" 2>&1 &
    PIDS+=("$!")
    wait_port "$S3_PORT"
    SHARED_LINE="proxy_shared_cache = shared/cache
proxy_shared_cache_endpoint = http://127.0.0.1:$S3_PORT"
    for ROUND in $(seq "$ROUNDS"); do
        echo "== shared cache, round $ROUND of $ROUNDS"
        PORT_A=$(free_port)
        AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER HOME=/nonexistent start_glimmerbox "$PORT_A" 7 "$SHARED_LINE"; PID_A=$LAST_PID
        PORT_B=$(free_port)
        AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER HOME=/nonexistent start_glimmerbox "$PORT_B" 7 "$SHARED_LINE"; PID_B=$LAST_PID
        for pic in $PICS; do
            for i in $(seq "${SHARED_N:-10}"); do
                # A URL no instance has made yet: the first instance's request is a cold miss...
                url="${PATHS[$pic]}&s=$ROUND-$i-$RANDOM"
                cold=$(request_ms "http://127.0.0.1:$PORT_A/$url")
                # ...whose picture reaches the bucket in the background.
                for _ in $(seq 100); do
                    written=$(curl -s "http://127.0.0.1:${ADMIN_PORT_OF[$PORT_A]}/metrics" | awk '/^glimmerbox_proxy_shared_cache_written_bytes_total/ {print $2}')
                    [ "${written:-0}" != "${last_written:-0}" ] && break
                    sleep 0.05
                done
                last_written=$written
                shared=$(request_ms "http://127.0.0.1:$PORT_B/$url")
                echo "$ROUND $pic $cold $shared" >> "$WORK/shared.txt"
            done
        done
        kill "$PID_A" "$PID_B" 2>/dev/null || true
        wait "$PID_A" "$PID_B" 2>/dev/null || true
        unset last_written
    done
    python3 - "$WORK/shared.txt" <<'PY'
import statistics, sys
from collections import defaultdict
rounds = defaultdict(lambda: ([], []))
for line in open(sys.argv[1]):
    r, pic, cold, shared = line.split()
    rounds[(pic, r)][0].append(float(cold)); rounds[(pic, r)][1].append(float(shared))
print("\nshared cache: a second instance's first request (shared hit) against a cold miss,"
      " one at a time (target on cbig: >= 5x faster)")
print(f"{'case':<6} {'cold miss ms':>12} {'shared hit ms':>13} {'ratio':>6}   (median of rounds of medians)")
for pic in sorted({p for p, _ in rounds}):
    per = [(statistics.median(c), statistics.median(s)) for (p, _), (c, s) in rounds.items() if p == pic]
    cold = statistics.median(c for c, _ in per); shared = statistics.median(s for _, s in per)
    print(f"{pic:<6} {cold:>12.1f} {shared:>13.1f} {cold / max(shared, 1e-9):>6.1f}x")
PY
fi
[ -z "${SHARED_ONLY:-}" ] || exit 0

for ROUND in $(seq "$ROUNDS"); do
    echo "== round $ROUND of $ROUNDS"
    COLD_PID='' SHARP_PID='' IPX_PID='' FILTER_PID=''
    if [ -z "${HITS_ONLY:-}" ]; then
        COLD_PORT=$(free_port); start_glimmerbox "$COLD_PORT" 0; COLD_PID=$LAST_PID
    fi
    HOT_PORT=$(free_port); start_glimmerbox "$HOT_PORT" 7; HOT_PID=$LAST_PID
    COND_PORT=$(free_port); start_glimmerbox "$COND_PORT" 7 "proxy_conditional = on"; COND_PID=$LAST_PID
    if [ -z "${HITS_ONLY:-}" ]; then
        SHARP_PORT=$(free_port); start_node "$SHARP_PORT" sharp_proxy.mjs; SHARP_PID=$LAST_PID
    fi
    if [ -z "${HITS_ONLY:-}" ] && has_peer ipx; then
        IPX_PORT=$(free_port); start_node "$IPX_PORT" ipx_proxy.mjs; IPX_PID=$LAST_PID
    fi
    if [ -z "${HITS_ONLY:-}" ] && has_peer image_filter; then
        FILTER_PORT=$(free_port)
        nginx_conf "$FILTER_PORT" "map \$arg__act \$want { ~^w_(?<n>[0-9]+)\$ \$n; default -; }
        upstream up { server 127.0.0.1:$UP_PORT; keepalive 32; }
        server { listen 127.0.0.1:$FILTER_PORT;
            location /img/ { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\";
                image_filter resize \$want -; image_filter_jpeg_quality 75; image_filter_buffer 64M; } }"
        FILTER_PID=$LAST_PID
    fi

    # Warm the cache and lay its results out for nginx as static files.
    rm -rf "$WORK/cached"; mkdir -p "$WORK/cached/img"
    for pic in $PICS; do
        curl -s -o "$WORK/cached/img/${FILES[$pic]}" "http://127.0.0.1:$HOT_PORT/${PATHS[$pic]}"
    done
    STATIC_PORT=$(free_port)
    nginx_conf "$STATIC_PORT" "server { listen 127.0.0.1:$STATIC_PORT; root $WORK/cached; location / { } }"
    STATIC_PID=$LAST_PID
    # The validators each server gives its copy (the service's from its own cache file).
    etag() { curl -sI "$1" | awk 'tolower($1) == "etag:" { sub(/\r$/, ""); print $2 }'; }
    declare -A ETAGS=() STATIC_ETAGS=()
    for pic in $PICS; do
        curl -s -o /dev/null "http://127.0.0.1:$COND_PORT/${PATHS[$pic]}"
        ETAGS[$pic]=$(etag "http://127.0.0.1:$COND_PORT/${PATHS[$pic]}")
        STATIC_ETAGS[$pic]=$(etag "http://127.0.0.1:$STATIC_PORT/img/${FILES[$pic]}")
        for tag in "${ETAGS[$pic]}" "${STATIC_ETAGS[$pic]}"; do
            [ -n "$tag" ] || { echo "no ETag for $pic" >&2; exit 1; }
        done
    done

    if [ "$ROUND" = 1 ] && [ -z "${HITS_ONLY:-}" ]; then
        echo "output of each server (width x height, bytes):"
        for pic in $PICS; do
            servers=("glimmerbox:$COLD_PORT/${PATHS[$pic]}" "sharp:$SHARP_PORT/${PATHS[$pic]}")
            if ! transform_pic "$pic"; then
                [ -z "$IPX_PID" ] || servers+=("ipx:$IPX_PORT/${IPX_PATHS[$pic]}")
                [ -z "$FILTER_PID" ] || servers+=("image_filter:$FILTER_PORT/${PATHS[$pic]}")
            fi
            for server in "${servers[@]}"; do
                status=$(curl -s -o "$WORK/probe.jpg" -w '%{http_code}' "http://127.0.0.1:${server#*:}")
                if [ "$status" != 200 ]; then
                    echo "${server%%:*} answered $status: $(head -c 300 "$WORK/probe.jpg")" >&2
                    exit 1
                fi
                printf '  %-4s %-13s %s, %s bytes\n' "$pic" "${server%%:*}" \
                    "$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$WORK/probe.jpg" 2>/dev/null || echo '?')" \
                    "$(stat -c %s "$WORK/probe.jpg")"
            done
        done
        for fmt in $FORMATS; do
            for pic in $(format_pics); do
                for server in "glimmerbox:$COLD_PORT" "sharp:$SHARP_PORT"; do
                    type=$(curl -s -o "$WORK/probe.$fmt" -w '%{content_type}' -H "Accept: image/$fmt" \
                        "http://127.0.0.1:${server#*:}/${PATHS[$pic]}")
                    printf '  %-4s %-13s %s %s, %s bytes\n' "$pic" "${server%%:*}" "$type" \
                        "$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$WORK/probe.$fmt" 2>/dev/null || echo '?')" \
                        "$(stat -c %s "$WORK/probe.$fmt")"
                done
            done
        done
    fi

    for pic in $PICS; do
        for c in 4 16; do
            if [ -z "${HITS_ONLY:-}" ]; then
                stage_totals "${ADMIN_PORT_OF[$COLD_PORT]}" > "$WORK/stages-before.txt"
                measure glimmerbox-cold "$pic" "$c" "http://127.0.0.1:$COLD_PORT/${PATHS[$pic]}" "$COLD_PID"
                stage_totals "${ADMIN_PORT_OF[$COLD_PORT]}" | awk -v round="$ROUND" -v pic="$pic" -v c="$c" '
                    NR == FNR { sum[$1] = $2; count[$1] = $3; next }
                    { n = $3 - count[$1]; if (n > 0) print round, pic, c, $1, ($2 - sum[$1]) * 1000 / n }' \
                    "$WORK/stages-before.txt" - >> "$WORK/stages.txt"
                measure sharp "$pic" "$c" "http://127.0.0.1:$SHARP_PORT/${PATHS[$pic]}" "$SHARP_PID"
                if ! transform_pic "$pic"; then
                    [ -z "$IPX_PID" ] || measure ipx "$pic" "$c" "http://127.0.0.1:$IPX_PORT/${IPX_PATHS[$pic]}" "$IPX_PID"
                    [ -z "$FILTER_PID" ] || measure image_filter "$pic" "$c" "http://127.0.0.1:$FILTER_PORT/${PATHS[$pic]}" "$FILTER_PID"
                fi
            fi
            measure glimmerbox-hit "$pic" "$c" "http://127.0.0.1:$HOT_PORT/${PATHS[$pic]}" "$HOT_PID"
            measure nginx-static "$pic" "$c" "http://127.0.0.1:$STATIC_PORT/img/${FILES[$pic]}" "$STATIC_PID"
            measure glimmerbox-304 "$pic" "$c" "http://127.0.0.1:$COND_PORT/${PATHS[$pic]}" "$COND_PID" \
                "If-None-Match: ${ETAGS[$pic]}"
            measure nginx-304 "$pic" "$c" "http://127.0.0.1:$STATIC_PORT/img/${FILES[$pic]}" "$STATIC_PID" \
                "If-None-Match: ${STATIC_ETAGS[$pic]}"
        done
    done
    for fmt in $FORMATS; do
        for pic in $(format_pics); do
            for c in 4 16; do
                measure glimmerbox-cold "$pic-$fmt" "$c" "http://127.0.0.1:$COLD_PORT/${PATHS[$pic]}" "$COLD_PID" "Accept: image/$fmt"
                measure sharp "$pic-$fmt" "$c" "http://127.0.0.1:$SHARP_PORT/${PATHS[$pic]}" "$SHARP_PID" "Accept: image/$fmt"
            done
        done
    done

    for entry in "glimmerbox-cold:$COLD_PID" "glimmerbox-hit:$HOT_PID" "sharp:$SHARP_PID" \
                 "ipx:$IPX_PID" "image_filter:$FILTER_PID" "nginx-static:$STATIC_PID" \
                 "glimmerbox-304:$COND_PID"; do
        [ -n "${entry#*:}" ] || continue
        read -r -a pids <<<"$(server_pids "${entry#*:}")"
        echo "$ROUND ${entry%%:*} $(peak_rss_kb "${pids[@]}")" >> "$WORK/rss.txt"
    done
    for pid in $COLD_PID $HOT_PID $COND_PID $SHARP_PID $IPX_PID $FILTER_PID $STATIC_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
done

PICS="$PICS" FORMATS="$FORMATS" python3 - "$WORK/results.txt" "$WORK/rss.txt" "$ROUNDS" "$WORK/stages.txt" <<'PY'
import os, statistics, sys
from collections import defaultdict
pics = os.environ["PICS"].split()
runs = defaultdict(list)
for line in open(sys.argv[1]):
    _, server, pic, conns, rps, p50, p99, cpu = line.split()
    runs[(server, pic, int(conns))].append((float(rps), float(p50), float(p99), float(cpu)))
rss = defaultdict(list)
for line in open(sys.argv[2]):
    _, server, kb = line.split()
    rss[server].append(int(kb))
formats = os.environ["FORMATS"].split()
med = {k: [statistics.median(x[i] for x in v) for i in range(4)] for k, v in runs.items()}
names = {"big": "4000x3000 o6 w_200", "mid": "1000x600 w_300", "png": "1920x1080 RGBA w_300",
         "cbig": "cam 4000x3000 o6 w_200", "cmid": "cam 1000x600 w_300",
         "cpng": "cam 1920x1080 RGBA w_300", "cfill": "cam 12MP fill g_auto 300x300",
         "anim": "GIF 400x300 30 frames w_200"}
servers = ["glimmerbox-cold", "sharp", "ipx", "image_filter", "glimmerbox-hit", "nginx-static",
           "glimmerbox-304", "nginx-304"]
print(f"\nmedians of {sys.argv[3]} rounds")
print(f"{'case':<26} {'server':<16} {'conns':>5} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'cpu ms/req':>10}")
for pic in pics:
    for conns in (4, 16):
        for server in servers:
            if (server, pic, conns) not in med:
                continue
            rps, p50, p99, cpu = med[(server, pic, conns)]
            print(f"{names[pic]:<26} {server:<16} {conns:>5} {rps:>9.1f} {p50:>8.2f} {p99:>8.2f} {cpu:>10.3f}")
print(f"\n{'server':<16} {'peak RSS kB (median)':>20}")
for server in servers:
    if server in rss:
        print(f"{server:<16} {statistics.median(rss[server]):>20.0f}")
print("\nratios, judged on the camera-like cases (targets: 12 MP req/s >= 1.1x sharp and CPU <= 0.9x;"
      " 1000x600 req/s >= 1.3x and CPU <= 0.75x; PNG req/s >= 1.2x; hit and 304 >= 0.9x nginx's,"
      " CPU per hit <= 1.3x; peak RSS <= 0.5x sharp; fill g_auto req/s >= 1.1x sharp;"
      " animated GIF req/s >= 1.0x)")
def ratio(a, b, pic, conns, field=0):
    if (a, pic, conns) not in med or (b, pic, conns) not in med:
        return "   - "
    return f"{med[(a, pic, conns)][field] / max(med[(b, pic, conns)][field], 1e-9):5.2f}"
for pic in pics:
    for conns in (4, 16):
        print(f"{names[pic]:<26} c{conns:<3} hit/nginx-static {ratio('glimmerbox-hit', 'nginx-static', pic, conns)}"
              f"  304/nginx-304 {ratio('glimmerbox-304', 'nginx-304', pic, conns)}"
              f"  cpu per hit/nginx-static {ratio('glimmerbox-hit', 'nginx-static', pic, conns, 3)}"
              f"  cpu per 304/nginx-304 {ratio('glimmerbox-304', 'nginx-304', pic, conns, 3)}")
if "glimmerbox-cold" not in rss:
    sys.exit(0)
for pic in pics:
    for conns in (4, 16):
        print(f"{names[pic]:<26} c{conns:<3} cold/sharp {ratio('glimmerbox-cold', 'sharp', pic, conns)}"
              f"  cpu/sharp {ratio('glimmerbox-cold', 'sharp', pic, conns, 3)}"
              f"  cold/ipx {ratio('glimmerbox-cold', 'ipx', pic, conns)}"
              f"  cold/image_filter {ratio('glimmerbox-cold', 'image_filter', pic, conns)}")
stages = defaultdict(list)
for line in open(sys.argv[4]):
    _, pic, conns, stage, ms = line.split()
    stages[(pic, int(conns), stage)].append(float(ms))
order = ["receive", "wait", "header", "decode_resize", "turn", "encode", "cache_write"]
print("\nwhere a cold miss spends its time (ms per miss, median of rounds; the rest of a reply's"
      " time is routing, the upstream's own time and writing)")
print(f"{'case':<26} {'conns':>5} " + " ".join(f"{s:>13}" for s in order))
for pic in pics:
    for conns in (4, 16):
        row = [statistics.median(stages[(pic, conns, s)]) if stages[(pic, conns, s)] else 0.0 for s in order]
        if any(row):
            print(f"{names[pic]:<26} {conns:>5} " + " ".join(f"{v:>13.2f}" for v in row))
if formats:
    print("\nby Accept, misses (targets: WebP req/s >= 1.1x sharp; AVIF >= 1.0x)")
    print(f"{'case':<30} {'conns':>5} {'glimmerbox req/s':>16} {'sharp req/s':>11} {'ratio':>6}"
          f" {'cpu ms/req':>10} {'sharp cpu':>9}")
for fmt in formats:
    for pic in [p for p in pics if not p.endswith("png") and p not in ("cfill", "anim")]:
        for conns in (4, 16):
            ours = med[("glimmerbox-cold", f"{pic}-{fmt}", conns)]
            theirs = med[("sharp", f"{pic}-{fmt}", conns)]
            print(f"{names[pic] + ' ' + fmt:<30} {conns:>5} {ours[0]:>16.1f} {theirs[0]:>11.1f}"
                  f" {ours[0] / theirs[0]:>6.2f} {ours[3]:>10.3f} {theirs[3]:>9.3f}")
if pics:
  print(f"peak RSS glimmerbox-cold/sharp {statistics.median(rss['glimmerbox-cold']) / statistics.median(rss['sharp']):.2f}")
PY
