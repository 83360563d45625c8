#!/usr/bin/env python3
"""The real program on a desktop against a scripted gateway: what the
operator sees while a Find blocks, how the program ends when something
outside ends it, a box destroyed from outside, and what a screen reader is
told of a box.

Runs on a virtual X display of its own under a window manager (openbox),
with a D-Bus session and an accessibility (AT-SPI) bus of its own. A
scripted slcan gateway on loopback answers every command with CR and
records what it is sent; the operator's clicks and keys come from xdotool.
Each ending case opens a Socket slot on the gateway, then ends the program
from outside, and checks the exit code and that the gateway was told "C"
after its channel was opened.

    desktop_gateway.py PROGRAM CASE     CASE: one of CASES below
"""
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Design positions inside the window's client area (the window's own font
# has the design's text height, so nothing is scaled).
MODULE_ID_FIELD = (68, 33)
PORT_FIELD = (256, 98)
HOST_FIELD = (268, 130)
SOCKET_CONNECT = (285, 220)
ISA_CONNECT = (61, 220)
ISA_WRITE = (61, 284)

TIME_LIMIT = 60.0


class Gateway:
    """An slcan gateway that answers each command with CR after a delay."""

    def __init__(self, answer_delay=0.0):
        self.answer_delay = answer_delay
        self.received = b""
        self.lock = threading.Lock()
        self.connection_ended = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            pending = b""
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                with self.lock:
                    self.received += chunk
                pending += chunk
                while b"\r" in pending:
                    _, pending = pending.split(b"\r", 1)
                    time.sleep(self.answer_delay)
                    try:
                        connection.sendall(b"\r")
                    except OSError:
                        break
            connection.close()
            self.connection_ended.set()

    def commands(self):
        with self.lock:
            return self.received.split(b"\r")[:-1]


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], check=True, capture_output=True, text=True,
                          timeout=TIME_LIMIT).stdout.split()


def wait_for(condition, what):
    deadline = time.monotonic() + TIME_LIMIT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def window_named(title, other_than=None, program=None):
    def shown():
        if program and program.poll() is not None:
            raise AssertionError("the program ended with code %d" % program.returncode)
        listed = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                                capture_output=True, text=True, timeout=TIME_LIMIT).stdout.split()
        return [w for w in listed if w != other_than]
    found = []
    try:
        wait_for(lambda: found.extend(shown()) or found, "a window titled " + title)
    except AssertionError as failure:
        raise AssertionError("%s; the windows shown: %s" % (failure, shown_titles())) from None
    return found[0]


def shown_titles():
    """The titles of the windows on the screen, to tell what came instead."""
    listed = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True,
                            timeout=TIME_LIMIT).stdout.split()
    return [subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                           timeout=TIME_LIMIT).stdout.strip() for window in listed]


def click(window, position):
    xdotool("mousemove", "--window", window, str(position[0]), str(position[1]), "click", "1")


def type_into(window, position, text):
    click(window, position)
    xdotool("key", "ctrl+a")
    xdotool("type", text)


def start(program, accessible=False):
    environment = dict(os.environ)
    environment.pop("QT_QPA_PLATFORM", None)
    environment.pop("WAYLAND_DISPLAY", None)
    if accessible:
        # As with a screen reader running: Qt speaks to the AT-SPI bus.
        environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    else:
        # No session bus: the program under test talks to nothing but the
        # display and the gateway (libdbus keeps a buffer to the end that a
        # leak check would report when the program ends normally).
        environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    process = subprocess.Popen([program], env=environment, stderr=subprocess.PIPE, text=True)
    try:
        window = window_named("VESK32 Test", program=process)
        wait_until_placed(window)
        return process, window
    except AssertionError:
        process.kill()
        raise AssertionError("no window; the program said: %r" % process.communicate()[1])


