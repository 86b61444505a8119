#!/usr/bin/env python3
# Time from start to the banner's last line, on a fresh store and again on the same store.
# Usage: bench/start_to_banner.py build/release/quillbrook-agent
import subprocess, time, tempfile, os, signal, statistics, sys
binary = sys.argv[1]
def once(d):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, '--dir', d, '--otlp', 'off'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=d))
    while True:
        line = p.stdout.readline()
        if not line or line.startswith(b'Ctrl-C'): break
    t = time.perf_counter() - t0
    p.send_signal(signal.SIGTERM); p.wait()
    return t * 1000
fresh = []; again = []
for i in range(7):
    d = tempfile.mkdtemp()
    fresh.append(once(d)); again.append(once(d))
print("fresh store: median %.1f ms (min %.1f)" % (statistics.median(fresh), min(fresh)))
print("existing store: median %.1f ms (min %.1f)" % (statistics.median(again), min(again)))
