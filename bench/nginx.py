"""The local nginx every tool downloads from."""

import os
import re
import signal
import subprocess
import time

from common import free_port, port_open



NGINX_CONF = """\
worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  log_format bench '$request_uri $status $body_bytes_sent "$http_range"';
  access_log {tmp}/access.log bench;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10;
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
  # The same files over TLS, with a certificate of the bench's own CA.
  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {tls}/server.crt;
    ssl_certificate_key {tls}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:1m;
    root {www};
  }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
    # Small paced sends keep the bytes in flight at a kill to one block, so
    # the bytes counted here are the bytes a client actually fetched.
    location /paced/ {{
      alias {www}/;
      limit_rate {paced_rate};
      sendfile_max_chunk 64k;
    }}
    # A per-connection cap, as a CDN edge serves each range.
    location /capped/ {{
      alias {www}/;
      limit_rate {capped_rate};
      sendfile_max_chunk 256k;
    }}
  }}
}}
"""


class Nginx:
    def __init__(self, tmp, www, paced_rate, tls, capped_rate="8m"):
        self.tmp, self.port, self.tls_port = tmp, free_port(), free_port()
        self.conf = os.path.join(tmp, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, www=www, port=self.port, paced_rate=paced_rate,
                                      tls=tls, tls_port=self.tls_port, capped_rate=capped_rate))
        self.log = os.path.join(tmp, "access.log")
        self.proc = subprocess.Popen(["nginx", "-p", tmp, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while not port_open(self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.01)

    def url(self, name, paced=False, capped=False):
        where = "paced/" if paced else "capped/" if capped else ""
        return f"http://127.0.0.1:{self.port}/{where}{name}"

    def tls_url(self, name):
        return f"https://127.0.0.1:{self.tls_port}/{name}"

    def log_offset(self):
        return os.path.getsize(self.log)

    def requests_since(self, offset, path, count, timeout=10):
        """The access log lines for `path` written after `offset`, once `count`
        of them are in: (status, body bytes sent, Range header)."""
        deadline = time.time() + timeout
        while True:
            with open(self.log, "rb") as f:
                f.seek(offset)
                lines = f.read().decode().splitlines()
            hits = []
            for line in lines:
                m = re.match(r'(\S+) (\d+) (\d+) "(.*)"$', line)
                if m and m.group(1) == path:
                    hits.append((int(m.group(2)), int(m.group(3)), m.group(4)))
            if len(hits) >= count or time.time() > deadline:
                return hits
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
