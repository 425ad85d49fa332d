#!/usr/bin/env bash
# Picture bombs through the image proxy: small files that ask for huge decodes. Each is asked
# once at w_200, then eight at once with an ordinary 1000x600 miss sent a second later. Reported:
# status, time and the service's peak RSS for each; for the burst, the peak RSS and how long the
# ordinary miss took. Targets: each under 300 MB, eight at once under 600 MB, the miss < 1 s.
source "$(dirname "$0")/common.sh"
build_release
BENCH=$(build_bench_tool)
UP="$WORK/upstream/img"
mkdir -p "$UP"
"$BENCH" --write-bomb-fixtures="$UP"
ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=1000x600" -frames:v 1 -q:v 3 "$WORK/mid.jpg"
# A TIFF of 200000 chained IFDs, served as a JPEG.
python3 - "$UP/ifd_chain.jpg" <<'PY'
import struct, sys
n = 200000
out = bytearray(b"II*\x00" + struct.pack("<I", 8))
for i in range(n):
    at = len(out)
    nxt = at + 2 + 12 + 4 if i + 1 < n else 0
    out += struct.pack("<H", 1) + struct.pack("<HHII", 256, 4, 1, 1) + struct.pack("<I", nxt)
open(sys.argv[1], "wb").write(out)
PY
ls -l "$UP" | awk 'NR>1 {printf "  %-22s %10d bytes\n", $9, $5}'

UP_PORT=$(free_port)
start_nginx "$UP_PORT" "$WORK/upstream"
PORT=$(free_port)
start_service "$PORT" "proxy_prefix = img
proxy_domain = http://127.0.0.1:$UP_PORT/
proxy_cache_times = 0"
# The miss is a new URL each time (a query the upstream ignores), so it is never a cache hit.
cp "$WORK/mid.jpg" "$UP/mid.jpg"

reset_peak() { echo 5 > "/proc/$SVC_PID/clear_refs"; }
peak_mb() { awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$SVC_PID/status"; }
ask() { # FILE -> "status seconds"
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 300 \
        "http://127.0.0.1:$PORT/img/$1?_act=w_200&n=$RANDOM$RANDOM"
}

BOMBS=(png16_rgba.png png8_rgba.png progressive444.jpg progressive_grey.jpg baseline.jpg
       interlaced.png patched_header.jpg ifd_chain.jpg)
echo "one at a time (status, seconds, peak RSS of the service):"
for bomb in "${BOMBS[@]}"; do
    reset_peak
    read -r status secs <<<"$(ask "$bomb")"
    printf '  %-22s %s %7.2f s %6s MB\n' "$bomb" "$status" "$secs" "$(peak_mb)"
done

echo "eight at once, and an ordinary miss a second later:"
reset_peak
BURST=()
for bomb in png16_rgba.png png8_rgba.png progressive444.jpg progressive_grey.jpg baseline.jpg \
            interlaced.png png16_rgba.png png8_rgba.png; do
    ask "$bomb" > "$WORK/burst-$bomb-$RANDOM.txt" &
    BURST+=($!)
done
sleep 1
read -r status secs <<<"$(ask mid.jpg)"
printf '  1000x600 miss during the burst: %s in %.3f s\n' "$status" "$secs"
wait "${BURST[@]}"
printf '  burst: peak RSS %s MB; status and seconds of each: %s\n' "$(peak_mb)" "$(cat "$WORK"/burst-*.txt | tr '\n' ' ')"
kill -0 "$SVC_PID" && echo "  service still up"
