# SPDX-License-Identifier: MIT
"""Finding the program's controls through AT-SPI, as a screen reader finds them: by their
accessible names, and for the editable combo boxes (which Qt names after their current text)
by the label before them in their group. Shared by the end-to-end test and the benchmark, so
that neither repeats the window's geometry."""
import time

import pyatspi


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError("timed out waiting for " + what)


def find_app(name, pid=None):
    """The application `name` on the bus; with `pid`, that process's, not one that has just
    ended and may still be listed."""
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.name == name and (pid is None
                                                          or app.get_process_id() == pid):
                return app
        except Exception:  # an application that went away while we looked
            continue
    return None


def find(node, predicate):
    if node is None:
        return None
    try:
        if predicate(node):
            return node
        children = list(node)
    except Exception:  # a node that went away while we looked
        return None
    for child in children:
        found = find(child, predicate)
        if found is not None:
            return found
    return None


def text_of(accessible):
    try:
        text = accessible.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return accessible.name


def extents(accessible, coords=pyatspi.DESKTOP_COORDS):
    """x, y, width, height of the control."""
    box = accessible.queryComponent().getExtents(coords)
    return box.x, box.y, box.width, box.height


def center_of(accessible, coords=pyatspi.DESKTOP_COORDS):
    x, y, w, h = extents(accessible, coords)
    return x + w // 2, y + h // 2


def named(app, name, role=None, timeout=5):
    return wait_for("the control " + name, lambda: find(
        app, lambda n: n.name == name and (role is None or n.getRole() == role)), timeout)


def combo_after(app, panel, label, timeout=5):
    """The combo box after the label `label` in the group `panel`."""
    def look():
        group = find(app, lambda n: n.name == panel and n.getRole() == pyatspi.ROLE_PANEL)
        if group is None:
            return None
        children = list(group)
        for i, child in enumerate(children[:-1]):
            if child.name == label and children[i + 1].getRole() == pyatspi.ROLE_COMBO_BOX:
                return children[i + 1]
        return None
    return wait_for("the box after " + label, look, timeout)