def wait_until_placed(window):
    """Waits until the window manager has framed the window and the window
    stays where it is: the tool moves its window once the frame is known,
    and a click aimed before that move lands beside its mark (a missed click
    on a field leaves the typing to the field before it)."""
    def placement():
        framed = "=" in subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], capture_output=True,
                                       text=True, timeout=TIME_LIMIT).stdout
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True,
                                  timeout=TIME_LIMIT).stdout
        return framed, geometry
    last = None
    deadline = time.monotonic() + TIME_LIMIT
    while time.monotonic() < deadline:
        framed, geometry = placement()
        if framed and geometry == last:
            return
        last = geometry if framed else None
        time.sleep(0.2)
    raise AssertionError("the window was never framed and still")


def connect_socket_panel(window, gateway):
    connect_socket_panel_to(window, gateway.port)


def connect_socket_panel_to(window, port):
    type_into(window, PORT_FIELD, str(port))
    type_into(window, HOST_FIELD, "127.0.0.1")
    click(window, SOCKET_CONNECT)


def dismiss(title):
    box = window_named(title)
    xdotool("windowactivate", "--sync", box)
    xdotool("key", "Return")
    wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                                        capture_output=True).stdout, "the box to close")


def run_case(program, end, answer_delay=0.0, dismiss_box=True, expected_code=0):
    gateway = Gateway(answer_delay)
    process, window = start(program)
    try:
        connect_socket_panel(window, gateway)
        if answer_delay:
            # The Find is blocked waiting for the answer to its first command.
            wait_for(lambda: gateway.commands(), "the first command of the Find")
        elif dismiss_box:
            dismiss("Information")
        else:
            window_named("Information")
        end(process, window)
        code = wait_for_end(process)
    finally:
        stop(process)
    expect_ended_with_slots_closed(process, gateway, code, expected_code)


def wait_for_end(process):
    try:
        return process.wait(TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return None


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait()


def expect_ended_with_slots_closed(process, gateway, code, expected_code):
    errors = process.stderr.read()
    # What the program sent before it ended may still be on its way.
    gateway.connection_ended.wait(TIME_LIMIT)
    commands = gateway.commands()
    print("exit code", code, "commands", commands, "errors", repr(errors))
    assert code is not None, "the program went on running"
    assert code == expected_code, "exit code %d, expected %d" % (code, expected_code)
    assert b"O" in commands, "the channel was never opened"
    after_open = commands[commands.index(b"O") + 1:]
    assert after_open == [b"C"], "after O the gateway got %r, not one C" % after_open
    assert "XCB error" not in errors and "QXcbConnection" not in errors, errors


class CursorImage(ctypes.Structure):
    """XFixesCursorImage"""
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class Screen:
    """What the X server shows now: the pointer's picture and the pixels."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xfixes = ctypes.CDLL("libXfixes.so.3")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                   ctypes.POINTER(ctypes.c_int)]
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        major, minor = ctypes.c_int(4), ctypes.c_int(0)
        self.xfixes.XFixesQueryVersion(self.display, ctypes.byref(major), ctypes.byref(minor))

    def picture(self):
        image = self.xfixes.XFixesGetCursorImage(self.display)
        shape = image.contents
        pixels = tuple(shape.pixels[i] for i in range(shape.width * shape.height))
        picture = (shape.width, shape.height, shape.xhot, shape.yhot, pixels)
        self.x11.XFree(image)
        return picture

    def bright(self, x, y, width, height):
        """Which pixels of a rectangle are near white, row by row."""
        image = self.x11.XGetImage(self.display, self.x11.XDefaultRootWindow(self.display), x, y, width, height,
                                   0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        rows = []
        for row in range(height):
            pixels = (self.x11.XGetPixel(image, column, row) for column in range(width))
            rows.append(tuple(min(p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF) > 200 for p in pixels))
        self.x11.XDestroyImage(image)
        return rows


def wait_cursor_during_a_blocked_find(program):
    """The pointer turns at the click, while the event loop stands in the Find."""
    gateway = Gateway(answer_delay=0.5)
    pointer = Screen()
    process, window = start(program)
    try:
        type_into(window, PORT_FIELD, str(gateway.port))
        type_into(window, HOST_FIELD, "127.0.0.1")
        xdotool("mousemove", "--window", window, str(SOCKET_CONNECT[0]), str(SOCKET_CONNECT[1]))
        time.sleep(0.3)
        arrow = pointer.picture()
        xdotool("click", "1")
        wait_for(lambda: gateway.commands(), "the first command of the Find")
        # The gateway answers "C" and "O" half a second each after they
        # came, so the Find blocks for a second from here whatever the load:
        # the X server, busy or descheduled, is given most of it to show
        # the cursor the program asked for before its Find.
        during = pointer.picture()
        blocked_until = time.monotonic() + 0.8
        while during == arrow and time.monotonic() < blocked_until:
            time.sleep(0.02)
            during = pointer.picture()
        window_named("Information")
        after = pointer.picture()
        back_until = time.monotonic() + TIME_LIMIT
        while after != arrow and time.monotonic() < back_until:
            time.sleep(0.05)
            after = pointer.picture()
    finally:
        process.kill()
        process.wait()
    assert during != arrow, "the pointer kept the arrow while the Find blocked"
    assert after == arrow, "the pointer did not come back to the arrow"


def outer_geometry(window):
    """x, y, width, height and title bar height of a window's frame."""
    extents = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], capture_output=True, text=True,
                             check=True).stdout
    left, right, top, bottom = (int(n) for n in extents.split("=")[1].split(","))
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, check=True).stdout
    field = {line.split(":")[0].strip(): line.split(":")[1].strip() for line in info.splitlines() if ":" in line}
    return (int(field["Absolute upper-left X"]) - left, int(field["Absolute upper-left Y"]) - top,
            int(field["Width"]) + left + right, top)


