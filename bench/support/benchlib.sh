# Shell helpers shared by the benchmarks that run the real patcher; sourced by
# their run scripts. Everything listens and connects on 127.0.0.1 only.

bench_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_timed_run=$bench_support/timed-patch-run

bench_require() { # tools...
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null ||
            { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
    done
}

# A port that a benchmark run before has just left holds connections in
# TIME-WAIT; nginx binds it all the same (SO_REUSEADDR), so only a listener
# counts as taken.
bench_port_is_free() { # port
    python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

bench_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Builds the patcher (and any further targets) with the benchmark server's
# address compiled in; sets bench_patcher to the executable.
bench_build_patcher() { # build_dir port build_type [targets...]
    local build=$1 port=$2 type=$3
    shift 3
    local repo
    repo=$(cd "$bench_support/../.." && pwd)
    mkdir -p "$build"
    if ! { cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
               -DPATCH_SERVER_URL="http://127.0.0.1:$port/" &&
           cmake --build "$build" -j2 --target autopatcher "$@"; } >"$build/bench-build.log" 2>&1; then
        tail -n 30 "$build/bench-build.log" >&2
        exit 1
    fi
    bench_patcher="$build/Corvan2 - Autopatcher"
}

# nginx in the foreground as one process, with a generated configuration
# under PREFIX; sets bench_nginx_pid. With ACCESS_LOG, each request is logged
# there in nginx's combined format (status and body bytes sent).
bench_nginx_pid=
bench_nginx_start() { # prefix document_root port [access_log]
    local prefix=$1 root=$2 port=$3 access=off
    [ -n "${4:-}" ] && access=$4
    mkdir -p "$prefix/temp" "$prefix/logs"
    cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  default_type application/octet-stream;
  types { }
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    access_log $access;
    root $root;
    location / { }
  }
}
CONF
    /usr/sbin/nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
    bench_nginx_pid=$!
    bench_wait_for_port "$port" ||
        { echo "bench: nginx did not listen on $port:" >&2; cat "$prefix/logs/error.log" >&2; exit 1; }
}

bench_nginx_stop() {
    if [ -n "$bench_nginx_pid" ]; then
        kill "$bench_nginx_pid" 2>/dev/null || true
        wait "$bench_nginx_pid" 2>/dev/null || true
    fi
    bench_nginx_pid=
}

bench_wait_for_port() { # port
    local _
    for _ in $(seq 200); do
        curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

bench_now_ms() { date +%s%3N; }

bench_median() { # numbers on stdin, one a line
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_ratio() { # a b
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

# COUNT files of SIZE random bytes in folders of 100: TOP/d00/f00.EXT, ...
# One process: a fork per file costs minutes on a busy machine.
bench_make_files() { # top count size ext
    python3 - "$@" <<'PY'
import os, sys
top, count, size, ext = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
for n in range(count):
    folder = os.path.join(top, f"d{n // 100:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{n % 100:02d}.{ext}"), "wb") as out:
        out.write(os.urandom(size))
PY
}
