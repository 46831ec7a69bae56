#!/usr/bin/env python3
"""Sessions on the real socket: a headless server, JSON clients attached with
-c, commands sent with -p, the session listing, -C both ways, a table of
hostile peers speaking raw bytes on the socket, signals to servers and
filter runs, a fifo buffer whose source never pauses, and the socket of a
killed session. Every process runs with its
own XDG_RUNTIME_DIR and a time limit; every wait is bounded.
Usage: jex_session_test.py JEX"""
import fcntl
import json
import os
import queue
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import test_processes  # marks what the tests start, before they start it

JEX = os.path.abspath(sys.argv.pop(1))
LIMIT = 30
ROOT = os.geteuid() == 0
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def deadline_loop(what, timeout=LIMIT):
    """Yields until the caller breaks; fails naming `what` after `timeout`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        yield
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def poll(what, probe, done, timeout=LIMIT):
    """Calls `probe` until `done` holds for its result, which it returns;
    fails naming `what` and the last result after `timeout`."""
    seen = None
    try:
        for _ in deadline_loop(what, timeout):
            seen = probe()
            if done(seen):
                return seen
    except AssertionError as error:
        raise AssertionError(f"{error}; last seen: {seen!r}") from None


def process_state(pid):
    """The process's state letter, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


class JsonClient:
    """A jex process driven over JSON-RPC; its notifications are collected by
    a thread so that waits can time out."""

    def __init__(self, box, *args, stdin_data=None, new_session=False, prefix=()):
        self.proc = subprocess.Popen(list(prefix) + [JEX] + list(args), cwd=box.work, env=box.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=new_session)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr = b""
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, method, *params):
        request = {"jsonrpc": "2.0", "method": method, "params": list(params)}
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def keys(self, *keys):
        self.send("keys", *keys)

    def wait_for(self, predicate, what, timeout=LIMIT, since=None):
        """The first notification from now on, or from the index `since` of
        those already seen, that satisfies the predicate."""
        if since is not None:
            for message in self.seen[since:]:
                if predicate(message):
                    return message
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; last notifications: "
                                     f"{self.seen[-3:]!r}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"client ended while waiting for {what}; stderr: "
                                     f"{self.stderr!r}; last: {self.seen[-3:]!r}")
            message = json.loads(line)
            self.seen.append(message)
            if predicate(message):
                return message

    def wait_for_text(self, text, timeout=LIMIT, since=None):
        def drawn(message):
            return message["method"] == "draw" and text in draw_text(message)
        return self.wait_for(drawn, f"a draw showing {text!r}", timeout, since)

    def error_output(self):
        """Everything the process wrote to stderr, once it has closed it."""
        self._err_reader.join(LIMIT)
        if self._err_reader.is_alive():
            raise AssertionError(f"stderr still open after {LIMIT}s")
        return self.stderr

    def wait_exit(self, timeout=LIMIT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"client still running after {timeout}s")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=LIMIT)


def draw_text(message):
    """The drawn lines, each with its own final line feed."""
    return "".join(atom["contents"] for line in message["params"][0] for atom in line)


class Box:
    """A temporary directory with its own runtime directory for sessions."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jex-session-")
        os.chmod(self.dir, 0o755)
        self.xdg = os.path.join(self.dir, "xdg")
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.xdg, mode=0o700)
        os.makedirs(self.work)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.xdg, HOME=self.dir, LC_ALL="C.UTF-8",
                        JEXMIRE_RUNTIME=os.path.join(self.dir, "none"))
        self.servers = []
        self.clients = []
        self.queries = 0

    @property
    def sessions(self):
        return os.path.join(self.xdg, "jexmire")

    def socket_path(self, name):
        return os.path.join(self.sessions, name)

    def run(self, *args, stdin=None, prefix=(), timeout=LIMIT):
        try:
            result = subprocess.run(list(prefix) + [JEX] + list(args), cwd=self.work, env=self.env,
                                    input=stdin, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as error:
            raise AssertionError(f"jex {args} still running after {timeout}s: {error.stderr!r}")
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def listing(self):
        status, out, err = self.run("-l")
        assert status == 0, err
        return out

    def start_daemon(self, name, *extra, closed_standard=False, local_ui=None, prefix=()):
        """A headless server, or with `local_ui` one whose local client uses
        that interface (its standard input a pipe that stays open); `prefix`
        runs it under another command (a resource limit)."""
        command = list(prefix) + [JEX, "-n", "-ui", local_ui or "dummy"]
        command += ([] if local_ui else ["-d"]) + ["-s", name] + list(extra)
        if closed_standard:
            # Started with descriptors 0, 1 and 2 closed; exec keeps the pid.
            command = ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"] + command
        proc = subprocess.Popen(command, cwd=self.work, env=self.env,
                                stdin=subprocess.PIPE if local_ui else subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.servers.append(proc)
        for _ in deadline_loop(f"session {name} to be listed"):
            if proc.poll() is not None:
                raise AssertionError(f"server {name} ended: {proc.stderr.read()!r}")
            if f"{name}\n" in self.listing():
                break
        return proc

    def client(self, *args, new_session=False, prefix=()):
        client = JsonClient(self, *args, new_session=new_session, prefix=prefix)
        self.clients.append(client)
        return client

    def send(self, name, command):
        return self.run("-p", name, stdin=command.encode())

    def wait_file(self, path, what, timeout=LIMIT):
        for _ in deadline_loop(what, timeout):
            if os.path.exists(path):
                return

    def alive(self, name, tag):
        """The server runs a shell command sent with -p."""
        marker = os.path.join(self.work, f"alive-{tag}")
        status, _, err = self.send(name, f"nop %sh{{touch '{marker}'}}")
        assert status == 0, err
        self.wait_file(marker, f"the server of {name} to run a command after {tag}")

    def fetch(self, name, write, what):
        """The text of a file that the session writes: `write` gives the
        command writing it from the path to write to."""
        self.queries += 1
        target = os.path.join(self.work, f"fetched-{self.queries}")
        # Renamed once written, so that it is never read half-written.
        status, _, err = self.send(name, f"{write(target + '.part')}; "
                                         f"nop %sh{{mv '{target}.part' '{target}'}}")
        assert status == 0, err
        self.wait_file(target, what)
        with open(target) as f:
            return f.read()

    def debug_text(self, name):
        """The session's *debug* buffer."""
        return self.fetch(name, lambda path: f"evaluate-commands -buffer *debug* %{{write '{path}'}}",
                          f"the debug buffer of {name}")

    def query(self, name, client, text):
        """`text` expanded in the context of a client of the session."""
        return self.fetch(name, lambda path: f"evaluate-commands -client {client} "
                                             f"%{{echo -to-file '{path}' {text}}}",
                          f"{text} of client {client}")

    def client_names(self, name):
        """The names of the session's clients, as its server lists them."""
        return self.fetch(name, lambda path: f"echo -to-file '{path}' %val{{client_list}}",
                          f"the client list of {name}").split()

    def cleanup(self):
        for client in self.clients:
            client.close()
        for proc in self.servers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=LIMIT)
        # Servers that left their parent, shells they started, and what the
        # test started without the box.
        test_processes.end_all()
        shutil.rmtree(self.dir, ignore_errors=True)


def frame(kind, payload=b"", size=None):
    return struct.pack("<BI", kind, 5 + len(payload) if size is None else size) + payload