def title_text(screen, window):
    """The caption's lettering in a window's title bar, cut to its bounds."""
    x, y, width, title_bar = outer_geometry(window)
    # Between the window's icon and its three buttons.
    rows = screen.bright(x + title_bar, y + 2, width - 4 * title_bar, title_bar - 4)
    lit = [i for row in rows for i, on in enumerate(row) if on]
    lit_rows = [i for i, row in enumerate(rows) if any(row)]
    if not lit:
        return ()
    return tuple(row[min(lit):max(lit) + 1] for row in rows[min(lit_rows):max(lit_rows) + 1])


def information_box_shows_its_whole_title(program):
    """The box's caption comes out as in a window wide enough for it."""
    screen = Screen()
    process, window = start(program)
    try:
        # The window itself, titled as the box, shows the whole caption.
        xdotool("set_window", "--name", "Information", window)
        time.sleep(0.5)
        whole = title_text(screen, window)
        xdotool("mousemove", "--window", window, str(ISA_CONNECT[0]), str(ISA_CONNECT[1]), "click", "1")
        box = window_named("Information", other_than=window)
        time.sleep(0.5)
        shown = title_text(screen, box)
    finally:
        process.kill()
        process.wait()
    assert whole, "no caption found in the window's title bar"
    assert shown == whole, "the box's caption is cut: %d columns of lettering, %d in a wide window" % (
        len(shown[0]) if shown else 0, len(whole[0]))


def box_destroyed_from_outside(program):
    """The box counts as dismissed: the handler goes on and the window works."""
    gateway = Gateway()
    process, window = start(program)
    try:
        connect_socket_panel(window, gateway)
        xdotool("windowclose", window_named("Information", program=process))
        # Connect goes on after its report: the title shows the version.
        window_named("Test application VESK32 version .*", program=process)
        # Typing and a click reach the window: a module identifier that is
        # no number gives the display of unhandled errors.
        type_into(window, MODULE_ID_FIELD, "abc")
        click(window, ISA_WRITE)
        dismiss(os.path.basename(program))
        # The window manager's close ends the program, closing the slots.
        xdotool("windowactivate", "--sync", window)
        xdotool("key", "alt+F4")
        code = wait_for_end(process)
    finally:
        stop(process)
    expect_ended_with_slots_closed(process, gateway, code, 0)


def box_gives_the_keyboard_back(program):
    """After a box opened by a click on Connect goes, by Enter, by Escape or
    destroyed from outside, the keyboard is on Connect again: Enter there
    opens the next box at once, with no click in between."""
    process, window = start(program)
    try:
        title = "Information"
        for way in ["Return", "Escape"] + ["destroyed"] * int(os.environ.get("DESTROYS", "8")):
            click(window, ISA_CONNECT)
            box = window_named(title, other_than=window, program=process)
            if way == "destroyed":
                xdotool("windowclose", box)
            else:
                xdotool("key", way)
            wait_closed(title)
            xdotool("key", "Return")
            try:
                window_named(title, other_than=window, program=process)
            except AssertionError:
                raise AssertionError("after a box closed by %s, Enter opened no box: the keyboard is not on Connect"
                                     % way) from None
            xdotool("key", "Return")
            wait_closed(title)
    finally:
        stop(process)


