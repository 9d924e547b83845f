#!/usr/bin/env bash
# Start-up cost against /bin/true, in one run so that both sides meet the same
# machine load (the runs are interleaved):
#
#  - to the framed prompt: the program is started (posix_spawn) on a fresh
#    pseudo-terminal (80x24) in a workspace whose settings name a server, and
#    timed from just before the spawn until its output holds the editor frame's corner "╭" or the
#    prompt "›"; /bin/true is started the same way and timed until it ends,
#    so the driver's own cost shows up on both sides. Twice: once against the
#    stand-in Ollama that answers at once, once against a server that accepts
#    connections and never answers (a start-up that waits on the network
#    shows up there as a prompt that never comes), and once in a workspace
#    whose settings give the context window, so that nothing is asked of the
#    server before the prompt;
#    The pseudo-terminal answers the background-colour and device-attributes
#    queries as xterm does (a terminal that never answers costs 150 ms more);
#  - resident memory (VmRSS) once the prompt is drawn;
#  - CPU time (user + system, from the exit status) of the whole run: up to
#    the prompt and out again with Ctrl+D;
#  - `nimbrel --help`, wall and CPU time.
#
# Medians of RUNS runs each. Targets: the framed prompt within 5x of /bin/true
# and under 10 ms, under 10 MB resident at the prompt.
#
#   NIMBREL_BUILD_DIR=build-rel [BASELINE=other/nimbrel] bench/startup_bench.sh [RUNS]
#
# BASELINE names a second build of the program (an earlier commit) that is
# measured in the same run, interleaved, for a before/after comparison.
source "$(dirname "$0")/../tests/e2e/lib.sh"
RUNS=${1:-20}

cat >"$WORK/script.json" <<'JSON'
{"models": [{"name": "tiny:1b", "size": 815319791, "family": "llama",
             "capabilities": ["completion", "tools"], "context_length": 8192}]}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/quick" "$WORK/silent"
write_settings "$WORK/quick" "$OLLAMA_URL" "tiny:1b"
# Creates AGENTS.md and the per-user file once, so no run pays for that.
(cd "$WORK/quick" && "$NIMBREL" </dev/null >/dev/null 2>&1) || true
cp -r "$WORK/quick/.nimbrel" "$WORK/silent/"
mkdir -p "$WORK/local"
cp -r "$WORK/quick/.nimbrel" "$WORK/local/"

python3 - "$NIMBREL" "$RUNS" "$WORK" <<'PY'
import fcntl, json, os, select, signal, socket, statistics, struct, sys, termios, time

prog, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
baseline = os.environ.get("BASELINE", "")
PROMPT = ["╭".encode(), "›".encode()]
# The program asks the terminal for its background colour, closed by the
# device-attributes query; the pty here answers as xterm does.
TERMINAL_QUERY = b"\x1b[c"
TERMINAL_ANSWER = b"\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62;22c"

# The server that never answers: the kernel completes each connection in the
# listen backlog, and nobody ever reads or writes.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(64)
settings_path = os.path.join(work, "silent", ".nimbrel", "settings.json")
with open(settings_path) as f:
    settings = json.load(f)
settings["backend"]["url"] = "http://127.0.0.1:%d" % silent.getsockname()[1]
with open(settings_path, "w") as f:
    json.dump(settings, f)
# A workspace whose settings give the context window, so that start-up asks
# the server nothing: the prompt without any network wait.
settings_path = os.path.join(work, "local", ".nimbrel", "settings.json")
with open(settings_path) as f:
    settings = json.load(f)
settings["backend"]["ctx_size"] = 8192
with open(settings_path, "w") as f:
    json.dump(settings, f)


def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


def spawn(argv, cwd, tty):
    """Starts argv with posix_spawn (no copy of this interpreter is made, so
    the child's CPU time is the program's own): on a new pseudo-terminal
    (80x24) as its controlling terminal when tty, with output thrown away
    otherwise. Returns (pid, master fd, slave fd); the caller keeps the slave
    open until the child is gone, so the master never reads as closed before
    the child has opened its side."""
    master = slave = None
    if tty:
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        path = os.ttyname(slave)
    else:
        path = os.devnull
    # After setsid, opening the terminal makes it the controlling one.
    actions = [(os.POSIX_SPAWN_OPEN, 0, path, os.O_RDWR, 0),
               (os.POSIX_SPAWN_DUP2, 0, 1), (os.POSIX_SPAWN_DUP2, 0, 2)]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions, setsid=True)
    finally:
        os.chdir(here)
    return pid, master, slave


def drain(fd):
    while select.select([fd], [], [], 0)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


def run(argv, cwd, want, limit):
    """Returns (seconds until one of `want` appears, or until the program
    ends when want is empty; VmRSS in kB at that moment; CPU seconds of the
    whole run). The seconds are None when nothing came within `limit`."""
    start = time.perf_counter()
    pid, fd, slave = spawn(argv, cwd, True)
    buf, elapsed, rss, answered = b"", None, None, False
    if not want:
        _, _, ru = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        os.close(fd)
        os.close(slave)
        return elapsed, None, cpu_of(ru)
    deadline = start + limit
    while time.perf_counter() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if not r:
            continue
        buf += os.read(fd, 65536)
        if not answered and TERMINAL_QUERY in buf:
            # Every terminal answers the device-attributes query at once
            # (the background colour first, where it knows the query).
            os.write(fd, TERMINAL_ANSWER)
            answered = True
        if any(w in buf for w in want):
            elapsed = time.perf_counter() - start
            break
    if elapsed is not None:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        os.write(fd, b"\x04")  # Ctrl+D leaves
    end = time.time() + (5 if elapsed is not None else 0)
    while True:
        drain(fd)
        done, _, ru = os.wait4(pid, os.WNOHANG)
        if done:
            break
        if time.time() >= end:
            os.kill(pid, signal.SIGKILL)
            _, _, ru = os.wait4(pid, 0)
            break
        time.sleep(0.005)
    os.close(fd)
    os.close(slave)
    return elapsed, rss, cpu_of(ru)


