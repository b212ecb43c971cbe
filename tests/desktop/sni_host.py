#!/usr/bin/python3
"""A StatusNotifierItem host for the desktop tests, on the session bus it is given.

It is the bus's StatusNotifierWatcher with a host registered, as the notification areas of
KDE, XFCE and GNOME's AppIndicator are. It says what happens as JSON lines on its standard
output, and answers requests read as JSON lines on its standard input:

  out {"op": "ready"}                              the watcher's name is taken
  out {"op": "registered", "item": "NAME/PATH"}    an item registered
  out {"op": "unregistered", "item": "NAME/PATH"}  an item's connection went away
  in  {"op": "item", "item": ...}                  its properties and its menu, read as a host
                                                   reads them (dbusmenu AboutToShow, GetLayout);
                                                   with "picture": PATH, its largest picture is
                                                   written there (PAM, with its transparency)
  in  {"op": "click", "item": ..., "id": N}        a click on a menu entry (dbusmenu Event)
  in  {"op": "contextmenu" | "activate", "item": ..., "x": X, "y": Y}
  out {"op": <the request's op>, ...}              the answer; "error" holds a failure
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

INTROSPECTION = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


def say(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return bytes(value).hex()
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return value


def pixmaps(images):
    """Each picture of an IconPixmap: its size and the colour (r, g, b) of its middle pixel."""
    found = []
    for width, height, data in images:
        width, height, data = int(width), int(height), bytes(data)
        at = 4 * ((height // 2) * width + width // 2)
        argb = data[at:at + 4]
        found.append({"width": width, "height": height,
                      "middle": list(argb[1:4]) if len(argb) == 4 else []})
    return found


def write_picture(images, path):
    """The largest picture of an IconPixmap (ARGB, in network order) as a PAM file."""
    width, height, data = max(((int(w), int(h), bytes(d)) for w, h, d in images),
                              key=lambda i: i[0] * i[1])
    rgba = bytearray()
    for at in range(0, 4 * width * height, 4):
        rgba += data[at + 1:at + 4] + data[at:at + 1]
    with open(path, "wb") as out:
        out.write(f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 4\nMAXVAL 255\n"
                  f"TUPLTYPE RGB_ALPHA\nENDHDR\n".encode() + bytes(rgba))


def entries(layout):
    """The menu's entries in order: id, label and type ("separator" or "standard")."""
    out = []
    for child in layout[2]:
        ident, props, _ = child
        if "visible" in props and not bool(props["visible"]):
            continue
        out.append({"id": int(ident), "label": str(props.get("label", "")),
                    "type": str(props.get("type", "standard")),
                    "enabled": bool(props.get("enabled", True))})
    return out


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path alone names an object of the caller; a name, the standard path of that name.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        item = f"{name}{path}"
        if item not in self.items:
            self.items.append(item)
            self.StatusNotifierItemRegistered(item)
        say(op="registered", item=item, sender=str(sender))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == WATCHER else {}

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self.items if i.startswith(name + "/") or
                     (old and i.startswith(old + "/"))]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)
            say(op="unregistered", item=item)


def split(item):
    at = item.index("/")
    return item[:at], item[at:]


def describe(bus, item, picture=None):
    name, path = split(item)
    sni = bus.get_object(name, path, introspect=False)
    props = sni.GetAll(ITEM, dbus_interface=PROPERTIES)
    menu_path = str(props.get("Menu", "/"))
    answer = {"item": item, "menu": menu_path,
              "id": str(props.get("Id", "")), "title": str(props.get("Title", "")),
              "tooltip": plain(props.get("ToolTip", [])),
              "itemIsMenu": bool(props.get("ItemIsMenu", False)),
              "pixmaps": pixmaps(props.get("IconPixmap", [])), "entries": []}
    if picture:
        write_picture(props.get("IconPixmap", []), picture)
    if menu_path not in ("/", "/NO_DBUSMENU"):
        menu = bus.get_object(name, menu_path, introspect=False)
        menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
        _, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                   dbus_interface=MENU)
        answer["entries"] = entries(layout)
    return answer


def handle(bus, request):
    op = request.get("op")
    try:
        item = request["item"]
        if op == "item":
            say(op=op, **describe(bus, item, request.get("picture")))
            return
        name, path = split(item)
        if op == "click":
            menu_path = str(bus.get_object(name, path, introspect=False).Get(
                ITEM, "Menu", dbus_interface=PROPERTIES))
            menu = bus.get_object(name, menu_path, introspect=False)
            # The entry's action may end the item's process: no answer is awaited.
            menu.Event(request["id"], "clicked", dbus.Int32(0, variant_level=1), 0,
                       signature="isvu", dbus_interface=MENU, ignore_reply=True)
        elif op in ("contextmenu", "activate"):
            method = "ContextMenu" if op == "contextmenu" else "Activate"
            bus.get_object(name, path, introspect=False).get_dbus_method(method, ITEM)(
                request.get("x", 0), request.get("y", 0), signature="ii", ignore_reply=True)
        else:
            raise ValueError(f"unknown request {op}")
        bus.flush()
        say(op=op, item=item)
    except Exception as e:  # every request gets its answer
        say(op=op, error=str(e))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        say(op="error", error="the watcher's name is taken")
        return 1
    bus.request_name(f"org.kde.StatusNotifierHost-{os.getpid()}")
    watcher.StatusNotifierHostRegistered()
    loop = GLib.MainLoop()

    def read(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.strip():
            try:
                handle(bus, json.loads(line))
            except ValueError as e:
                say(op="error", error=str(e))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, read)
    say(op="ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
