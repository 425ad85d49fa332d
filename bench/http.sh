#!/usr/bin/env bash
# Static file throughput: the service's /static against nginx serving the same 10 KB file, in the
# same run. Reports requests/s and p99 at 4 and 16 connections, the ratio, and idle RSS.
source "$(dirname "$0")/common.sh"
build_release
head -c 10240 /dev/urandom > "$WORK/svc/static/bench.bin"
mkdir -p "$WORK/docroot/static" && cp "$WORK/svc/static/bench.bin" "$WORK/docroot/static/"

SVC_PORT=$(free_port); NGINX_PORT=$(free_port)
start_service "$SVC_PORT" ""
start_nginx "$NGINX_PORT" "$WORK/docroot"
sleep 1
echo "idle RSS of the service: $(rss_kb "$SVC_PID") kB"

printf '%-6s %12s %10s %12s %10s %8s\n' conns svc_rps svc_p99ms nginx_rps nginx_p99ms ratio
for c in 4 16; do
    read -r s_rps s_p99 <<<"$(wrk_run "$c" "http://127.0.0.1:$SVC_PORT/static/bench.bin")"
    read -r n_rps n_p99 <<<"$(wrk_run "$c" "http://127.0.0.1:$NGINX_PORT/static/bench.bin")"
    printf '%-6s %12s %10s %12s %10s %8.2f\n' "$c" "$s_rps" "$s_p99" "$n_rps" "$n_p99" \
        "$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN{print a/b}')"
done
echo "RSS after load: $(rss_kb "$SVC_PID") kB"