def wait_closed(title):
    wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                                        capture_output=True).stdout, "the box to close")


def property_of(window, name):
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True, timeout=TIME_LIMIT).stdout


def box_is_a_dialog_of_the_window(program):
    """A box is a dialog transient for the window, that no window manager
    offers to maximise, and minimised (openbox offers that to every dialog)
    it comes back at once with the window."""
    process, window = start(program)
    try:
        click(window, ISA_CONNECT)
        box = window_named("Information", other_than=window, program=process)
        time.sleep(0.5)
        transient = property_of(box, "WM_TRANSIENT_FOR")
        kind = property_of(box, "_NET_WM_WINDOW_TYPE")
        actions = property_of(box, "_NET_WM_ALLOWED_ACTIONS")
        print(transient, kind, actions)
        assert transient.strip().endswith(hex(int(window))), "not transient for the window: " + transient
        assert kind.split("=")[1].split(",")[0].strip() == "_NET_WM_WINDOW_TYPE_DIALOG", kind
        assert "MAXIMIZE" not in actions, actions
        xdotool("windowminimize", box)
        time.sleep(1.0)
        for shown in (box, window):
            state = subprocess.run(["xwininfo", "-id", shown], capture_output=True, text=True).stdout
            assert "IsViewable" in state, "window %s stays minimised" % shown
        xdotool("windowactivate", "--sync", box)
        xdotool("key", "Return")
        wait_closed("Information")
    finally:
        stop(process)


def accessible_application(name):
    """The program as the AT-SPI registry lists it."""
    import pyatspi
    found = []
    def listed():
        desktop = pyatspi.Registry.getDesktop(0)
        found.extend(app for app in desktop if app is not None and app.name == name)
        return found
    wait_for(listed, "the program on the accessibility bus")
    return found[0]


def descendants(accessible):
    for child in accessible:
        if child is not None:
            yield child
            yield from descendants(child)


def spoken_alert(application):
    """What a screen reader speaks when an alert opens: its name, its
    description and the text of its showing labels, then its buttons."""
    import pyatspi
    alerts = []
    def shown():
        alerts[:] = [a for a in descendants(application) if a.getRole() == pyatspi.ROLE_ALERT]
        return alerts
    wait_for(shown, "an alert")
    alert = alerts[0]
    def showing(role):
        return [a.name for a in descendants(alert)
                if a.getRole() == role and a.getState().contains(pyatspi.STATE_SHOWING)]
    return {"name": alert.name, "description": alert.description, "labels": showing(pyatspi.ROLE_LABEL),
            "buttons": showing(pyatspi.ROLE_PUSH_BUTTON)}


def box_spoken_in_full(title, text, gateway_listens):
    """Connect in the Socket panel, and the report's box as a screen reader
    reads it out: its caption, its whole text and its OK button."""
    def case(program):
        gateway = Gateway() if gateway_listens else None  # held for the whole case
        port = gateway.port if gateway else refused_port()
        process, window = start(program, accessible=True)
        try:
            application = accessible_application(os.path.basename(program))
            connect_socket_panel_to(window, port)
            window_named(title, program=process)
            spoken = spoken_alert(application)
        finally:
            stop(process)
        print("AT-SPI:", spoken)
        assert spoken["name"] == title, spoken
        assert text == spoken["description"] or text in spoken["labels"], "the text %r is not spoken" % text
        assert spoken["buttons"] == ["OK"], spoken
    return case


