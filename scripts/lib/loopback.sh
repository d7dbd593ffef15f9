# Shell functions for the scripts that run the load balancer in front of an
# nginx backend on loopback (scripts/build-release, bench/loadbalancer/*).
# Sourced, not run.

# wait_port PORT [SCHEME]: returns once something answers on
# 127.0.0.1:PORT (any status; no certificate check), fails after some ten
# seconds.
wait_port() {
  for _ in $(seq 1 200); do
    if curl -sk -o /dev/null --max-time 2 "${2:-http}://127.0.0.1:$1/"; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# backend_nginx_conf DIR PORT [WORKERS]: writes DIR/nginx.conf (and makes
# DIR/logs, DIR/tmp) for a backend on 127.0.0.1:PORT, in the foreground,
# with WORKERS worker processes (1): 100-byte answers, the health test's
# page (/api/test) and nginx's counters at /backend-status; a keep-alive
# connection serves up to a million requests and waits 120 s idle.
backend_nginx_conf() {
  local d=$1 body
  body=$(head -c 100 /dev/zero | tr '\0' 'x')
  mkdir -p "$d/logs" "$d/tmp"
  cat >"$d/nginx.conf" <<NGX
daemon off;
worker_processes ${3:-1};
error_log $d/logs/error.log warn;
pid $d/nginx.pid;
worker_rlimit_nofile 20000;
events { worker_connections 16000; }
http {
  access_log off;
  client_body_temp_path $d/tmp/body; proxy_temp_path $d/tmp/proxy; fastcgi_temp_path $d/tmp/fcgi;
  uwsgi_temp_path $d/tmp/uwsgi; scgi_temp_path $d/tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$2 backlog=4096;
    location = /api/test { return 200 "ok"; }
    location = /backend-status { stub_status; }
    location / { default_type text/plain; return 200 '$body'; }
  }
}
NGX
}

# lb_conf FRONT PORT BACKEND_PORT DIR [ACCESS_LOG]: a configuration of the
# load balancer on 127.0.0.1:PORT (FRONT plain, or tls with DIR/cert.pem and
# DIR/key.pem and no redirector) in front of the one backend, logs in
# DIR/lblog at warn, no datastore; the access log on or off by ACCESS_LOG
# (true, false), its default when none is given.
lb_conf() {
  local tls="Insecure-Disable-HTTPS = true" access=""
  if [[ $1 == tls ]]; then
    tls="Insecure-Disable-HTTPS = false
Disable-HTTP-Redirector = true
Certificate-File = $4/cert.pem
Key-File = $4/key.pem"
  fi
  if [[ -n ${5:-} ]]; then access="Enable-Access-Log = $5
"; fi
  cat <<CFG
[Global]
Log-Dir = $4/lblog
Log-Level = warn
${access}Bind-Addr = 127.0.0.1
Web-Port = $2
$tls
Disable-Datastore = true
[Overrides "web1"]
Webserver = 127.0.0.1:$3
Insecure-Disable-HTTPS = true
CFG
}
