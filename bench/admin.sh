#!/usr/bin/env bash
# What counting costs: the static figure of http.sh (10 KB file) and the webhook figure of
# webhook.sh (realistic notification, thumbbucket set) with the admin listener on (metrics
# counted, /metrics scraped every second as Prometheus would, only more often) and with
# `admin_addr` empty (nothing counted), in alternating rounds so drift hits both alike. Prints
# each round and the medians with the ratio on/off. ROUNDS (5), DURATION (10 s), CONNS (16).
source "$(dirname "$0")/common.sh"
build_release
head -c 10240 /dev/urandom > "$WORK/svc/static/bench.bin"
BODY=$(cat "$ROOT/tests/fixtures/minio_put.json")
cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$BODY]==]
LUA
CONNS=${CONNS:-16}

# one_round on|off -> "static_rps webhook_rps"
one_round() {
    local port admin config scraper=""
    port=$(free_port); admin=$(free_port)
    if [ "$1" = on ]; then config="admin_addr = 127.0.0.1:$admin"; else config="admin_addr ="; fi
    start_service "$port" "$config
thumbbucket = thumbs
work_thread = 10"
    if [ "$1" = on ]; then
        (while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$admin/metrics" || true; done) &
        scraper=$!
    fi
    local s w
    s=$(wrk_run "$CONNS" "http://127.0.0.1:$port/static/bench.bin" | awk '{print $1}')
    w=$(wrk_run "$CONNS" "http://127.0.0.1:$port/minio" "$WORK/post.lua" | awk '{print $1}')
    [ -n "$scraper" ] && kill "$scraper" 2>/dev/null
    kill "$SVC_PID"; wait "$SVC_PID" 2>/dev/null || true
    rm -rf "$WORK/svc/tmp"
    echo "$s $w"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-6s %-4s %12s %12s\n' round mode static_rps webhook_rps
: > "$WORK/on"; : > "$WORK/off"
for r in $(seq "${ROUNDS:-5}"); do
    # Which goes first alternates from round to round.
    if [ $((r % 2)) -eq 1 ]; then order="off on"; else order="on off"; fi
    for mode in $order; do
        read -r s w <<<"$(one_round "$mode")"
        printf '%-6s %-4s %12s %12s\n' "$r" "$mode" "$s" "$w"
        echo "$s $w" >> "$WORK/$mode"
    done
done
# The medians of each mode, their ratio, and the median of the ratios round by round (the two
# runs of a round are side by side, so this one holds best when the machine's speed drifts).
for i in 1 2; do
    on=$(awk -v c="$i" '{print $c}' "$WORK/on" | median)
    off=$(awk -v c="$i" '{print $c}' "$WORK/off" | median)
    paired=$(paste "$WORK/on" "$WORK/off" | awk -v c="$i" '{print $c / $(c + 2)}' | median)
    name=$([ "$i" = 1 ] && echo static || echo webhook)
    printf '%-8s median on %10s  off %10s  on/off %.3f  round by round %.3f\n' "$name" "$on" \
        "$off" "$(awk -v a="$on" -v b="$off" 'BEGIN{print a/b}')" "$paired"
done
