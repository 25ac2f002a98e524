#!/usr/bin/env python3
"""Boots the check VM once and plays the far end of its two serial ports.

qemu's ttyS0 is the console (our stdin/stdout pipes); ttyS1 and ttyS2 are
unix sockets that this script listens on. The guest prints one verdict line
per case ("PASS|FAIL|SKIP name: detail") and asks for the far end's part
with "@@ TAG VERB ARGS" lines, which get "TAG ok|fail|timeout DATA" back on
the console. Ends with "N passed, N failed"; exit status 0 only when every
counted case passed.
"""
import argparse
import ctypes
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

VERDICT = re.compile(r"^(PASS|FAIL|SKIP) (\S+): ?(.*)$")
PATTERN = bytes(i % 256 for i in range(1024))  # portloop's transmit block
BUFFER_CAP = 64 << 20
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Runs in qemu's child before exec: qemu is killed when we die, however we die."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class FarEnd:
    """One socket's far end: everything received is kept until taken."""

    def __init__(self, conn, index):
        self.conn = conn
        self.index = index
        self.data = bytearray()
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                if len(self.data) < BUFFER_CAP:
                    self.data += chunk
                self.cond.notify_all()

    def take(self, n, timeout_s):
        end = time.monotonic() + timeout_s
        with self.cond:
            while len(self.data) < n and not self.closed:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            got = bytes(self.data[:n])
            del self.data[:n]
            return got

    def clear(self):
        with self.cond:
            self.data.clear()

    def snapshot(self):
        with self.cond:
            return bytes(self.data)

    def send(self, data):
        self.conn.sendall(data)