def orca_announces_every_box(program, boxes=int(os.environ.get("BOXES", "40"))):
    """Run by hand, not by ctest: Orca itself, its speech going only to its
    debug log, while boxes open one after another, first each from a mouse
    click on Connect, then each from Enter on the focused Connect. Prints,
    for every box, what Orca said from its opening to the next one's, and
    how many boxes were announced as "alert <title>"."""
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "orca.log")
        # Silent speech: a speechd module that cannot be imported leaves Orca
        # with no speech server, and it logs each utterance all the same.
        with open(os.path.join(folder, "speechd.py"), "w") as silent:
            silent.write("raise ImportError('silent speech for the test')\n")
        orca = subprocess.Popen(["orca", "--replace", "--debug-file", log, "-u", os.path.join(folder, "prefs")],
                                env=dict(os.environ, PYTHONPATH=folder),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process = None
        opened = []  # (way, number, time of the click or key)
        try:
            wait_for(lambda: os.path.exists(log) and "Screen reader on" in open(log, errors="replace").read(), "Orca")
            process, window = start(program, accessible=True)
            time.sleep(2)
            title = "Information"

            def orca_quiet():
                """As an operator listens: until Orca has said what it had to
                (its log stays still for a moment, at most 15 s)."""
                deadline = time.monotonic() + 15
                size = -1
                while time.monotonic() < deadline and os.path.getsize(log) != size:
                    size = os.path.getsize(log)
                    time.sleep(0.7)

            for way in ("mouse", "keyboard"):
                for number in range(boxes):
                    orca_quiet()
                    opened.append((way, number + 1, time.time()))
                    if way == "mouse":
                        click(window, ISA_CONNECT)
                    else:
                        xdotool("key", "Return")  # Connect has the keyboard again
                    window_named(title, other_than=window, program=process)
                    orca_quiet()
                    xdotool("key", "Return")
                    wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                                         "^" + title + "$"], capture_output=True).stdout,
                             "the box to close")
                    time.sleep(0.5)
            time.sleep(2)
        finally:
            if process:
                stop(process)
            orca.terminate()
            orca.wait()
            shutil.copy(log, "/tmp/orca-boxes.log")
        spoken = []  # (time, utterance)
        day = time.strftime("%Y-%m-%d ")
        for line in open(log, errors="replace"):
            if "SPEECH OUTPUT: " in line:
                stamp = time.mktime(time.strptime(day + line[:8], "%Y-%m-%d %H:%M:%S")) + float("0" + line[8:15])
                spoken.append((stamp, line.split("SPEECH OUTPUT: ", 1)[1].split("{")[0].strip()))
        counts = {}
        for index, (way, number, at) in enumerate(opened):
            until = opened[index + 1][2] if index + 1 < len(opened) else float("inf")
            said = [text for stamp, text in spoken if at <= stamp < until]
            announced = "'alert %s.'" % title in said
            counts[way] = counts.get(way, 0) + announced
            print("%-8s %2d %-9s %s" % (way, number, "announced" if announced else "MISSED", " | ".join(said)))
        print("ORCA:", {way: "%d of %d announced" % (n, boxes) for way, n in counts.items()})
        assert all(n == boxes for n in counts.values()), counts


