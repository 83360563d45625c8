#!/usr/bin/env python3
"""scripts/run.sh --check-port: what the run command says when the bus
simulator's port is free, held by a simulator, or held by a stranger.

VESK32_SIM_PORT points the run command at a port picked here, in place of
3000; --check-port stops before the display, the build and the window.

Usage: run_port_check.py --run-script scripts/run.sh --simulator bin/vesk32-sim CASE
CASE is one of the names in HOLDERS.

A case named "..._where_localhost_is_unknown" runs again in network and
mount namespaces of its own (as root; else it is skipped, exit status 77):
only loopback is up, and /etc/hosts reads empty, so the name localhost
resolves nowhere and no name server is reached.
"""
import argparse
import fcntl
import os
import socket
import struct
import subprocess
import sys
import threading
import time

SKIPPED = 77
IN_PRIVATE_NETWORK = "VESK32_PORT_CHECK_IN_PRIVATE_NETWORK"

STARTUP_TIMEOUT = 5.0  # seconds; a hang guard, not a speed measure


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Stranger:
    """A listener in this process: it greets each connection with `greeting`
    (nothing when None), echoes what it receives when `echo`, else stays
    silent until the peer hangs up."""

    def __init__(self, greeting=None, echo=False):
        self.greeting, self.echo = greeting, echo
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.pid, self.name = os.getpid(), open("/proc/self/comm").read().strip()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.talk, args=(connection,), daemon=True).start()

    def talk(self, connection):
        with connection:
            if self.greeting is not None:
                connection.sendall(self.greeting)
            while data := connection.recv(64):
                if self.echo:
                    connection.sendall(data)

    def stop(self):
        self.listener.close()


class StrangerWithAFullQueue:
    """A listener in this process that never accepts, its accept queue full
    of connections of its own: a further connection is not even refused,
    it waits."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.pid, self.name = os.getpid(), open("/proc/self/comm").read().strip()
        self.queued = []
        while self.takes_a_connection():
            if len(self.queued) > 64:
                sys.exit("the listener's accept queue does not fill")

    def takes_a_connection(self):
        client = socket.socket()
        client.settimeout(0.5)
        try:
            client.connect(("127.0.0.1", self.port))
        except (socket.timeout, OSError):
            client.close()
            return False
        self.queued.append(client)
        return True

    def stop(self):
        for client in self.queued:
            client.close()
        self.listener.close()


class Simulator:
    def __init__(self, path):
        self.port = free_port()
        self.process = subprocess.Popen([path, "--port", str(self.port)], stdout=subprocess.PIPE, text=True)
        self.pid, self.name = self.process.pid, "vesk32-sim"
        line = self.process.stdout.readline()  # "listening on ..." once bound
        if "listening" not in line:
            sys.exit(f"the simulator did not start: {line!r}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=STARTUP_TIMEOUT)


class ScriptStranger:
    """A stranger in a process of its own whose command line holds newlines
    (python3 -c '...'), as a program started from a shell script may."""

    SCRIPT = "import socket, sys, time\nlistener = socket.socket()\nlistener.bind(('127.0.0.1', 0))\n" \
             "listener.listen()\nprint(listener.getsockname()[1], flush=True)\ntime.sleep(60)\n"

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", self.SCRIPT], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.pid = self.process.pid
        self.name = open(f"/proc/{self.pid}/comm").read().strip()

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=STARTUP_TIMEOUT)


class Nobody:
    """No holder: a free port, or with `port` a value that is no port."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.pid = self.name = None

    def stop(self):
        pass


# name: (what holds the port, expected exit status: 0 the tool may go on,
# 1 a stranger holds the port, 2 the port is no port)
HOLDERS = {
    "free": (lambda args: Nobody(), 0),
    "not_a_port": (lambda args: Nobody(port="3000x"), 2),
    "simulator": (lambda args: Simulator(args.simulator), 0),
    "silent_stranger": (lambda args: Stranger(), 1),
    "web_server_stranger": (lambda args: Stranger(greeting=b"HTTP/1.0 400 Bad Request\r\n\r\n"), 1),
    "echoing_stranger": (lambda args: Stranger(echo=True), 1),
    "stranger_with_a_multiline_command": (lambda args: ScriptStranger(), 1),
    "stranger_with_a_full_queue": (lambda args: StrangerWithAFullQueue(), 1),
    "stranger_where_localhost_is_unknown": (lambda args: Stranger(), 1),
}


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = fcntl.ioctl(control, siocgifflags, struct.pack("16sH", b"lo", 0))
        flags = struct.unpack("16sH", request[:18])[1]
        fcntl.ioctl(control, siocsifflags, struct.pack("16sH", b"lo", flags | iff_up))


def rerun_where_localhost_is_unknown():
    """Runs this case again in private namespaces; gives its exit status."""
    if os.environ.get(IN_PRIVATE_NETWORK):
        bring_loopback_up()
        if os.path.exists("/etc/hosts"):
            subprocess.run(["mount", "--bind", "/dev/null", "/etc/hosts"], check=True)
        try:
            socket.getaddrinfo("localhost", None)
            sys.exit("the name localhost still resolves in the private namespaces")
        except socket.gaierror:
            return None
    if os.geteuid() != 0:
        print("skipped: private network and mount namespaces need root")
        return SKIPPED
    # Without /etc/hosts (a bare root) the network namespace alone will do;
    # hiding the file takes a mount namespace, which a chroot whose root is
    # no mount point cannot make private.
    namespaces = ["--net"]
    if os.path.exists("/etc/hosts"):
        namespaces.append("--mount")
        trial = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
        if trial.returncode != 0:
            print(f"skipped: no private mount namespace to hide /etc/hosts in: {trial.stderr.strip()}")
            return SKIPPED
    return subprocess.run(["unshare"] + namespaces + [sys.executable] + sys.argv,
                          env=dict(os.environ, **{IN_PRIVATE_NETWORK: "1"})).returncode


def check(args):
    if args.case.endswith("_where_localhost_is_unknown"):
        status = rerun_where_localhost_is_unknown()
        if status is not None:
            sys.exit(status)
    make_holder, expected_status = HOLDERS[args.case]
    holder = make_holder(args)
    try:
        result = subprocess.run([args.run_script, "--check-port"], capture_output=True, text=True,
                                env=dict(os.environ, VESK32_SIM_PORT=str(holder.port)), timeout=30)
    finally:
        holder.stop()
    said = " ".join((result.stdout + result.stderr).split())  # the paragraph, unwrapped
    print(result.stdout + result.stderr)
    failures = []
    if result.returncode != expected_status:
        failures.append(f"exit status {result.returncode}, expected {expected_status}")
    if expected_status == 2:
        wanted = [f'not "{holder.port}"']
    elif holder.pid is None:
        wanted = [f"Port {holder.port} is free"]
    else:
        # The holder is named with its process, and the user is told how to go on.
        wanted = [f"Port {holder.port}", f"{holder.name} (pid {holder.pid},", f'"kill {holder.pid}"']
        if expected_status == 0:
            wanted += ["no second simulator is started", f"port {holder.port}) reaches that one"]
        else:
            wanted += ["Nothing was started", "free the port", "vesk32-sim --port ",
                       "type that port into Port in the Socket panel"]
    failures += [f"the output lacks {text!r}" for text in wanted if text not in said]
    if failures:
        sys.exit("; ".join(failures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-script", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("case", choices=sorted(HOLDERS))
    check(parser.parse_args())


if __name__ == "__main__":
    main()