class Run:
    def __init__(self, args):
        self.args = args
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.began = False
        self.ended = False
        self.qemu = None
        self.ports = []
        self.listeners = []
        self.console_log = open(args.log, "w") if args.log else None
        self.recording = None        # lines of the guest's devsim record, once they came
        self.collecting = False
        self.recorded_output = b""   # what the recorded program printed in the guest

    # ---- reporting ---------------------------------------------------
    def verdict(self, word, name, detail):
        if word == "PASS":
            self.passed += 1
        elif word == "FAIL":
            self.failed += 1
        else:
            self.skipped += 1
        print(f"{word} {name}: {detail}", flush=True)

    # ---- the guest's requests ----------------------------------------
    def answer(self, tag, verb, args):
        try:
            return self._answer(verb, args)
        except (ValueError, IndexError, OSError) as e:
            return "fail", f"bad request {verb} {' '.join(args)[:40]}: {e}"

    def _answer(self, verb, args):
        if verb == "begin":
            self.began = True
            return "ok", ""
        if verb == "end":
            self.ended = True
            return "ok", ""
        if verb == "send":
            self.ports[int(args[0])].send(bytes.fromhex(args[1] if len(args) > 1 else ""))
            return "ok", ""
        if verb == "recv":
            port, n, ms = int(args[0]), int(args[1]), int(args[2])
            got = self.ports[port].take(n, ms / 1000.0)
            return ("ok" if len(got) == n else "timeout"), got.hex()
        if verb == "reply":
            # Waits for the guest's request on the port, then answers it.
            port, ms, want, answer = int(args[0]), int(args[1]), bytes.fromhex(args[2]), bytes.fromhex(args[3])
            got = self.ports[port].take(len(want), ms / 1000.0)
            if got != want:
                return "fail", f"got {got.hex() or 'nothing'} instead of {want.hex()}"
            self.ports[port].send(answer)
            return "ok", ""
        if verb == "drain":
            self.ports[int(args[0])].clear()
            return "ok", ""
        if verb == "answer":
            # The far end of a recorded exchange: once WANT has come, REPLY goes back.
            port, want, reply, ms = int(args[0]), bytes.fromhex(args[1]), bytes.fromhex(args[2]), int(args[3])
            far = self.ports[port]

            def answer():
                if far.take(len(want), ms / 1000.0) == want:
                    far.send(reply)

            threading.Thread(target=answer, daemon=True).start()
            return "ok", ""
        if verb == "recorded":
            self.recorded_output = bytes.fromhex(args[0] if args else "")
            return "ok", ""
        if verb == "far_close":
            # The far end's program goes away: qemu sees the socket close.
            port = self.ports[int(args[0])]
            port.conn.shutdown(socket.SHUT_RDWR)
            port.conn.close()
            return "ok", ""
        if verb == "far_open":
            # The next far end: qemu connects again (reconnect=1).
            i = int(args[0])
            self.listeners[i].settimeout(15)
            conn, _ = self.listeners[i].accept()
            self.ports[i] = FarEnd(conn, i)
            return "ok", ""
        if verb == "portloop_begin":
            for p in self.ports:
                p.clear()
            return "ok", ""
        if verb == "portloop_check":
            parts, ok = [], True
            for p in self.ports:
                data = p.snapshot()
                at = data.find(PATTERN)
                ok = ok and at >= 0
                where = f"the pattern at byte {at}" if at >= 0 else "no whole 1024-byte pattern"
                parts.append(f"socket {p.index + 1}: {len(data)} bytes, {where}")
                p.clear()
            return ("ok" if ok else "fail"), "; ".join(parts)
        return "fail", f"unknown request {verb}"

    def handle_line(self, line):
        if self.console_log:
            self.console_log.write(line + "\n")
        if line == "REC-BEGIN":
            self.recording, self.collecting = [], True
            return
        if line == "REC-END":
            self.collecting = False
            return
        if self.collecting and line.startswith("REC: "):
            self.recording.append(line[5:])
            return
        m = VERDICT.match(line)
        if m:
            self.verdict(m.group(1), m.group(2), m.group(3))
            return
        if line.startswith("@@ "):
            fields = line.split()
            if len(fields) < 3:
                return
            tag, verb, args = fields[1], fields[2], fields[3:]
            status, data = self.answer(tag, verb, args)
            reply = f"{tag} {status} {data}\n".encode()
            try:
                self.qemu.stdin.write(reply)
                self.qemu.stdin.flush()
            except OSError:
                pass
            return
        if line.strip():
            print(f"  | {line}", flush=True)

    # ---- the VM --------------------------------------------------------
    def qemu_command(self, socks):
        a = self.args
        cmd = [a.qemu, "-accel", "tcg", "-cpu", "max", "-m", "512", "-nodefaults", "-no-user-config",
               "-kernel", a.kernel, "-initrd", a.initrd,
               "-append", "console=ttyS0 quiet loglevel=1 panic=-1",
               "-display", "none", "-monitor", "none", "-no-reboot", "-serial", "stdio"]
        for i, path in enumerate(socks, 1):
            # reconnect: after a far end closes, qemu connects again within a second.
            cmd += ["-chardev", f"socket,id=s{i},path={path},reconnect=1", "-serial", f"chardev:s{i}"]
        return cmd

    def run(self):
        tmp = tempfile.mkdtemp(prefix="fieldkit-vmcheck.")
        listeners = self.listeners
        try:
            paths = [os.path.join(tmp, f"ttyS{i}.sock") for i in (1, 2)]
            for path in paths:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.bind(path)
                s.listen(1)
                s.settimeout(30)
                listeners.append(s)
            start = time.monotonic()
            self.qemu = subprocess.Popen(self.qemu_command(paths), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         preexec_fn=die_with_parent)
            for s in listeners:
                try:
                    conn, _ = s.accept()
                except socket.timeout:
                    self.verdict("FAIL", "vm_start", "qemu did not connect its serial sockets within 30 s: "
                                 + self.qemu_error())
                    return
                self.ports.append(FarEnd(conn, len(self.ports)))
            self.console(start)
            self.report_time(start)
            self.replay_recording()
        finally:
            self.stop_qemu()
            for s in listeners:
                s.close()
            for p in self.ports:
                p.conn.close()
            shutil.rmtree(tmp, ignore_errors=True)

    def console(self, start):
        sel = selectors.DefaultSelector()
        out = self.qemu.stdout
        os.set_blocking(out.fileno(), False)
        sel.register(out, selectors.EVENT_READ)
        pending = b""
        boot_end = start + self.args.boot_timeout
        run_end = start + self.args.timeout
        while True:
            now = time.monotonic()
            if not self.began and now > boot_end:
                self.verdict("FAIL", "vm_boot", f"no sign of the guest's checks within {self.args.boot_timeout} s:"
                             " the boot hung; the VM was stopped")
                return
            if now > run_end:
                self.verdict("FAIL", "vm_run", f"the VM did not finish within {self.args.timeout} s; it was stopped")
                return
            if not sel.select(timeout=0.5):
                continue
            chunk = out.read(65536)
            if chunk is None:
                continue
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                self.handle_line(raw.decode("utf-8", "replace").rstrip("\r"))
        if pending:
            self.handle_line(pending.decode("utf-8", "replace").rstrip("\r"))
        code = self.qemu.wait()
        if not self.ended:
            self.verdict("FAIL", "vm_run", f"the guest stopped before its last case (qemu exit status {code}"
                         f"{': ' + self.qemu_error() if code else ''})")

    # ---- the recording, replayed on devsim ---------------------------
    def replay_recording(self):
        a = self.args
        if not a.devsim:
            return
        if not self.recording:
            self.verdict("FAIL", "replay_on_devsim", "no recording came out of the VM")
            return
        with open(a.recording, "w") as f:
            f.write("\n".join(self.recording) + "\n")
        # A device of the replay's own, and no preload of ours around devsim.
        env = {k: v for k, v in os.environ.items() if k not in ("DEVSIM_DIR", "LD_PRELOAD")}

        def replay(program):
            return subprocess.run([a.devsim, "replay", a.recording, "--", program], capture_output=True,
                                  timeout=60, env=env)

        same = replay(a.replay_program)
        ok = same.returncode == 0 and same.stdout == self.recorded_output
        self.verdict("PASS" if ok else "FAIL", "replay_on_devsim",
                     f"devsim replay of {a.recording} with the same sio_command: exit status {same.returncode}, "
                     f"printed {same.stdout!r} (in the VM: {self.recorded_output!r}); "
                     + same.stderr.decode("utf-8", "replace").strip().replace("\n", " | "))
        step = next((i for i, l in enumerate(self.recording, 1) if l.startswith('expect 0 "AT\\r"')), 0)
        changed = replay(a.changed_program)
        err = changed.stderr.decode("utf-8", "replace")
        ok = step > 0 and changed.returncode == 1 and f':{step}: failed: expect 0 "AT\\r"' in err
        self.verdict("PASS" if ok else "FAIL", "replay_fails_for_another_command",
                     f"a sio_command that sends ATI\\r instead: exit status {changed.returncode}, wanted a failure "
                     f"at line {step}: " + err.strip().replace("\n", " | "))

    def qemu_error(self):
        if self.qemu.poll() is None:
            return "qemu still running"
        err = self.qemu.stderr.read().decode("utf-8", "replace").strip()
        return err.splitlines()[-1] if err else f"qemu exit status {self.qemu.returncode}"

    def stop_qemu(self):
        q = self.qemu
        if q is None or q.poll() is not None:
            return
        q.terminate()
        try:
            q.wait(5)
        except subprocess.TimeoutExpired:
            q.kill()
            q.wait()

    def report_time(self, start):
        print(f"vmcheck: the VM ran {time.monotonic() - start:.1f} s", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--boot-timeout", type=int, default=60)
    ap.add_argument("--timeout", type=int, default=200)
    ap.add_argument("--log", help="write the whole console here")
    ap.add_argument("--devsim", help="devsim, to replay the guest's recording on once the VM is done")
    ap.add_argument("--replay-program", help="the recorded program, as the host runs it")
    ap.add_argument("--changed-program", help="the same program sending another command")
    ap.add_argument("--recording", help="where the guest's recording is kept")
    args = ap.parse_args()

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    run = Run(args)
    try:
        run.run()
    except Exception as e:  # the stage still ends with its closing line
        run.verdict("FAIL", "vm_host", f"the host side failed: {type(e).__name__}: {e}")
    finally:
        if run.skipped:
            print(f"{run.skipped} not counted (SKIP: not shown by qemu's devices)")
        print(f"{run.passed} passed, {run.failed} failed", flush=True)
    sys.exit(0 if run.failed == 0 and run.passed > 0 else 1)


if __name__ == "__main__":
    main()