def run_plain(argv):
    """Wall and CPU seconds of a program with its output thrown away."""
    start = time.perf_counter()
    pid, _, _ = spawn(argv, work, False)
    _, _, ru = os.wait4(pid, 0)
    return time.perf_counter() - start, cpu_of(ru)


quick_dir, silent_dir = os.path.join(work, "quick"), os.path.join(work, "silent")
local_dir = os.path.join(work, "local")
progs = [prog] + ([baseline] if baseline else [])
true_t, true_cpu, true_plain_t, true_plain_cpu = [], [], [], []
stats = {p: {"quick": [], "quick_cpu": [], "quick_rss": [], "silent": [], "silent_rss": [], "silent_missing": 0,
             "help": [], "help_cpu": [], "local": [], "local_cpu": [], "local_rss": []} for p in progs}
def prompt_run(p, cwd, st, key, where):
    """One run to the prompt that must come, kept under key, key_cpu, key_rss."""
    t, r, c = run([p], cwd, PROMPT, 10)
    if t is None:
        sys.exit(f"no prompt within 10 s from {p} {where}")
    st[key].append(t)
    st[key + "_cpu"].append(c)
    st[key + "_rss"].append(r)


for i in range(runs):  # interleaved, so every side meets the same machine load
    t, _, c = run(["/bin/true"], work, [], 10)
    true_t.append(t)
    true_cpu.append(c)
    t, c = run_plain(["/bin/true"])
    true_plain_t.append(t)
    true_plain_cpu.append(c)
    for p in progs:
        st = stats[p]
        prompt_run(p, quick_dir, st, "quick", "against the answering stand-in")
        # A start-up that waits on the silent server shows after the first
        # try; do not wait for it again and again.
        if st["silent_missing"] == 0 or st["silent"]:
            t, r, _ = run([p], silent_dir, PROMPT, 3)
            if t is None:
                st["silent_missing"] += 1
            else:
                st["silent"].append(t)
                st["silent_rss"].append(r)
        prompt_run(p, local_dir, st, "local", "with the context window set")
        t, c = run_plain([p, "--help"])
        st["help"].append(t)
        st["help_cpu"].append(c)

med = statistics.median
ms = lambda s: s * 1000
tm, tc = med(true_t), med(true_cpu)
pm, pc = med(true_plain_t), med(true_plain_cpu)
print(f"runs: {runs}, load average {os.getloadavg()[0]:.2f}")
print(f"/bin/true on a pty (median):          {ms(tm):7.2f} ms wall, {ms(tc):5.2f} ms CPU")
print(f"/bin/true, output to /dev/null:       {ms(pm):7.2f} ms wall, {ms(pc):5.2f} ms CPU")
for p in progs:
    st = stats[p]
    print(f"\n{p}{' (baseline)' if p == baseline else ''}")
    qm = med(st["quick"])
    print(f"  framed prompt, answering server:    {ms(qm):7.2f} ms wall (min {ms(min(st['quick'])):.2f}, "
          f"max {ms(max(st['quick'])):.2f}); {qm / tm:.1f}x /bin/true (target within 5x); "
          f"net {ms(qm - tm):.2f} ms (target under 10 ms)")
    print(f"  CPU of the whole run (to the prompt and out): {ms(med(st['quick_cpu'])):.2f} ms, "
          f"{med(st['quick_cpu']) / max(tc, 1e-6):.1f}x /bin/true")
    print(f"  VmRSS at the prompt: {med(st['quick_rss']) / 1024:.1f} MB "
          f"(max {max(st['quick_rss']) / 1024:.1f} MB; target under 10 MB)")
    lm = med(st["local"])
    print(f"  framed prompt, no request before it (ctx_size set): {ms(lm):.2f} ms wall; "
          f"{lm / tm:.1f}x /bin/true; net {ms(lm - tm):.2f} ms; CPU {ms(med(st['local_cpu'])):.2f} ms; "
          f"VmRSS {med(st['local_rss']) / 1024:.1f} MB")
    if st["silent"]:
        sm = med(st["silent"])
        print(f"  framed prompt, server never answers: {ms(sm):7.2f} ms wall; {sm / tm:.1f}x /bin/true; "
              f"VmRSS {med(st['silent_rss']) / 1024:.1f} MB")
    else:
        print("  framed prompt, server never answers: not drawn within 3 s "
              "(the start-up waits on the server)")
    hm, hc = med(st["help"]), med(st["help_cpu"])
    print(f"  --help: {ms(hm):.2f} ms wall, {ms(hc):.2f} ms CPU; "
          f"{hm / pm:.1f}x /bin/true wall, {hc / max(pc, 1e-6):.1f}x CPU")
PY
