#!/usr/bin/env bash
# Start-up to the first drawn prompt: the program is started on a fresh
# pseudo-terminal (80x24) in a workspace whose settings name the stand-in
# Ollama, and timed from just before exec until its output holds the frame's
# corner "╭" or the prompt "›"; /bin/true is timed the same way (until its
# terminal closes) in the same run, so the driver's own cost shows up on both
# sides. 20 runs each, medians, and the program's resident memory (VmRSS) at
# the prompt. Targets: under 10 ms and under 10 MB.
#
#   NIMBREL_BUILD_DIR=build-rel bench/startup_bench.sh [RUNS]
source "$(dirname "$0")/../tests/e2e/lib.sh"
RUNS=${1:-20}

cat >"$WORK/script.json" <<'JSON'
{"models": [{"name": "tiny:1b", "size": 815319791, "family": "llama",
             "capabilities": ["completion", "tools"], "context_length": 8192}]}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b"
cd "$WORK/proj"
"$NIMBREL" </dev/null >/dev/null 2>&1 || true # creates AGENTS.md and the per-user file once

python3 - "$NIMBREL" "$RUNS" <<'PY'
import fcntl, os, pty, select, signal, statistics, struct, sys, termios, time

prog, runs = sys.argv[1], int(sys.argv[2])

def run(argv, want):
    """Returns (seconds until one of `want` appears or the terminal closes, rss_kb)."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.execv(argv[0], argv)
    start = time.perf_counter()
    buf, elapsed, rss = b"", None, None
    deadline = start + 10
    while time.perf_counter() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if not r:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            elapsed = time.perf_counter() - start
            break
        buf += chunk
        if any(w in buf for w in want):
            elapsed = time.perf_counter() - start
            break
    if elapsed is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit(f"no prompt within 10 s from {argv[0]}: {buf[-300:]!r}")
    if want:
        time.sleep(0.05)  # settle at the prompt
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        os.write(fd, b"\x04")  # Ctrl+D leaves
        end = time.time() + 5
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            try:
                if r and not os.read(fd, 65536):
                    break
            except OSError:
                break
    os.kill(pid, signal.SIGTERM) if os.waitpid(pid, os.WNOHANG) == (0, 0) else None
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    os.close(fd)
    return elapsed, rss

want = ["╭".encode(), "›".encode()]
prog_t, true_t, rss = [], [], []
for _ in range(runs):  # interleaved, so both sides meet the same machine load
    t, _ = run(["/bin/true"], [])
    true_t.append(t)
    t, r = run([prog], want)
    prog_t.append(t)
    rss.append(r)

pm, tm = statistics.median(prog_t), statistics.median(true_t)
print(f"runs: {runs}")
print(f"/bin/true start-up (median):    {tm * 1000:.2f} ms")
print(f"nimbrel to first prompt (median): {pm * 1000:.2f} ms (min {min(prog_t) * 1000:.2f}, max {max(prog_t) * 1000:.2f})")
print(f"ratio nimbrel / true:           {pm / tm:.1f}x")
print(f"nimbrel net of /bin/true:       {(pm - tm) * 1000:.2f} ms   (target under 10 ms)")
print(f"VmRSS at the prompt (median):   {statistics.median(rss) / 1024:.1f} MB (max {max(rss) / 1024:.1f} MB; target under 10 MB)")
PY