def screen_reader_told_of_every_box(program, boxes=10):
    """Many error boxes in a row, opened by clicks on Write and then by
    Enter on it: each opens as an alert that AT-SPI announces (window:activate),
    named by its caption, its description the plain message, and nothing
    in it that a screen reader reads (names, descriptions, texts) carries
    the isolate marks the box paints with; its text view is named."""
    import pyatspi
    title = os.path.basename(program)
    message = "'12g' is not a valid integer value."
    announced = []
    faults = []

    def heard(event):  # on the thread of the AT-SPI loop, as every pyatspi call
        role = name = None
        try:
            alert = event.source
            role, name = alert.getRole(), alert.name
            if role != pyatspi.ROLE_ALERT:
                return
            read = [("alert name", alert.name), ("alert description", alert.description)]
            for child in descendants(alert):
                read += [(child.getRoleName() + " name", child.name),
                         (child.getRoleName() + " description", child.description)]
                try:
                    text = child.queryText()
                    read.append((child.getRoleName() + " text", text.getText(0, text.characterCount)))
                except NotImplementedError:
                    pass
            marked = [(what, said) for what, said in read if any("\u2066" <= c <= "\u2069" for c in said)]
            if marked:
                faults.append("isolate marks read: %r" % marked)
            if alert.description != message:
                faults.append("description %r" % alert.description)
            views = [c for c in descendants(alert) if c.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_PARAGRAPH)]
            if not views or any(view.name != message for view in views):
                faults.append("text view named %r" % [(view.getRoleName(), view.name) for view in views])
        except Exception as error:  # reported by the main thread
            faults.append("reading the alert: %r" % error)
        finally:
            if role == pyatspi.ROLE_ALERT:
                announced.append(name)  # once read: the main thread closes the box then

    pyatspi.Registry.registerEventListener(heard, "window:activate")
    threading.Thread(target=pyatspi.Registry.start, daemon=True).start()
    process, window = start(program, accessible=True)
    try:
        type_into(window, MODULE_ID_FIELD, "12g")
        for number in range(2 * boxes):
            if number < boxes:
                click(window, ISA_WRITE)
            else:
                xdotool("key", "Return")  # the keyboard is back on Write
            window_named(title, other_than=window, program=process)
            wait_for(lambda: len(announced) > number, "box %d announced over AT-SPI" % (number + 1))
            xdotool("key", "Return")
            wait_closed(title)
    finally:
        stop(process)
    print("AT-SPI: %d of %d boxes announced as alerts %r" % (len(announced), 2 * boxes, sorted(set(announced))))
    assert not faults, faults[:3]
    assert announced == [title] * (2 * boxes), announced


def refused_port():
    """A loopback port that nothing listens on: one the system just handed
    out and took back. (A listener closed while a thread waits in its
    accept() would go on taking connections.)"""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def send(*numbers):
    def end(process, window):
        for number in numbers:
            process.send_signal(number)
    return end


def close_window_from_outside(process, window):
    xdotool("windowclose", window)


CASES = {
    "SigtermAfterConnect": lambda p: run_case(p, send(signal.SIGTERM), expected_code=128 + signal.SIGTERM),
    "SigintWhileTheFoundBoxIsOpen": lambda p: run_case(p, send(signal.SIGINT), dismiss_box=False,
                                                       expected_code=128 + signal.SIGINT),
    "SighupDuringABlockedFind": lambda p: run_case(p, send(signal.SIGHUP), answer_delay=0.5,
                                                   expected_code=128 + signal.SIGHUP),
    # The first ends the program; the ones after it change nothing.
    "ThreeSignalsDuringABlockedFind": lambda p: run_case(
        p, send(signal.SIGTERM, signal.SIGTERM, signal.SIGTERM), answer_delay=0.5, expected_code=128 + signal.SIGTERM),
    "WindowDestroyedFromOutside": lambda p: run_case(p, close_window_from_outside),
    "WindowDestroyedWhileTheFoundBoxIsOpen": lambda p: run_case(p, close_window_from_outside, dismiss_box=False),
    "WaitCursorDuringABlockedFind": wait_cursor_during_a_blocked_find,
    "InformationBoxShowsItsWholeTitle": information_box_shows_its_whole_title,
    "BoxDestroyedFromOutsideCountsAsDismissed": box_destroyed_from_outside,
    "BoxGivesTheKeyboardBackToConnect": box_gives_the_keyboard_back,
    "BoxIsADialogOfTheWindow": box_is_a_dialog_of_the_window,
    "ScreenReaderSpeaksTheWholeErrorBox": box_spoken_in_full("Error", "Socket not found", gateway_listens=False),
    "ScreenReaderSpeaksTheWholeInformationBox": box_spoken_in_full("Information", "Socket found",
                                                                  gateway_listens=True),
    "ScreenReaderIsToldOfEveryBoxByMouseAndKeyboard": screen_reader_told_of_every_box,
    # By hand only: needs Orca (Debian: orca), which CI does not install.
    "ScreenReaderOrcaAnnouncesFortyBoxes": orca_announces_every_box,
}

# Where Debian keeps the launcher of the accessibility bus.
AT_SPI_BUS_LAUNCHERS = ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")


