#!/usr/bin/python3
"""What a screen reader gets of the program's windows over AT-SPI (used by scripts/a11y-check).

  a11y-atspi.py walk PID TITLE_RE        the window's controls: every focusable one shown has a
                                         role and a name, every push button an action; prints
                                         STOP and FLAG lines, ends 1 on any FLAG
  a11y-atspi.py tab PID TITLE_RE N       presses Tab N times (xdotool) and prints the focused
                                         control after each (FOCUS lines), then MISSED lines for
                                         the focusable controls Tab never reached; ends 1 then
  a11y-atspi.py tabto PID TITLE_RE NAME N presses Tab (at most N times) until the control
                                         so named has the focus
  a11y-atspi.py listen PID               prints a line "<time> <role> | <name>" for every name
                                         change of the program's status bars, until killed
  a11y-atspi.py wait PID TITLE_RE S      waits up to S seconds for the window to be on the bus
"""
import re
import subprocess
import sys
import time

import pyatspi

SKIP_ROLES = {pyatspi.ROLE_SCROLL_BAR}  # a scroll area's own bars; the volume bar is named


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that left meanwhile
            continue
    return None


def window_of(pid, title_re):
    """The window so titled of the application with that process id (0: of any)."""
    apps = [app_of(pid)] if pid else list(pyatspi.Registry.getDesktop(0))
    for app in apps:
        if app is None:
            continue
        try:
            for w in app:
                if w is not None and re.search(title_re, w.name or ""):
                    return w
        except Exception:  # an application that left meanwhile
            continue
    return None


def descendants(obj):
    for child in obj:
        if child is None:
            continue
        yield child
        # The cells of a table are its own; a table is named as a whole. What a hidden control
        # holds is hidden with it (a hidden combo box's list says it shows).
        if child.getRole() not in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE) and shown(child):
            yield from descendants(child)


def shown(obj):
    s = obj.getState()
    return s.contains(pyatspi.STATE_SHOWING) and s.contains(pyatspi.STATE_VISIBLE)


def label(obj):
    return "%s|%s" % (obj.getRoleName(), obj.name)


def focusables(window):
    out = []
    for obj in descendants(window):
        s = obj.getState()
        if shown(obj) and s.contains(pyatspi.STATE_FOCUSABLE):
            out.append(obj)
    return out


def walk(pid, title_re):
    window = window_of(pid, title_re)
    if window is None:
        print("FLAG no window %r on the accessibility bus" % title_re)
        return 1
    flags = 0
    for obj in focusables(window):
        role = obj.getRole()
        name = (obj.name or "").strip()
        print("STOP %s" % label(obj))
        if role in (pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_INVALID, pyatspi.ROLE_FILLER):
            print("FLAG no role: %s" % label(obj))
            flags += 1
        if not name and role not in SKIP_ROLES:
            print("FLAG no name: %s" % label(obj))
            flags += 1
        if role == pyatspi.ROLE_PUSH_BUTTON:
            try:
                actions = obj.queryAction()
                names = [actions.getName(i) for i in range(actions.nActions)]
            except NotImplementedError:
                names = []
            if not names:
                print("FLAG no action: %s" % label(obj))
                flags += 1
    return 1 if flags else 0


def focused(window):
    for obj in descendants(window):
        if obj.getState().contains(pyatspi.STATE_FOCUSED):
            return obj
    return None


def tab(pid, title_re, presses):
    window = window_of(pid, title_re)
    if window is None:
        print("MISSED the window %r" % title_re)
        return 1
    wanted = set()
    for o in focusables(window):
        if not o.getState().contains(pyatspi.STATE_ENABLED):
            continue
        if o.getRole() in SKIP_ROLES and not o.name:
            continue
        wanted.add(label(o))
    seen = []
    for _ in range(presses):
        obj = focused(window)
        if obj is not None:
            seen.append(label(obj))
            print("FOCUS %s" % label(obj))
        subprocess.run(["xdotool", "key", "Tab"], check=False)
        time.sleep(0.4)
    missed = sorted(wanted - set(seen))
    for m in missed:
        print("MISSED %s" % m)
    return 1 if missed else 0


def tab_to(pid, title_re, name, presses):
    """Presses Tab until the control so named has the focus; ends 1 if it never does."""
    window = window_of(pid, title_re)
    if window is None:
        return 1
    for _ in range(presses):
        obj = focused(window)
        if obj is not None and obj.name == name:
            print("FOCUS %s" % label(obj))
            return 0
        subprocess.run(["xdotool", "key", "Tab"], check=False)
        time.sleep(0.4)
    return 1


def listen(pid):
    def on_name(event):
        try:
            src = event.source
            if src.getRole() != pyatspi.ROLE_STATUS_BAR:
                return
            if src.getApplication().get_process_id() != pid:
                return
            print("%.3f %s | %s" % (time.time(), src.getRoleName(), src.name), flush=True)
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    print("%.3f listening" % time.time(), flush=True)
    pyatspi.Registry.start()
    return 0


def wait(pid, title_re, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if window_of(pid, title_re) is not None:
            return 0
        time.sleep(0.2)
    return 1


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    cmd, pid = argv[1], int(argv[2])
    if cmd == "walk":
        return walk(pid, argv[3])
    if cmd == "tab":
        return tab(pid, argv[3], int(argv[4]))
    if cmd == "tabto":
        return tab_to(pid, argv[3], argv[4], int(argv[5]))
    if cmd == "listen":
        return listen(pid)
    if cmd == "wait":
        return wait(pid, argv[3], float(argv[4]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
