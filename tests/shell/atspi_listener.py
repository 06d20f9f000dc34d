#!/usr/bin/env python3
"""What a screen reader hears from the window: the AT-SPI events it acts on, one JSON object a
line on standard output, as they arrive on the session's accessibility bus.

  {"type": "ready"}                               once the listeners are registered
  {"type": "object:state-changed:focused", ...}   focus arrived on "source"
  {"type": "object:state-changed:checked", ...}   a check box changed; detail1 is the new state
  {"type": "object:children-changed:add", ...}    "child" was added to "source"; "dialog" names
                                                  the dialog around it when the child has text

Each accessible is described by its role, name, whether it is checked, its text and the
live-region attributes WebKit gives it. Runs until it is ended.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_TEXT = 500
MAX_DEPTH = 40


def text_of(accessible):
    if "Text" not in accessible.get_interfaces():
        return None
    count = Atspi.Text.get_character_count(accessible)
    return Atspi.Text.get_text(accessible, 0, min(count, MAX_TEXT))


def dialog_around(accessible):
    """The name of the nearest dialog that is or holds `accessible`, or None."""
    for _ in range(MAX_DEPTH):
        if accessible is None:
            return None
        if accessible.get_role() == Atspi.Role.DIALOG:
            return accessible.get_name()
        accessible = accessible.get_parent()
    return None


def describe(accessible):
    if not isinstance(accessible, Atspi.Accessible):
        return None
    try:
        # What the object says now, not what an earlier event left in the cache.
        accessible.clear_cache()
        attributes = accessible.get_attributes() or {}
        return {
            "role": accessible.get_role_name(),
            "name": accessible.get_name(),
            "checked": accessible.get_state_set().contains(Atspi.StateType.CHECKED),
            "text": text_of(accessible),
            "live": attributes.get("container-live") or attributes.get("live"),
        }
    except Exception as error:  # the object went away before it could be read
        return {"gone": str(error)}


# Children that can carry an announcement's text. Others (a table's rows and cells, a file
# chooser's widgets) are left undescribed: each description asks their process, and a flood
# of them would delay the events that matter until what they name is gone.
TEXT_ROLES = {Atspi.Role.STATUS_BAR, Atspi.Role.PARAGRAPH, Atspi.Role.SECTION, Atspi.Role.STATIC, Atspi.Role.LABEL}


def on_event(event):
    if event.type == "object:state-changed:focused" and event.detail1 != 1:
        return
    if event.type.startswith("object:children-changed"):
        child = event.any_data
        try:
            if not isinstance(child, Atspi.Accessible) or child.get_role() not in TEXT_ROLES:
                return
        except Exception:
            return
    record = {"type": event.type, "t": round(time.monotonic(), 3), "detail1": event.detail1,
              "source": describe(event.source)}
    if event.type.startswith("object:children-changed"):
        record["child"] = describe(event.any_data)
        if record["child"] and record["child"].get("text"):
            try:
                record["dialog"] = dialog_around(event.source)
            except Exception as error:
                record["dialog"] = {"gone": str(error)}
    record["took"] = round(time.monotonic() - record["t"], 3)
    print(json.dumps(record), flush=True)


def main():
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:focused", "object:state-changed:checked", "object:children-changed:add"):
        listener.register(kind)
    print(json.dumps({"type": "ready"}), flush=True)
    Atspi.event_main()


if __name__ == "__main__":
    sys.exit(main())
