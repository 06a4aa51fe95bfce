#!/usr/bin/python3
# A GTK 3 drop target for the drag tests: a window at X,Y of WIDTHxHEIGHT that accepts
# "text/uri-list" and UTF-8 text as a copy, asks for each the source offers, and prints one JSON
# line per thing: {"ready": true} once mapped, {"target": ..., "data": ...} per answer and
# {"finished": true} once the drop is finished.
#
#     gtk-drop-target.py X Y WIDTH HEIGHT

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

WANTED = ["text/uri-list", "text/plain;charset=utf-8", "UTF8_STRING"]


def say(**what):
    print(json.dumps(what), flush=True)


def main():
    x, y, width, height = (int(a) for a in sys.argv[1:5])
    window = Gtk.Window(title="drop target")
    window.set_default_size(width, height)
    window.move(x, y)
    entries = [Gtk.TargetEntry.new(name, 0, i) for i, name in enumerate(WANTED)]
    window.drag_dest_set(Gtk.DestDefaults.MOTION, entries, Gdk.DragAction.COPY)
    pending = {}

    def on_drop(widget, context, _x, _y, time):
        offered = [str(t) for t in context.list_targets()]
        # One text is enough: the first text type the source offers.
        asked = [t for t in WANTED[:1] if t in offered]
        asked += [t for t in WANTED[1:] if t in offered][:1]
        if not asked:
            Gtk.drag_finish(context, False, False, time)
            return True
        pending[context] = len(asked)
        for target in asked:
            widget.drag_get_data(context, Gdk.Atom.intern(target, False), time)
        return True

    def on_data(widget, context, _x, _y, data, _info, time):
        raw = data.get_data()
        say(target=str(data.get_target()), data=raw.decode("utf-8", "replace") if raw is not None else None)
        pending[context] -= 1
        if pending[context] == 0:
            del pending[context]
            Gtk.drag_finish(context, True, False, time)
            say(finished=True)

    window.connect("drag-drop", on_drop)
    window.connect("drag-data-received", on_data)
    window.connect("map-event", lambda *_: say(ready=True))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


main()