def string(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


def connect_message(lines=24, columns=80, name="", pid=1, coord=None):
    init_coord = b"\0" if coord is None else b"\1" + struct.pack("<ii", *coord)
    payload = (struct.pack("<i", pid) + string(name) + string("") + init_coord +
               struct.pack("<ii", lines, columns) + struct.pack("<I", 0))
    return frame(1, payload)


KEY, DRAW, DRAW_STATUS = 13, 8, 9
NAMED_KEYS = {" ": 0xD80E, "\n": 0xD803}


def keys(text, modifiers=0):
    """Key messages typing `text`; a line feed is the return key."""
    return b"".join(frame(KEY, struct.pack("<II", modifiers, NAMED_KEYS.get(c, ord(c))))
                    for c in text)


def connect_raw(path):
    """A socket connected to the session; a full backlog refuses at once, so
    connecting is retried until the server accepts."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(LIMIT)
    for _ in deadline_loop("the server to accept a connection"):
        if sock.connect_ex(path) == 0:
            return sock


def exhaust_descriptors(box, name, server, limit, fill_backlog=False):
    """Sockets connected to the session until its server, held to `limit`
    descriptors, holds them all, plus one in the backlog; they say nothing.
    With `fill_backlog`, sockets connect until the backlog is full, so that a
    later sender waits until the server frees descriptors."""
    subprocess.run(["prlimit", f"--pid={server.pid}", f"--nofile={limit}:{limit}"], check=True,
                   timeout=LIMIT)
    held = []

    def connect():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        held.append(sock)
        return sock.connect_ex(box.socket_path(name)) == 0

    if fill_backlog:
        for _ in range(100):
            # Once the server is out of descriptors its backlog fills up and
            # connecting is refused at once.
            end = time.monotonic() + 1
            while not connect():
                held.pop().close()
                if time.monotonic() > end:
                    return held
                time.sleep(0.01)
        return held
    # The server is seen to hold all its descriptors, rather than guessed to
    # from connections refused for a while, which a slow server's full backlog
    # also gives. A refused socket is tried again.
    fd_dir = f"/proc/{server.pid}/fd"
    for _ in deadline_loop(f"the server to hold {limit} descriptors"):
        if len(os.listdir(fd_dir)) >= limit:
            break
        if not connect():
            held.pop().close()
    # One more waits in the backlog, or the backlog is full already: either
    # way an accept meets the limit.
    connect()
    return held


class RawPeer:
    """A client process played by the test: raw frames out, messages in."""

    def __init__(self, path, data):
        self.sock = connect_raw(path)
        self.sock.sendall(data)
        self.pending = b""

    def _fill(self, size, end):
        while len(self.pending) < size:
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                return False
            if not data:
                raise AssertionError("the server closed the connection")
            self.pending += data
        return True

    def message(self, timeout=LIMIT):
        """The next message as (type, payload), or None when no whole message
        arrives within `timeout`."""
        end = time.monotonic() + timeout
        if not self._fill(5, end):
            return None
        kind, size = struct.unpack("<BI", self.pending[:5])
        if not self._fill(size, end):
            return None
        payload, self.pending = self.pending[5:size], self.pending[size:]
        return kind, payload

    def wait_for(self, kind, text, what):
        """Messages up to the first of type `kind` whose payload holds `text`."""
        seen = []
        end = time.monotonic() + LIMIT
        while True:
            message = self.message(end - time.monotonic())
            if message is None:
                raise AssertionError(f"timed out waiting for {what}; last types: "
                                     f"{[m[0] for m in seen[-10:]]}")
            seen.append(message)
            if message[0] == kind and text in message[1]:
                return seen

    def close(self):
        self.sock.close()


class Sessions(unittest.TestCase):
    def setUp(self):
        self.box = Box()

    def tearDown(self):
        self.box.cleanup()

    def test_client_commands_and_kill_end_every_process(self):
        server = self.box.start_daemon("S")
        client = self.box.client("-c", "S", "-ui", "json")
        client.keys("ihello<esc>")
        client.wait_for_text("hello")

        marker = os.path.join(self.box.work, "marker")
        status, _, err = self.box.send("S", f"nop %sh{{touch '{marker}'}}")
        self.assertEqual((status, err), (0, ""))
        self.box.wait_file(marker, "the command sent with -p")

        # No descriptor of the session reaches the processes it starts.
        fds = os.path.join(self.box.work, "fds")
        self.box.send("S", f"nop %sh{{ls -l /proc/self/fd > '{fds}.tmp'; mv '{fds}.tmp' '{fds}'}}")
        self.box.wait_file(fds, "the descriptor listing")
        with open(fds) as f:
            self.assertNotIn("socket:", f.read())

        self.assertEqual(self.box.send("S", "kill 3")[0], 0)
        self.assertEqual(client.wait_exit(), 3)
        self.assertEqual(server.wait(timeout=LIMIT), 3)
        self.assertFalse(os.path.exists(self.box.socket_path("S")))

    def test_kill_in_a_client_close_hook_gives_every_client_its_status(self):
        # A client quits, or the session ends with its clients (by a signal,
        # once the session's status is settled).
        for name, end, server_status in (("quit", lambda server, client: client.keys(":quit<ret>"), 3),
                                         ("term", lambda server, client:
                                          server.send_signal(signal.SIGTERM), 0)):
            with self.subTest(end=name):
                server = self.box.start_daemon(name, "-E", "hook global ClientClose .* %{ kill 3 }")
                clients = [self.box.client("-c", name, "-ui", "json") for _ in range(2)]
                for client in clients:
                    client.wait_for(lambda m: m["method"] == "draw", "the first draw")
                end(server, clients[0])
                self.assertEqual([client.wait_exit() for client in clients], [3, 3],
                                 [client.error_output() for client in clients])
                self.assertEqual(server.wait(timeout=LIMIT), server_status,
                                 server.stderr.read())

    def test_listing_and_clearing(self):
        live = self.box.start_daemon("live")
        dead = self.box.start_daemon("dead")
        dead.kill()
        dead.wait(timeout=LIMIT)
        open(os.path.join(self.box.sessions, ".hidden"), "w").close()
        self.assertEqual(sorted(self.box.listing().splitlines()), ["dead (dead)", "live"])

        status, out, _ = self.box.run("-l", "-clear")
        self.assertEqual(status, 0)
        self.assertEqual(sorted(out.splitlines()), ["dead (dead)", "live"])
        self.assertEqual(self.box.listing(), "live\n")
        self.assertTrue(os.path.exists(os.path.join(self.box.sessions, ".hidden")))
        self.box.send("live", "kill")
        self.assertEqual(live.wait(timeout=LIMIT), 0)

    def test_connection_failures_and_names(self):
        status, _, err = self.box.run("-c", "nosuch", "-ui", "json", stdin=b"")
        self.assertEqual(status, 255)
        self.assertEqual(err, f"connect to {self.box.socket_path('nosuch')} failed\n"
                              "disconnecting\n")
        status, _, err = self.box.send("nosuch", "nop")
        self.assertEqual((status, err.endswith("failed\ndisconnecting\n")), (255, True))
        status, _, err = self.box.run("-p", "a.b", stdin=b"nop")
        self.assertEqual((status, err), (255, "Fatal error: invalid session name: 'a.b'\n"))

        # A socket path of 107 bytes is the longest an address holds.
        room = 107 - len(self.box.sessions) - 1
        server = self.box.start_daemon("n" * room)
        status, _, err = self.box.run("-n", "-ui", "dummy", "-d", "-s", "n" * (room + 1))
        self.assertEqual(status, 255)
        self.assertTrue(err.startswith("Fatal error: socket path too long: '"), err)

        # A second server of one name leaves the first alone.
        status, _, err = self.box.run("-n", "-ui", "dummy", "-d", "-s", "n" * room)
        self.assertEqual(status, 255)
        self.assertTrue(err.startswith("Fatal error: unable to bind listen socket"), err)
        self.box.alive("n" * room, "second server")
        self.box.send("n" * room, "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_a_dead_sessions_socket_is_taken_over(self):
        killed = self.box.start_daemon("killed")
        killed.kill()
        killed.wait(timeout=LIMIT)
        self.assertTrue(os.path.exists(self.box.socket_path("killed")))
        left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left.bind(self.box.socket_path("bound"))
        left.close()
        for name in ("killed", "bound"):
            with self.subTest(name=name):
                server = self.box.start_daemon(name)
                self.box.alive(name, "taking the name")
                self.box.send(name, "kill")
                self.assertEqual(server.wait(timeout=LIMIT), 0)

        # Only a socket nobody listens on is removed.
        with open(self.box.socket_path("file"), "w") as f:
            f.write("mine\n")
        # A server that took the name would end at once with 7.
        status, _, err = self.box.run("-n", "-ui", "dummy", "-d", "-s", "file", "-E", "kill 7")
        self.assertEqual(status, 255)
        self.assertIn("Address already in use", err)
        with open(self.box.socket_path("file")) as f:
            self.assertEqual(f.read(), "mine\n")

        # A server that has bound its socket but does not listen yet is
        # starting, not dead: it holds the session directory's lock until it
        # listens, and a server starting meanwhile waits for it.
        race = self.box.socket_path("race")
        starting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(starting.close)
        directory = os.open(self.box.sessions, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, directory)
        fcntl.flock(directory, fcntl.LOCK_EX)
        starting.bind(race)
        inode = os.stat(race).st_ino
        second = subprocess.Popen([JEX, "-n", "-ui", "dummy", "-d", "-s", "race"],
                                  cwd=self.box.work, env=self.box.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.box.servers.append(second)

        def state():
            waiting = any(line.split()[1:2] == ["->"] and line.split()[5] == str(second.pid)
                          for line in open("/proc/locks"))
            return waiting, os.stat(race).st_ino if os.path.exists(race) else None, second.poll()
        seen = poll("the second server to wait for the lock (or to take the name)", state,
                    lambda seen: seen[0] or seen[1] != inode or seen[2] is not None)
        self.assertEqual(seen, (True, inode, None))
        starting.listen(1)
        fcntl.flock(directory, fcntl.LOCK_UN)
        self.assertEqual(second.wait(timeout=LIMIT), 255)
        self.assertIn(b"Address already in use", second.stderr.read())
        self.assertEqual(os.stat(race).st_ino, inode)

    def test_terminal_client_without_a_terminal(self):
        server = self.box.start_daemon("S")
        try:
            result = subprocess.run([JEX, "-c", "S"], cwd=self.box.work, env=self.box.env,
                                    input=b"piped\n", capture_output=True, timeout=LIMIT,
                                    start_new_session=True)
        except subprocess.TimeoutExpired:
            raise AssertionError("a terminal client without a terminal kept running")
        self.assertEqual(result.returncode, 255)
        self.assertTrue(result.stderr.startswith(b"Fatal error: "), result.stderr)
        self.box.alive("S", "no-terminal")
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_connect_or_create(self):
        first = self.box.client("-n", "-C", "S", "-ui", "json")
        first.keys("ifirst<esc>")
        first.wait_for_text("first")
        for _ in deadline_loop("session S to be listed"):
            if "S\n" in self.box.listing():
                break
        second = self.box.client("-C", "S", "-ui", "json")
        second.keys(":buffer *scratch*<ret>")
        second.wait_for_text("first")
        self.box.send("S", "kill 5")
        self.assertEqual((first.wait_exit(), second.wait_exit()), (5, 5))

    def test_daemonized_session_outlives_its_local_client(self):
        local = self.box.client("-n", "-s", "S", "-ui", "json", "-e", "daemonize-session")
        local.wait_for(lambda m: m["method"] == "draw", "the first draw")
        local.keys(":quit 4<ret>")
        self.assertEqual(local.wait_exit(), 4)
        self.assertEqual(self.box.listing(), "S\n")
        self.box.alive("S", "the local client quit")
        self.box.send("S", "kill")
        for _ in deadline_loop("the background server to end"):
            if "S" not in self.box.listing():
                break

    def test_same_notifications_through_a_local_and_a_remote_client(self):
        script = ["ione<ret>two<esc>", "kh", "<s-left>"]

        def run(*args):
            client = self.box.client(*args)
            client.send("resize", 10, 40)
            # Its forced refresh before the keys: read together with them, the
            # resize would force the refresh of their draw instead.
            client.wait_for(lambda m: m["method"] == "refresh" and m["params"] == [1],
                            "the resize's forced refresh")
            # Each step drawn before the next: steps read together would be
            # drawn together.
            for keys in script:
                mark = len(client.seen)
                client.keys(keys)
                client.wait_for(lambda m: m["method"] == "refresh", f"the draw of {keys}",
                                since=mark)
            client.wait_for_text("one\ntwo", since=0)
            drawn = [m for m in client.seen if m["method"] in ("draw", "refresh")][-2:]
            client.keys(":nosuch<ret>")
            client.wait_for(lambda m: m["method"] == "draw_status" and
                            "no such command" in json.dumps(m["params"][1]), "the error")
            return drawn

        local = run("-n", "-ui", "json")
        self.box.start_daemon("S")
        remote = run("-c", "S", "-ui", "json")
        self.assertEqual(local, remote)


class Signals(unittest.TestCase):
    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def signalled_daemon(self, sig, local_ui=None, waiting=None, tag=None):
        """A daemon (or a server whose local client uses `local_ui`) whose
        buffer of the file `f` was modified, ended by `sig`, while it runs the
        command `waiting` (sent with -p) when there is one: its process id,
        status, standard error and the backups beside `f` as {name: text}.
        `waiting` is formatted with `started`, a file it must create once it
        waits; `tag` tells apart the session names of such commands."""
        name = "-".join([sig.name, local_ui or "daemon"] + ([tag] if tag else []))
        work = os.path.join(self.box.work, name)
        os.makedirs(work)
        with open(os.path.join(work, "f"), "w") as f:
            f.write("text\n")
        server = self.box.start_daemon(name, os.path.join(work, "f"), local_ui=local_ui)
        self.box.send(name, "evaluate-commands -buffer '%s' %%{execute-keys imodified<esc>}"
                      % os.path.join(work, "f"))
        # The edit is done once a later command runs.
        self.box.alive(name, name)
        if waiting:
            started = os.path.join(self.box.work, f"{name}.started")
            status, _, err = self.box.send(name, waiting.format(started=started))
            self.assertEqual(status, 0, err)
            self.box.wait_file(started, f"the server of {name} to wait in {waiting!r}")
        server.send_signal(sig)
        try:
            status = server.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"server still running {LIMIT}s after {sig.name}")
        err = server.stderr.read().decode()
        self.assertFalse(os.path.exists(self.box.socket_path(name)), err)
        backups = {}
        for name in os.listdir(work):
            if name != "f":
                with open(os.path.join(work, name)) as f:
                    backups[name] = f.read()
        return server.pid, status, err, backups

    def test_fatal_signals(self):
        for sig, end in [(signal.SIGSEGV, -signal.SIGSEGV), (signal.SIGQUIT, -signal.SIGABRT)]:
            with self.subTest(signal=sig.name):
                pid, status, err, backups = self.signalled_daemon(sig)
                self.assertEqual(status, end, err)
                self.assertTrue(err.startswith(f"Received {sig.name}, exiting.\nPid: {pid}"
                                               "\nCallstack:\n"), err)
                self.assertEqual(list(backups.values()), ["modifiedtext\n"], backups)

    def test_signals_to_end_keep_modified_buffers(self):
        # The session ends normally, its unsaved text backed up beside its file.
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                _, status, err, backups = self.signalled_daemon(sig)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(backups), 1, backups)
                name, text = backups.popitem()
                self.assertRegex(name, r"^\.f\.jex\.[A-Za-z0-9]{6}$")
                self.assertEqual(text, "modifiedtext\n")

    def test_signals_to_end_cut_what_the_server_waits_on(self):
        # The shell is ended with the session, however long it meant to run
        # and even when it ignores an interrupt; a fifo nobody reads never
        # opens for writing.
        fifo = os.path.join(self.box.work, "fifo")
        os.mkfifo(fifo)
        shell = ("nop %sh{{ trap '' INT; echo $$ > '{started}.part'; "
                 "mv '{started}.part' '{started}'; sleep 600 }}")
        write = ("nop %sh{{touch '{started}'}}; "
                 "evaluate-commands -buffer *debug* %{{write '" + fifo + "'}}")
        cases = [(signal.SIGTERM, None, "shell", shell), (signal.SIGINT, None, "shell", shell),
                 (signal.SIGHUP, None, "shell", shell), (signal.SIGTERM, "dummy", "shell", shell),
                 (signal.SIGTERM, None, "fifo", write),
                 # A front end whose terminal was closed.
                 (signal.SIGHUP, "json", None, None)]
        for sig, local_ui, tag, waiting in cases:
            with self.subTest(signal=sig.name, local_ui=local_ui, waiting=waiting):
                _, status, err, backups = self.signalled_daemon(sig, local_ui, waiting, tag)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(list(backups.values()), ["modifiedtext\n"], backups)
                if tag == "shell":
                    name = f"{sig.name}-{local_ui or 'daemon'}-{tag}"
                    with open(os.path.join(self.box.work, f"{name}.started")) as f:
                        pid = int(f.read())
                    self.assertIsNone(process_state(pid), "the shell outlived its session")

    def test_interrupt_ends_a_filter_run_and_leaves_its_file(self):
        # The keys wait on a shell that never ends, as a runaway run would
        # never end; the marker says the keys are being applied.
        path = os.path.join(self.box.work, "f")
        marker = os.path.join(self.box.work, "applying")
        with open(path, "w") as f:
            f.write("text\n")
        proc = subprocess.Popen([JEX, "-f", f"|touch '{marker}'; exec sleep 600<ret>", path],
                                cwd=self.box.work, env=self.box.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.box.servers.append(proc)
        for _ in deadline_loop("the filter's keys to start their shell"):
            if os.path.exists(marker):
                break
            if proc.poll() is not None:
                raise AssertionError(f"filter ended first: {proc.stderr.read()!r}")
        proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"filter still running {LIMIT}s after SIGINT")
        self.assertEqual(status, -signal.SIGINT, proc.stderr.read())
        with open(path) as f:
            self.assertEqual(f.read(), "text\n")
        self.assertEqual(sorted(os.listdir(self.box.work)), ["applying", "f"])

    def test_ending_signals_let_a_filter_write_end_whole(self):
        # Sent once the file's old text has its copy, so during the write or
        # after it, while the run reads its standard input.
        old = "line\n" * (1 << 20)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                work = os.path.join(self.box.work, f"filter-{sig.name}")
                os.makedirs(work)
                path = os.path.join(work, "f")
                with open(path, "w") as f:
                    f.write(old)
                proc = subprocess.Popen([JEX, "-f", "%yP", path], cwd=work, env=self.box.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                self.box.servers.append(proc)
                end = time.monotonic() + LIMIT
                while not any(name.startswith(".f.jex-old.") for name in os.listdir(work)):
                    if proc.poll() is not None or time.monotonic() > end:
                        raise AssertionError("the filter run to copy the old text first: "
                                             f"{proc.poll()} {os.listdir(work)}")
                    time.sleep(0.001)
                proc.send_signal(sig)
                try:
                    status = proc.wait(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"filter still running {LIMIT}s after {sig.name}")
                proc.stdin.close()
                err = proc.stderr.read().decode()
                self.assertEqual((status, err), (-sig, f"error: ended by {sig.name}\n"))
                with open(path) as f:
                    self.assertIn(f.read(), (old, old + old))
                self.assertEqual(os.listdir(work), ["f"])

    def test_stop_signal_stops_a_lone_json_client(self):
        client = self.box.client("-n", "-ui", "json")
        client.wait_for(lambda m: m["method"] == "draw", "the first draw")
        client.proc.send_signal(signal.SIGTSTP)

        def state():
            with open(f"/proc/{client.proc.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        for _ in deadline_loop("the process to stop"):
            if state() == "T":
                break
        client.proc.send_signal(signal.SIGCONT)
        client.keys(":quit 6<ret>")
        self.assertEqual(client.wait_exit(), 6)

    def test_stop_signal_beside_another_client_converts_after_lone_stops(self):
        # In a session of its own the process's group has no parent in its
        # session, where the kernel drops a stop signal left to its default.
        for session, new_session in (("grouped", False), ("alone", True)):
            with self.subTest(session=session):
                self.stop_after_lone_stops(session, new_session)

    def stop_after_lone_stops(self, session, new_session):
        local = self.box.client("-n", "-s", session, "-ui", "json", new_session=new_session)
        local.wait_for(lambda m: m["method"] == "draw", "the first draw")
        # The background copy made by the conversion is nobody's child.
        self.addCleanup(lambda: self.box.send(session, "kill"))

        def state():
            with open(f"/proc/{local.proc.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]

        def stop(what):
            local.proc.send_signal(signal.SIGTSTP)
            poll(f"the process to stop {what}", state, lambda seen: seen == "T")

        for count in (1, 2):
            stop("alone")
            local.proc.send_signal(signal.SIGCONT)
            local.keys("ia<esc>")
            local.wait_for_text("a" * count + "\n")
        other = self.box.client("-c", session, "-ui", "json")
        other.wait_for_text("aa\n")
        # Stopped as a client of a background server, which goes on serving
        # the other client meanwhile.
        stop("beside another client")
        # It stops once it has sent its introduction; its selection follows
        # the other client's edits only once the server has attached it.
        poll("the stopped process to be attached again", lambda: self.box.client_names(session),
             lambda names: len(names) == 2)
        other.keys("ib<esc>")
        other.wait_for_text("baa\n")
        # Continued, it has the selection it had: the line end, moved along
        # by the other client's insertion.
        local.proc.send_signal(signal.SIGCONT)
        local.keys("ic<esc>")
        other.wait_for_text("baac\n")
        local.keys(":quit 5<ret>")
        self.assertEqual(local.wait_exit(), 5)
        self.assertIn(f"{session}\n", self.box.listing())

    def test_a_stopped_client_never_freezes_the_session(self):
        server = self.box.start_daemon("S")
        typing = self.box.client("-c", "S", "-ui", "json")
        stopped = self.box.client("-c", "S", "-ui", "json")
        for client in (typing, stopped):
            client.wait_for(lambda m: m["method"] == "draw", "the first draw")
        stopped.proc.send_signal(signal.SIGSTOP)
        typing.keys("i")
        for batch in range(50):
            typing.keys("".join(f"L{batch * 100 + n}<ret>" for n in range(100)))
            typing.wait_for_text(f"L{batch * 100 + 99}\n", timeout=10)
        typing.keys("end<esc>")
        typing.wait_for_text("L4999\nend")
        stopped.proc.send_signal(signal.SIGCONT)
        stopped.wait_for_text("L4999\nend")
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)


class ReloadDialog(unittest.TestCase):
    """Two clients on a file changed behind their back."""

    def test_answers_in_two_clients(self):
        box = Box()
        self.addCleanup(box.cleanup)
        path = os.path.join(box.work, "f")
        other = os.path.join(box.work, "g")
        for name in (path, other):
            with open(name, "w") as f:
                f.write("one\n")
        server = box.start_daemon("S", "-E", "set-option global fs_check_timeout 20")
        a = box.client("-c", "S", "-ui", "json", "f")
        b = box.client("-c", "S", "-ui", "json", "f")
        a.wait_for_text("one")
        b.wait_for_text("one")

        def change(name, text):
            with open(name, "w") as f:
                f.write(text)
            st = os.stat(name)
            os.utime(name, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))

        def status(client, text):
            return client.wait_for(lambda m: m["method"] == "draw_status" and
                                   text in json.dumps(m["params"][1]), f"the status {text!r}")

        def dialog(client, name):
            return client.wait_for(lambda m: m["method"] == "info_show" and
                                   f"reload '{name}' ?" in json.dumps(m["params"][0]),
                                   "the reload dialog")

        def checked(client):
            """Leaving the prompt enters normal mode, which checks the file."""
            client.keys(":nosuch<ret>")
            status(client, "no such command")

        def no_dialog_seen(client):
            return not any(m["method"] == "info_show" for m in client.seen)

        change(path, "two\n")
        dialog(a, "f")
        dialog(b, "f")
        a.keys("x")
        status(a, "'x' is not a valid choice")
        marks = [len(a.seen), len(b.seen)]
        a.keys("y")
        for client, mark in zip((a, b), marks):
            client.wait_for(lambda m: m["method"] == "info_hide", "the dialog to close", since=mark)
            client.wait_for_text("two", since=mark)
        status(a, "'f' reloaded")

        # A touch with the same content asks nothing; neither does a deleted file.
        a.seen.clear()
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 9_000_000_000))
        checked(a)
        os.rename(path, path + ".away")
        checked(a)
        os.rename(path + ".away", path)
        self.assertTrue(no_dialog_seen(a))

        # N keeps the buffer and stops asking about it.
        change(path, "three\n")
        dialog(a, "f")
        dialog(b, "f")
        b.keys("N")
        b.wait_for(lambda m: m["method"] == "info_hide", "the dialog to close")
        status(b, "'f' kept")
        a.wait_for(lambda m: m["method"] == "info_hide", "the dialog to close in the other client")
        a.seen.clear()
        change(path, "four\n")
        checked(a)
        self.assertTrue(no_dialog_seen(a))

        # Escape on another file keeps it once; the next change asks again.
        a.keys(":edit g<ret>")
        a.wait_for_text("one")
        change(other, "five\n")
        dialog(a, "g")
        a.keys("<esc>")
        a.wait_for(lambda m: m["method"] == "info_hide", "the dialog to close")
        status(a, "'g' kept")
        change(other, "six\n")
        dialog(a, "g")
        mark = len(a.seen)
        a.keys("<ret>")
        a.wait_for_text("six", since=mark)

        box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_a_failed_write_is_no_change_from_outside(self):
        # The write fails part-way under a file size limit: the buffer stays
        # modified, the error names the file, and what the write left is not
        # offered for reloading.
        box = Box()
        self.addCleanup(box.cleanup)
        path = os.path.join(box.work, "doc.txt")
        text = "".join(f"line {n}\n" for n in range(4000))
        with open(path, "w") as f:
            f.write(text)
        client = box.client("-n", "-ui", "json", "-e", "set-option global fs_check_timeout 50",
                            "doc.txt", prefix=("prlimit", "--fsize=60000"))
        client.wait_for_text("line 0")

        def status(text):
            return client.wait_for(lambda m: m["method"] == "draw_status" and
                                   text in json.dumps(m["params"][1]), f"the status {text!r}")

        client.keys("%ypp")
        client.keys(":w<ret>")
        status(f"{os.path.realpath(path)}: File too large")
        # Leaving the prompt enters normal mode, which checks the file.
        client.keys(":nosuch<ret>")
        status("no such command")
        client.keys(":q<ret>")
        status("modified")
        self.assertFalse(any(m["method"] == "info_show" for m in client.seen), client.seen[-5:])
        with open(path) as f:
            self.assertEqual(f.read(), text)
        self.assertIsNone(client.proc.poll())


class ClientsLeavingDuringDraws(unittest.TestCase):
    """A shell run while client0 draws (a highlighter's regex, the mode line)
    sends back, once, a command that removes a client; the server goes on
    drawing the others, the removed client's process exits with status 0 and
    the one left keeps editing."""

    HIGHLIGHTER = ("evaluate-commands -client client0 "
                   "%{{add-highlighter buffer/d dynregex '{}' 0:red}}")
    MODE_LINE = "set-option global modelinefmt '{}'"
    # (what, the setup sent with -p: {} is the shell, the client removed)
    CASES = [
        ("a highlighter's client quits itself", HIGHLIGHTER, "client0"),
        ("a highlighter quits the other client", HIGHLIGHTER, "client1"),
        ("the mode line's client quits itself", MODE_LINE, "client0"),
        ("the mode line quits the other client", MODE_LINE, "client1"),
    ]

    def test_client_removed_while_clients_draw(self):
        for what, setup, removed in self.CASES:
            with self.subTest(what):
                self.removed_while_drawing(setup, removed)

    def removed_while_drawing(self, setup, removed):
        box = Box()
        self.addCleanup(box.cleanup)
        with open(os.path.join(box.work, "t"), "w") as f:
            f.write("one\ntwo\nthree\n")
        server = box.start_daemon("S", "t")
        clients = {}
        for name in ("client0", "client1"):
            clients[name] = box.client("-c", "S", "-ui", "json")
            clients[name].wait_for_text("two")
        self.assertEqual(box.client_names("S"), ["client0", "client1"])
        command = "quit!" if removed == "client0" else f"evaluate-commands -client {removed} quit!"
        shell = ('%sh{ if [ "$jex_client" = client0 ] && [ ! -e sent ]; then touch sent; '
                 'echo "' + command + '" > "$jex_command_fifo"; fi; echo hello }')
        status, _, err = box.send("S", setup.format(shell))
        self.assertEqual((status, err), (0, ""))
        kept_name = "client1" if removed == "client0" else "client0"
        kept = clients[kept_name]
        kept.keys("j")
        self.assertEqual(clients[removed].wait_exit(), 0)
        try:
            box.alive("S", "the removal")
        except AssertionError as error:
            try:
                ended = f"ended with {server.wait(timeout=LIMIT)}: {server.stderr.read()!r}"
            except subprocess.TimeoutExpired:
                ended = "still running"
            raise AssertionError(f"{error}; the server {ended}") from None
        kept.keys("ikept <esc>")
        kept.wait_for_text("kept two")
        self.assertEqual(box.client_names("S"), [kept_name])
        box.send("S", "kill!")
        self.assertEqual(kept.wait_exit(), 0)


def open_files(pid):
    """What the process's descriptors refer to, as /proc shows them."""
    targets = []
    directory = f"/proc/{pid}/fd"
    for fd in os.listdir(directory):
        try:
            targets.append(os.readlink(os.path.join(directory, fd)))
        except FileNotFoundError:  # closed while listed
            pass
    return targets


class EndlessStream(unittest.TestCase):
    """A fifo buffer reading /dev/zero, which is always readable: the other
    client still gets drawn, and deleting the buffer closes the source. The
    server's memory grows with the stream: the waits are short, and its
    address space is capped so that a failure cannot take the machine's."""

    WAIT = 10

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def test_other_clients_drawn_and_deleting_closes_the_source(self):
        # A sanitizer build reserves more address space than any cap leaves it;
        # there the short waits alone bound the growth.
        sanitized = os.environ.get("JEX_SANITIZED") == "1"
        cap = [] if sanitized else ["prlimit", f"--as={3 << 30}", "--"]
        server = self.box.start_daemon("S", prefix=cap)
        reader = self.box.client("-c", "S", "-ui", "json")
        reader.wait_for(lambda m: m["method"] == "draw", "the first client's first draw")
        other = self.box.client("-c", "S", "-ui", "json")
        other.wait_for(lambda m: m["method"] == "draw", "the second client's first draw")

        reader.keys(":edit -fifo /dev/zero fbuf<ret>")
        poll("the server to open /dev/zero", lambda: open_files(server.pid),
             lambda files: "/dev/zero" in files, self.WAIT)
        # An edit that no key of that client brings.
        status, _, err = self.box.send(
            "S", "evaluate-commands -client client1 %{execute-keys istreaming<esc>}")
        self.assertEqual((status, err), (0, ""))
        other.wait_for_text("streaming", timeout=self.WAIT)
        self.assertIn("/dev/zero", open_files(server.pid), "the stream ended early")

        status, _, err = self.box.send("S", "delete-buffer! fbuf")
        self.assertEqual((status, err), (0, ""))
        poll("the server to close /dev/zero", lambda: open_files(server.pid),
             lambda files: "/dev/zero" not in files, self.WAIT)
        self.box.alive("S", "the deletion")
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)


class HostilePeers(unittest.TestCase):
    """Each case talks raw bytes to the socket; after each the server still runs
    commands and an attached client keeps its modified buffer."""

    def test_hostile_peer_table(self):
        box = Box()
        self.addCleanup(box.cleanup)
        server = box.start_daemon("S")
        client = box.client("-c", "S", "-ui", "json")
        client.keys("ikept text<esc>")
        client.wait_for_text("kept text")
        path = box.socket_path("S")

        def raw(data, keep_open=False):
            sock = connect_raw(path)
            sock.sendall(data)
            if keep_open:
                return sock
            sock.close()

        def random_keys(seed):
            rng = __import__("random").Random(seed)
            return b"".join(frame(13, struct.pack("<II", rng.getrandbits(32), rng.getrandbits(32)))
                            for _ in range(200))

        cases = [
            ("empty", b""),
            *[(f"size {n}", frame(13, size=n)) for n in range(5)],
            ("4 GiB header", frame(1, size=0xFFFFFFFF)),
            ("over the cap", frame(1, size=256 * 1024 * 1024 + 1)),
            ("huge string", frame(2, struct.pack("<i", 0x7FFFFFFF) + b"xx")),
            ("huge count", frame(1, struct.pack("<i", 1) + string("") + string("") + b"\0" +
                                 struct.pack("<iiI", 24, 80, 0xFFFFFFFF) + b"ab")),
            ("cut message", frame(2, string("nop"))[:7]),
            ("random bytes", bytes(__import__("random").Random(3).getrandbits(8)
                                   for _ in range(4096))),
            ("unknown type", frame(99, b"abc")),
            ("server message", frame(8)),
            ("zero size", connect_message(0, 0) + frame(13, struct.pack("<II", 0, ord("x")))),
            ("negative size", connect_message(-5, -7)),
            ("huge size", connect_message(0x7FFFFFFF, 0x7FFFFFFF)),
            ("random keys", connect_message() + random_keys(1)),
            ("resize keys", connect_message() + b"".join(
                frame(13, struct.pack("<II", 512, code)) for code in
                (0, 0xFFFFFFFF, 0x80008000, 0x7FFF7FFF)) + frame(13, struct.pack("<II", 0, 0x78))),
            ("connect then unknown", connect_message() + frame(77)),
            ("client name taken", connect_message(name="client0")),
            ("coordinate out of range", connect_message(coord=(-3, 99999))),
            ("lowest coordinate", connect_message(coord=(-2 ** 31, -2 ** 31))),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                raw(data)
                box.alive("S", name.replace(" ", "-"))
                self.assertIsNone(server.poll())

        with self.subTest(case="other user"):
            if not ROOT:
                self.skipTest("needs root to act as another user")
            os.chmod(box.xdg, 0o755)
            os.chmod(path, 0o777)
            marker = os.path.join(box.work, "from-nobody")
            os.chmod(box.work, 0o777)
            status, _, err = box.run("-p", "S", stdin=f"nop %sh{{touch '{marker}'}}".encode(),
                                     prefix=NOBODY)
            self.assertEqual(status, 255, err)
            # Even speaking the protocol directly runs nothing.
            sender = subprocess.run(NOBODY + [sys.executable, "-c", (
                "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
                "s.sendall(bytes.fromhex(sys.argv[2])); s.close()\n"), path,
                frame(2, string(f"nop %sh{{touch '{marker}'}}")).hex()], timeout=LIMIT,
                capture_output=True)
            # Connected, then dropped at once (the write may meet the close).
            self.assertIn(sender.returncode, (0, 1), sender.stderr)
            self.assertNotIn(b"ConnectionRefused", sender.stderr)
            self.assertNotIn(b"PermissionError", sender.stderr)
            box.alive("S", "other-user")
            self.assertFalse(os.path.exists(marker))
            os.chmod(path, 0o700)
            os.chmod(box.xdg, 0o700)

        with self.subTest(case="descriptors"):
            r, w = os.pipe()
            passed = f"pipe:[{os.fstat(r).st_ino}]"
            for i in range(2000):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                message = frame(2, string("nop"))
                sock.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                          struct.pack("ii", r, w))])
                sock.close()
                if i % 200 == 0:
                    box.alive("S", f"fds-{i}")
            os.close(r)
            os.close(w)
            box.alive("S", "descriptors")
            fd_dir = f"/proc/{server.pid}/fd"
            held = []
            # The server may still be closing the last connections: a
            # descriptor gone between the listing and its reading is not held.
            for fd in os.listdir(fd_dir):
                try:
                    held.append(os.readlink(os.path.join(fd_dir, fd)))
                except FileNotFoundError:
                    pass
            self.assertNotIn(passed, held)

        with self.subTest(case="silent connections"):
            idle = [raw(b"", keep_open=True) for _ in range(20)]
            box.alive("S", "silent")
            for sock in idle:
                sock.close()

        client.keys("i!<esc>")
        client.wait_for_text("kept text!")
        box.send("S", "kill! 2")
        self.assertEqual(server.wait(timeout=LIMIT), 2)
        self.assertEqual(client.wait_exit(), 2)

    def test_out_of_descriptors(self):
        box = Box()
        self.addCleanup(box.cleanup)
        server = box.start_daemon("S")
        client = box.client("-c", "S", "-ui", "json")
        client.keys("ibefore<esc>")
        client.wait_for_text("before")
        exhausted = time.monotonic()
        held = exhaust_descriptors(box, "S", server, 64)
        client.keys("iduring<esc>")
        client.wait_for_text("beforeduring")
        for sock in held:
            sock.close()
        box.alive("S", "out-of-descriptors")
        # One note for the whole run of failures, not one per wake-up; held
        # sockets silent for 10 seconds are closed, which can end a run of
        # failures and start another.
        notes = box.debug_text("S").count("accept failed: ")
        self.assertGreaterEqual(notes, 1)
        self.assertLessEqual(notes, 1 + int((time.monotonic() - exhausted) // 10))
        client.keys("iafter<esc>")
        client.wait_for_text("beforeduringafter")
        box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_session_directory_must_be_ours(self):
        if not ROOT:
            self.skipTest("needs root to make files of another user")
        cases = ["other owner", "symlink", "group writable"]
        for case in cases:
            with self.subTest(case=case):
                box = Box()
                self.addCleanup(box.cleanup)
                if case == "symlink":
                    target = os.path.join(box.dir, "elsewhere")
                    os.makedirs(target, mode=0o700)
                    os.symlink(target, box.sessions)
                else:
                    os.makedirs(box.sessions, mode=0o711)
                    if case == "other owner":
                        os.chown(box.sessions, 65534, 65534)
                    else:
                        os.chmod(box.sessions, 0o771)
                for args, stdin in [(["-n", "-ui", "dummy", "-d", "-s", "S"], b""),
                                    (["-c", "S", "-ui", "json"], b""), (["-p", "S"], b"nop"),
                                    (["-l"], b"")]:
                    status, _, err = box.run(*args, stdin=stdin)
                    self.assertEqual(status, 255, (args, err))
                    self.assertIn("session directory", err)


class PeerFaults(unittest.TestCase):
    """What peers of the session's own user can do to the server: odd
    introductions and keys, idle connections, dropped and closed connections."""

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def test_initial_coordinates_are_clamped(self):
        with open(os.path.join(self.box.work, "f"), "w") as f:
            f.write("one\ntwo\n")
        server = self.box.start_daemon("S", "f")
        edited = self.box.client("-c", "S", "-ui", "json")
        edited.keys("iunsaved <esc>")
        edited.wait_for_text("unsaved one")
        path = self.box.socket_path("S")
        # (line, column) sent, selection of the new client: (0, 0) at least,
        # as on the command line, then inside the buffer.
        cases = [((-3, 99999), "1.1,1.1"), ((0, -7), "1.1,1.1"),
                 ((-2 ** 31, -2 ** 31), "1.1,1.1"), ((1, 99999), "2.4,2.4"),
                 ((1, -5), "2.1,2.1"), ((99999, -5), "2.4,2.4"),
                 ((2 ** 31 - 1, 2 ** 31 - 1), "2.4,2.4")]
        for i, (coord, selection) in enumerate(cases):
            with self.subTest(coord=coord):
                peer = RawPeer(path, connect_message(name=f"at{i}", coord=coord))
                peer.wait_for(DRAW, b"", "the new client's first draw")
                self.assertEqual(self.box.query("S", f"at{i}", "%val{selection_desc}"),
                                 selection)
                peer.close()
        edited.keys("i!<esc>")
        edited.wait_for_text("unsaved !one")
        self.box.send("S", "kill! 2")
        self.assertEqual(server.wait(timeout=LIMIT), 2)

    def test_keys_no_interface_makes_are_dropped(self):
        self.box.start_daemon("S")
        peer = RawPeer(self.box.socket_path("S"), connect_message(name="spinner"))
        peer.wait_for(DRAW, b"", "the first draw")
        size = "%val{window_height} %val{window_width}"
        before = self.box.query("S", "spinner", size)
        # Resize with the press, scroll and menu flags: 0 lines, 5 columns;
        # a press and a release of mouse button 3, which has no name.
        peer.sock.sendall(b"".join(frame(KEY, struct.pack("<II", modifiers, code)) for
                                   modifiers, code in ((0x208, 5), (0x300, 5), (0x600, 5),
                                                       (0xC8, 0x00030004), (0xD0, 0x00030004))))
        # Keys are handled in order: once this echo is drawn, so are they.
        peer.sock.sendall(keys(':echo "%val{client} answered"\n'))
        peer.wait_for(DRAW_STATUS, b"spinner answered", "the echo")
        # Then the server goes quiet: a client whose window keeps needing a
        # redraw would be sent draws without end.
        draws = 0
        for _ in range(500):
            message = peer.message(timeout=1)
            if message is None:
                break
            draws += message[0] == DRAW
        self.assertLessEqual(draws, 2, "the server keeps drawing an idle client")
        self.assertEqual(self.box.query("S", "spinner", size), before)
        self.box.alive("S", "mixed resize")
        peer.close()

    def test_dropped_command_is_not_reported_as_sent(self):
        # Descriptors from 1024 up cannot be waited on: a connection accepted
        # there is closed unread, which the sender must report.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest(f"needs a descriptor limit above 1200, not {hard}")
        soft = 2048 if hard == resource.RLIM_INFINITY else min(hard, 2048)
        server = self.box.start_daemon("S")
        subprocess.run(["prlimit", f"--pid={server.pid}", f"--nofile={soft}:"], check=True,
                       timeout=LIMIT)
        fifos = os.path.join(self.box.work, "fifos")
        os.makedirs(fifos)
        for i in range(1100):
            os.mkfifo(os.path.join(fifos, f"f{i}"))
        filled = os.path.join(self.box.work, "filled")
        # One fifo buffer per descriptor the server can wait on, then a note
        # written once they are all open.
        status, _, err = self.box.send("S", (
            "evaluate-commands %sh{ i=0; while [ $i -lt 1100 ]; do "
            f"echo \"try %{{ edit -fifo '{fifos}/f$i' *f$i* }}\"; i=$((i + 1)); done; "
            f"echo \"echo -to-file '{filled}' done\" }}"))
        self.assertEqual(status, 0, err)
        self.box.wait_file(filled, "the fifo buffers to be open")

        marker = os.path.join(self.box.work, "dropped")
        status, _, err = self.box.send("S", f"nop %sh{{touch '{marker}'}}")
        self.assertEqual(status, 255)
        self.assertTrue(err.startswith("session S dropped the command: "), err)
        self.assertTrue(err.endswith("\ndisconnecting\n"), err)

        # Writers that come and go end some fifo buffers, which frees their
        # descriptors; a command that is dropped meanwhile ran nowhere.
        for i in range(20):
            fd = os.open(os.path.join(fifos, f"f{i}"), os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        again = os.path.join(self.box.work, "again")
        for _ in deadline_loop("the server to take commands again"):
            if self.box.send("S", f"nop %sh{{touch '{again}'}}")[0] == 0:
                break
        self.box.wait_file(again, "the command taken")
        self.assertFalse(os.path.exists(marker))
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_silent_connections_do_not_starve_the_server(self):
        server = self.box.start_daemon("S")
        # The last silent connections wait in the backlog, and so would
        # every sender.
        held = exhaust_descriptors(self.box, "S", server, 32, fill_backlog=True)
        marker = os.path.join(self.box.work, "marker")
        sender = subprocess.Popen([JEX, "-p", "S"], cwd=self.box.work, env=self.box.env,
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: sender.poll() is None and (sender.kill(), sender.wait()))
        # The command needs one descriptor, the one its connection frees: a
        # loaded server lets the silent connections go one by one, so the
        # three pipes of a shell may not be there yet.
        try:
            _, err = sender.communicate(f"echo -to-file '{marker}' sent".encode(),
                                        timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the sender is still waiting for the server to accept it")
        self.assertEqual((sender.returncode, err), (0, b""))
        self.box.wait_file(marker, "the command sent while the server was out of descriptors")
        # The oldest silent connection is the first one closed.
        held[0].setblocking(True)
        held[0].settimeout(LIMIT)
        self.assertEqual(held[0].recv(1), b"")
        for sock in held:
            sock.close()
        self.assertIn("accepting connection failed: nothing received for 10 seconds",
                      self.box.debug_text("S"))
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        server = self.box.start_daemon("S", closed_standard=True)
        # Clients and a command after the socket: none of them may take the
        # descriptors that the terminal and the crash report write to.
        clients = [self.box.client("-c", "S", "-ui", "json") for _ in range(2)]
        for client in clients:
            client.wait_for(lambda m: m["method"] == "draw", "the first draw")
        self.box.alive("S", "closed-standard")
        fd_dir = f"/proc/{server.pid}/fd"
        self.assertEqual([os.readlink(os.path.join(fd_dir, str(fd))) for fd in range(3)],
                         ["/dev/null"] * 3)
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_trickled_introduction_is_closed_in_time(self):
        server = self.box.start_daemon("S")
        # A command announcing 1000 bytes, sent one byte a second: no pause
        # is long, but the introduction never ends.
        peer = connect_raw(self.box.socket_path("S"))
        data = frame(2, string("nop " + "x" * 991))
        start = time.monotonic()
        closed = False
        for byte in data:
            if time.monotonic() - start > LIMIT + 10:
                break
            try:
                peer.send(bytes([byte]))
                peer.settimeout(1)
                closed = peer.recv(1) == b""
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            if closed:
                break
        peer.close()
        self.assertTrue(closed, f"still open after {time.monotonic() - start:.0f}s of trickling")
        self.assertIn("accepting connection failed: introduction not complete after 10 seconds",
                      self.box.debug_text("S"))
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_announced_sizes_take_no_address_space(self):
        server = self.box.start_daemon("S")
        path = self.box.socket_path("S")
        self.box.alive("S", "idle")

        def address_space_kb(pid):
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f)
            return int(status["VmSize"].split()[0])
        before = address_space_kb(server.pid)
        # Each announces the largest message there is and sends 10 bytes of
        # it; together they announce 10 GiB.
        peers = [connect_raw(path) for _ in range(40)]
        self.addCleanup(lambda: [peer.close() for peer in peers])
        for peer in peers:
            peer.sendall(frame(2, size=256 * 1024 * 1024) + b"x" * 10)

        def unread():
            # The bytes a peer sent that the server has not read yet.
            return sum(struct.unpack("i", fcntl.ioctl(peer, termios.TIOCOUTQ, b"\0" * 4))[0]
                       for peer in peers)
        poll("the server to read what the peers sent", unread, lambda n: n == 0)
        # A real command is served meanwhile, and the server is idle again.
        self.box.alive("S", "announced")
        grown = address_space_kb(server.pid) - before
        self.assertLess(grown, 1024 * 1024, "kB of address space taken by the 40 peers")
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)

    def test_closed_connections_are_reported_as_closed(self):
        server = self.box.start_daemon("S")
        # Probes of the session listing connect and close without a word.
        for _ in range(3):
            self.assertEqual(self.box.listing(), "S\n")
        self.box.alive("S", "probes")
        self.assertNotIn("accepting connection failed", self.box.debug_text("S"))

        client = self.box.client("-c", "S", "-ui", "json")
        client.wait_for(lambda m: m["method"] == "draw", "the first draw")
        server.kill()
        server.wait(timeout=LIMIT)
        self.assertEqual(client.wait_exit(), 255)
        self.assertEqual(client.error_output(),
                         b"socket read failed: connection closed by peer\ndisconnecting\n")


class CommandSenders(unittest.TestCase):
    """jex -p against a server that does not read it: a stopped one, and one
    waiting on the very shell that sends."""

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def test_a_stopped_server_never_holds_a_sender(self):
        server = self.box.start_daemon("S")
        os.kill(server.pid, signal.SIGSTOP)
        # Cleanups run last first: resumed before the box kills it.
        self.addCleanup(lambda: server.poll() is None and os.kill(server.pid, signal.SIGCONT))
        # More than the socket holds: the send itself waits.
        command = b"nop " + b"x" * (1 << 20)
        status, _, err = self.box.run("-p", "S", stdin=command)
        self.assertEqual((status, err), (124, "session S did not take the command within 3 "
                                              "seconds: not sent\ndisconnecting\n"),
                         f"server state {test_processes._state(server.pid)!r}")

        # Control-c ends a waiting sender at once.
        sender = subprocess.Popen([JEX, "-p", "S"], cwd=self.box.work, env=self.box.env,
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: sender.poll() is None and (sender.kill(), sender.wait()))
        # The pipe holds less than the command: once it is all written, the
        # sender is past setting up and reading most of it.
        writer = threading.Thread(target=lambda: (sender.stdin.write(command),
                                                  sender.stdin.close()), daemon=True)
        writer.start()
        writer.join(LIMIT)
        self.assertFalse(writer.is_alive(), "the sender did not read its standard input")
        sender.send_signal(signal.SIGINT)
        try:
            sender.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the sender is still running after control-c")
        with sender.stderr:
            err = sender.stderr.read()
        self.assertEqual((sender.returncode, err), (130, b"sending to session S interrupted\n"))

        os.kill(server.pid, signal.SIGCONT)
        self.box.alive("S", "resumed")

    def test_the_sessions_own_shell_sends_without_waiting(self):
        server = self.box.start_daemon("S")
        order = os.path.join(self.box.work, "order")
        sent = os.path.join(self.box.work, "sent")
        release = os.path.join(self.box.work, "release")
        script = os.path.join(self.box.work, "send.sh")
        # Three commands too large for the socket to hold: the server must
        # read them while it waits on this shell, which waits for the test.
        with open(script, "w") as f:
            f.write(f"""for i in 1 2 3; do
    {{ printf '%s ' "nop %sh{{echo $i >> '{order}'}}"; head -c 1000000 /dev/zero | tr '\\0' x; }} |
        '{JEX}' -p "$1"
    echo $? >> '{sent}.part'
done
mv '{sent}.part' '{sent}'
while [ ! -e '{release}' ]; do sleep 0.02; done
""")
        status, _, err = self.box.send("S", f"nop %sh{{sh '{script}' \"$jex_session\"}}")
        self.assertEqual((status, err), (0, ""))
        self.box.wait_file(sent, "the shell's three sends to end")
        with open(sent) as f:
            self.assertEqual(f.read(), "0\n0\n0\n")
        # Queued, they run once the shell is done.
        self.assertFalse(os.path.exists(order))
        open(release, "w").close()
        def ran():
            if not os.path.exists(order):
                return ""
            with open(order) as f:
                return f.read()
        poll("the three commands to run in order", ran, lambda text: text == "1\n2\n3\n")
        self.box.send("S", "kill")
        self.assertEqual(server.wait(timeout=LIMIT), 0)


class JsonRequests(unittest.TestCase):
    """The JSON-RPC reader of a local client over pipes."""

    def run_requests(self, data, timeout=LIMIT):
        """The buffer's text, with Z typed where the cursor ended, and stderr."""
        box = Box()
        self.addCleanup(box.cleanup)
        marker = os.path.join(box.work, "text")
        final = json.dumps({"jsonrpc": "2.0", "method": "keys",
                            "params": ["iZ<esc>", f":write '{marker}'<ret>"]}) + "\n"
        proc = subprocess.Popen([JEX, "-n", "-ui", "json"], cwd=box.work, env=box.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        errors = []
        reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        # Bytes one at a time when asked to, so requests split everywhere.
        if isinstance(data, list):
            for chunk in data:
                proc.stdin.write(chunk)
                proc.stdin.flush()
        else:
            proc.stdin.write(data)
        proc.stdin.write(final.encode())
        proc.stdin.flush()
        box.wait_file(marker, "the final request's effect", timeout)
        proc.stdin.close()
        try:
            proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError("jex -ui json did not end at the end of its input")
        reader.join(timeout=LIMIT)
        with open(marker) as f:
            return f.read(), errors[0].decode()

    def test_requests_and_errors(self):
        def request(method, *params, version="2.0"):
            body = {"jsonrpc": version, "method": method, "params": list(params)}
            return json.dumps(body)

        error = "error while handling requests '"
        cases = [
            # lines sent, expected error (None: no error), text after
            ([request("keys", "ihello<esc>")], None, "helloZ\n"),
            (['[1, 2]'], "invalid json rpc request (request is not an object)", "Z\n"),
            ([request("keys", "x", version="1.0")],
             "invalid json rpc request (only protocol '2.0' is supported)", "Z\n"),
            (['{"jsonrpc": "2.0", "params": []}'], "invalid json rpc request (method missing)",
             "Z\n"),
            (['{"jsonrpc": "2.0", "method": 3, "params": []}'],
             "invalid json rpc request ('method' is not a string)", "Z\n"),
            (['{"jsonrpc": "2.0", "method": "keys"}'],
             "invalid json rpc request (params missing)", "Z\n"),
            (['{"jsonrpc": "2.0", "method": "keys", "params": 1}'],
             "invalid json rpc request ('params' is not an array)", "Z\n"),
            ([request("nosuch")], "invalid json rpc request (unknown method: nosuch)", "Z\n"),
            # Nothing of a bad request is run.
            ([request("keys", "ia", 5, "b")],
             "invalid json rpc request ('keys' is not an array of strings)", "Z\n"),
            ([request("keys", "ia", "<nosuch>")], "unable to parse <nosuch>", "Z\n"),
            ([request("paste", 1)], "invalid json rpc request (paste requires a string parameter)",
             "Z\n"),
            ([request("resize", 1)], "resize expects 2 parameters", "Z\n"),
            ([request("scroll", 1, "a", 2)],
             "invalid json rpc request (scroll parameters are not integers)", "Z\n"),
            ([request("mouse_press", "up", 1, 1)], "invalid mouse button name up", "Z\n"),
            ([request("menu_select", "x")],
             "invalid json rpc request (menu index is not an integer)", "Z\n"),
            (["{not json"], "unable to parse json", "Z\n"),
        ]
        for lines, expected, selections in cases:
            with self.subTest(lines=lines):
                data = "".join(line + "\n" for line in lines).encode()
                got, err = self.run_requests(data)
                self.assertEqual(got, selections)
                if expected is None:
                    self.assertEqual(err, "")
                else:
                    self.assertTrue(err.startswith(error), err)
                    self.assertTrue(err.endswith(f"': '{expected}'\n"), err)
                    self.assertEqual(err.count(error), 1, err)

    def test_unpaired_surrogates_are_replacement_characters(self):
        box = Box()
        self.addCleanup(box.cleanup)
        ran = os.path.join(box.work, "ran")

        def request(method, *params):
            # Python writes a lone surrogate as its escape.
            return (json.dumps({"jsonrpc": "2.0", "method": method, "params": list(params)}) +
                    "\n").encode()

        def raw_request(method, *params):
            return (json.dumps({"jsonrpc": "2.0", "method": method, "params": list(params)},
                               ensure_ascii=False) + "\n").encode("utf-8", "surrogatepass")
        cases = [
            # A lone surrogate in the range of the named keys is no return:
            # the prompt stays open and the keys after it go there.
            (request("keys", f":echo -to-file '{ran}' hi\ud803"), "\n"),
            (request("keys", f":echo -to-file '{ran}' hi\udfff\ud800"), "\n"),
            (request("paste", "a\ud800b\udc00\ud83d\ude00"), "Za\ufffdb\ufffd\U0001f600\n"),
            # The same surrogate's bytes, and bytes of no character, unescaped.
            (raw_request("keys", f":echo -to-file '{ran}' hi\ud803"), "\n"),
            (raw_request("paste", "a\udfffb")[:-4] + b"\xff\"]}\n",
             "Za\ufffd\ufffd\ufffdb\ufffd\n"),
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                got, err = self.run_requests(data)
                self.assertFalse(os.path.exists(ran), "a lone surrogate ran the command")
                self.assertEqual((got, err), (expected, ""))

    def test_requests_split_at_every_byte(self):
        data = ('{"jsonrpc": "2.0", "method": "keys", "params": ["ione<ret>two<esc>"], '
                '"id": true}\n' + json.dumps({"jsonrpc": "2.0", "method": "keys",
                                              "params": ["h", "h"]}) + "\n").encode()
        whole, _ = self.run_requests(data)
        split, err = self.run_requests([data[i:i + 1] for i in range(len(data))])
        self.assertEqual(whole, "one\ntZwo\n")
        self.assertEqual(split, whole, err)

    def test_a_bad_request_after_a_good_one_is_never_run(self):
        def keys(*params):
            return (json.dumps({"jsonrpc": "2.0", "method": "keys", "params": list(params)}) +
                    "\n").encode()
        # Each request its own write, so that each is handled before the next.
        got, err = self.run_requests([keys("ix<esc>"), keys("gg"), keys("iA<esc>", 5)])
        self.assertEqual(got, "Zx\n")
        self.assertEqual(err.count("error while handling requests"), 1, err)
        self.assertIn("'keys' is not an array of strings", err)

    def test_many_bad_lines_cost_linear_output(self):
        data = b"x\n" * 100000
        # About 100 MB of reports: time for a loaded machine.
        _, err = self.run_requests(data, timeout=6 * LIMIT)
        self.assertEqual(err.count("error while handling requests"), 100000)
        self.assertLess(len(err), 100000 * 1200)


class JsonNotifications(unittest.TestCase):
    """What a local JSON client writes and how it takes sizes and scrolls."""

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def start(self, name, data):
        with open(os.path.join(self.box.work, name), "wb") as f:
            f.write(data)
        return self.box.client("-n", "-ui", "json", name)

    def test_every_line_is_utf8_json(self):
        client = self.start("bad.txt", b"bad:\xff\xfe \xc3( \xed\xa0\x80\n")
        # Each stray byte is one U+FFFD; the characters around them stay.
        shown = "bad:\ufffd\ufffd \ufffd( \ufffd\ufffd\ufffd\n"
        end = time.monotonic() + LIMIT
        lines = []
        while shown not in "".join(draw_text(m) for m in lines if m["method"] == "draw"):
            try:
                line = client.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no draw showing {shown!r}; last lines: {lines[-3:]!r}")
            if line is None:
                raise AssertionError(f"client ended: {client.stderr!r}")
            # Strict: a stray byte or a malformed line fails here.
            lines.append(json.loads(line.decode("utf-8", errors="strict")))

    def eval_to_file(self, client, expression):
        """The expansion of `expression` in the client, once it wrote it."""
        self.box.queries += 1
        target = os.path.join(self.box.work, f"value-{self.box.queries}")
        # Renamed once written, so that it is never read half-written.
        client.keys(f":echo -to-file '{target}.part' {expression}<ret>"
                    f":nop %sh{{mv '{target}.part' '{target}'}}<ret>")
        self.box.wait_file(target, f"the value of {expression}")
        with open(target) as f:
            return f.read().split()

    def test_every_notification_has_its_parameter_types(self):
        def is_int(v):
            return type(v) is int

        def is_face(v):
            return (type(v) is dict and list(v) == ["fg", "bg", "underline", "attributes"] and
                    all(type(v[k]) is str for k in ("fg", "bg", "underline")) and
                    type(v["attributes"]) is list and
                    all(type(a) is str for a in v["attributes"]))

        def is_line(v):
            return type(v) is list and all(
                type(a) is dict and list(a) == ["face", "contents"] and is_face(a["face"]) and
                type(a["contents"]) is str for a in v)

        kinds = {
            "int": is_int,
            "bool": lambda v: type(v) is bool,
            "coord": lambda v: (type(v) is dict and list(v) == ["line", "column"] and
                                all(is_int(c) for c in v.values())),
            "face": is_face,
            "line": is_line,
            "lines": lambda v: type(v) is list and all(is_line(line) for line in v),
            "options": lambda v: type(v) is dict and all(type(x) is str for x in v.values()),
            "menu style": lambda v: v in ("prompt", "search", "inline"),
            "info style": lambda v: v in ("prompt", "inline", "inlineAbove", "inlineBelow",
                                          "menuDoc", "modal"),
            "status style": lambda v: v in ("status", "command", "search", "prompt"),
        }
        expected = {
            "draw": ["lines", "coord", "face", "face", "int"],
            "draw_status": ["line", "line", "int", "line", "face", "status style"],
            "menu_show": ["lines", "coord", "face", "face", "menu style"],
            "menu_select": ["int"],
            "menu_hide": [],
            "info_show": ["line", "lines", "coord", "face", "info style"],
            "info_hide": [],
            "refresh": ["bool"],
            "set_ui_options": ["options"],
        }
        client = self.start("text", b"text\n")
        # Each step drawn before the next: what opens and closes within one
        # request is never drawn.
        for keys, method in [(":e", "draw_status"), ("<tab>", "menu_show"),
                             ("<tab>", "menu_select"), ("<esc>", "menu_hide"),
                             (":info -title t hello<ret>", "info_show"), ("<esc>", "info_hide")]:
            client.keys(keys)
            client.wait_for(lambda m: m["method"] == method, f"a {method} after {keys}")
        for method, params in expected.items():
            with self.subTest(method=method):
                message = client.wait_for(lambda m: m["method"] == method, f"a {method}",
                                          since=0)
                got = message["params"]
                self.assertEqual(len(got), len(params), got)
                for kind, value in zip(params, got):
                    self.assertTrue(kinds[kind](value), f"{kind} expected, got {value!r}")

    def test_resize_is_clamped_like_a_connect(self):
        client = self.start("text", b"text\n")
        for size, expected in [([30, 90], ["30", "90"]), ([0, 0], ["1", "1"]),
                               ([-5, -5], ["1", "1"]), ([40, 100000], ["40", "32767"]),
                               ([70000, 2], ["32767", "2"])]:
            with self.subTest(size=size):
                client.send("resize", *size)
                self.assertEqual(
                    self.eval_to_file(client, "%val{window_height} %val{window_width}"), expected)

    def test_scroll_amounts_are_clamped(self):
        client = self.start("lines", "".join(f"line {i}\n" for i in range(1, 301)).encode())
        client.send("resize", 10, 80)

        def top(message):
            return message["method"] == "draw" and message["params"][0] and \
                "".join(a["contents"] for a in message["params"][0][0])
        client.send("scroll", 5, 0, 0)
        client.wait_for(lambda m: top(m) == "line 6\n", "a draw from line 6")
        # A large amount upwards goes to the top, not round to the end.
        client.send("scroll", -100000, 0, 0)
        message = client.wait_for(lambda m: top(m) and top(m) != "line 6\n", "a scrolled draw")
        self.assertEqual(top(message), "line 1\n")
        client.send("scroll", 100000, 0, 0)
        message = client.wait_for(lambda m: top(m) and top(m) != "line 1\n", "a scrolled draw")
        self.assertEqual(top(message), "line 300\n")


class Filter(unittest.TestCase):
    """-f against sed on the same bytes."""

    KEYS = "sfoo<ret>cbar<esc>"

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def path(self, name):
        return os.path.join(self.box.work, name)

    def write(self, name, data, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.chmod(self.path(name), mode)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def sed(self, data):
        self.write("sed-input", data)
        subprocess.run(["sed", "-i", "s/foo/bar/g", self.path("sed-input")], check=True,
                       timeout=LIMIT)
        return self.read("sed-input")

    def test_files_match_sed(self):
        cases = [
            ("plain", b"foo bar foo\nbaz\nfoofoo\n"),
            ("crlf", b"foo\r\nx foo\r\n"),
            ("bom", b"\xef\xbb\xbffoo\nfoo\n"),
            ("no final newline", b"a foo\nfoo b"),
            ("empty", b""),
            ("no match", b"nothing here\n"),
            ("invalid utf-8", b"\xff foo \xc3(\nfoo\xe2\x82\n"),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                self.write("f", data)
                status, _, _ = self.box.run("-f", self.KEYS, "f", stdin=b"")
                self.assertEqual(status, 0)
                self.assertEqual(self.read("f"), self.sed(data))

    def test_backup_stdin_and_failures(self):
        self.write("a", b"foo 1\n")
        self.write("b", b"foo 2\n")
        self.write("c", b"foo 3\n")
        status, out, err = self.box.run("-f", self.KEYS, "-i", ".bak", "a", "b", stdin=b"foo in\n")
        self.assertEqual((status, out, err), (0, "bar in\n", ""))
        self.assertEqual((self.read("a"), self.read("a.bak")), (b"bar 1\n", b"foo 1\n"))
        self.assertEqual((self.read("b"), self.read("b.bak")), (b"bar 2\n", b"foo 2\n"))

        # A key failing half-way keeps the edits before it; the next file goes on.
        self.write("a", b"foo 1\n")
        status, _, err = self.box.run("-f", self.KEYS + "sxyz<ret>d", "a", "b", stdin=b"")
        self.assertEqual(status, 0)
        self.assertEqual((self.read("a"), self.read("b")), (b"bar 1\n", b"bar 2\n"))
        self.assertIn("error while applying keys to buffer 'a': nothing selected\n", err)
        status, _, err = self.box.run("-q", "-f", "sxyz<ret>", "a", stdin=b"")
        self.assertEqual((status, err), (0, ""))

        # A command key has no commands here: an error of that buffer only.
        status, _, err = self.box.run("-f", ":nop<ret>", "c", stdin=b"")
        self.assertEqual(status, 0)
        self.assertIn("error while applying keys to buffer 'c': ", err)
        self.assertEqual(self.read("c"), b"foo 3\n")

        # A missing file stops the run there.
        self.write("a", b"foo 1\n")
        self.write("b", b"foo 2\n")
        status, _, err = self.box.run("-f", self.KEYS, "a", "missing", "b", stdin=b"foo\n")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error: "), err)
        self.assertEqual((self.read("a"), self.read("b")), (b"bar 1\n", b"foo 2\n"))

        status, _, err = self.box.run("-f", "<f13>", "a", stdin=b"")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error: "), err)

    def test_read_only_file_as_unprivileged_user(self):
        if not ROOT:
            self.skipTest("needs root to switch users")
        self.write("r", b"foo\n", 0o444)
        os.chmod(self.box.work, 0o777)
        os.chmod(self.box.dir, 0o755)
        os.chown(self.path("r"), 65534, 65534)
        status, _, err = self.box.run("-f", self.KEYS, "r", stdin=b"", prefix=NOBODY)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error: "), err)
        self.assertEqual(self.read("r"), b"foo\n")


if __name__ == "__main__":
    unittest.main()
