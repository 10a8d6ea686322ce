#!/usr/bin/python3
"""A stand-in file manager for the window tests: a small GTK window whose button can be dragged,
carrying one file:// address as text/uri-list, as a file manager's drag does.

Usage: drag_source.py PATH   (needs Debian's python3-gi and gir1.2-gtk-3.0)
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    path = sys.argv[1]
    window = Gtk.Window(title="Drag Source")
    button = Gtk.Button(label="drag me")
    window.add(button)
    button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                           [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
    button.connect("drag-data-get",
                   lambda _w, _c, data, _i, _t: data.set_uris([GLib.filename_to_uri(path, None)]))
    window.connect("destroy", Gtk.main_quit)
    window.set_default_size(160, 80)
    window.move(700, 100)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