def on_virtual_desktop(command):
    """Runs a command on a virtual X display of its own under openbox.

    The X server picks a free display number itself and says which
    (-displayfd), and it takes only clients that know its cookie: xvfb-run -a
    guesses a number from lock files, so that another test run on the
    machine that starts at the same moment can share the display, and its
    window manager or ours then finds the screen taken.
    """
    with tempfile.TemporaryDirectory() as folder:
        cookies = os.path.join(folder, "Xauthority")
        cookie = secrets.token_hex(16)
        open(cookies, "w").close()
        # The server takes every cookie in its file, whatever display it names.
        subprocess.run(["xauth", "-q", "-f", cookies, "add", ":0", ".", cookie], check=True)
        # -noreset: an X server resets when its last client goes, and a
        # client that connects meanwhile (the window manager after the first
        # probe) is refused.
        server, number = start_announcing(["Xvfb", "-displayfd", "{fd}", "-auth", cookies, "-nolisten", "tcp",
                                           "-noreset", "-screen", "0", "1280x1024x24"], stderr=subprocess.DEVNULL)
        try:
            if not number:
                print("FAIL: the virtual X server did not start")
                return 1
            subprocess.run(["xauth", "-q", "-f", cookies, "add", ":" + number, ".", cookie], check=True)
            environment = dict(os.environ, DISPLAY=":" + number, XAUTHORITY=cookies)
            with_openbox = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/with-openbox.sh")
            if needs_a_screen_reader(command[-1]):
                return on_buses_of_its_own([with_openbox, *command], environment)
            return subprocess.run([with_openbox, *command], env=environment).returncode
        finally:
            server.terminate()
            server.wait()


def start_announcing(arguments, **options):
    """Starts a server that writes where it listens (a display number, a
    bus address) as a line to the descriptor that "{fd}" in its arguments
    names; returns it and that line, empty when it did not start."""
    reading, writing = os.pipe()
    process = subprocess.Popen([argument.format(fd=writing) for argument in arguments], pass_fds=(writing,),
                               **options)
    os.close(writing)
    with os.fdopen(reading) as announced:
        return process, announced.readline().strip()


def on_buses_of_its_own(command, environment):
    """Runs a command with a D-Bus session and an accessibility bus of its
    own, which end with it (each started in a process group of its own, so
    that the buses they start end too)."""
    session, address = start_announcing(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    started = [session]
    try:
        if not address:
            print("FAIL: the D-Bus session did not start")
            return 1
        environment = dict(environment, DBUS_SESSION_BUS_ADDRESS=address)
        launcher = next(path for path in AT_SPI_BUS_LAUNCHERS if os.access(path, os.X_OK))
        started.append(subprocess.Popen([launcher, "--launch-immediately"], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True))
        return subprocess.run(command, env=environment).returncode
    finally:
        for process in reversed(started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait()


def needs_a_screen_reader(case):
    """Only the screen reader's cases need the D-Bus session and the
    accessibility bus; the others run the program without a bus."""
    return "ScreenReader" in case


def main():
    if sys.argv[1] != "--inside":
        for tool in ("Xvfb", "xauth", "openbox", "xprop", "xdotool"):
            if not shutil.which(tool):
                print("SKIP: %s is not installed (scripts/install-deps.sh installs it)" % tool)
                return 77
        if "Orca" in sys.argv[-1] and not shutil.which("orca"):
            print("SKIP: Orca is not installed (Debian: orca)")
            return 77
        if needs_a_screen_reader(sys.argv[-1]):
            if not shutil.which("dbus-daemon"):
                print("SKIP: dbus-daemon is not installed (scripts/install-deps.sh installs it)")
                return 77
            if not any(os.access(path, os.X_OK) for path in AT_SPI_BUS_LAUNCHERS):
                print("SKIP: at-spi2-core is not installed (scripts/install-deps.sh installs it)")
                return 77
            try:
                import pyatspi  # noqa: F401
            except ImportError:
                print("SKIP: this Python (%s) has no pyatspi (Debian: python3-pyatspi)" % sys.executable)
                return 77
        return on_virtual_desktop([sys.executable, os.path.abspath(__file__), "--inside", *sys.argv[1:]])
    program, case = sys.argv[2], sys.argv[3]
    try:
        CASES[case](program)
    except AssertionError as failure:
        print("FAIL:", failure)
        return 1
    print("PASS:", case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
