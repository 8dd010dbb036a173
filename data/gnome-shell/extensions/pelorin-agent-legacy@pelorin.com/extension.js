// The focused window's app id (its Wayland app id, or the X11 class), never its title, on the
// shell's session bus connection, with a signal when it changes.
const { Gio, GLib } = imports.gi;

const IFACE = `<node>
  <interface name="com.pelorin.agent.Focus">
    <method name="Get"><arg type="s" direction="out" name="app_id"/></method>
    <signal name="Changed"><arg type="s" name="app_id"/></signal>
  </interface>
</node>`;

class FocusExport {
    enable() {
        this._appId = this.Get();
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._dbus.export(Gio.DBus.session, '/com/pelorin/agent/Focus');
        this._focus = global.display.connect('notify::focus-window', () => this._changed());
    }

    disable() {
        global.display.disconnect(this._focus);
        this._dbus.unexport();
        this._dbus = null;
    }

    Get() {
        const w = global.display.get_focus_window();
        return (w && w.get_wm_class()) || '';
    }

    _changed() {
        const appId = this.Get();
        if (appId === this._appId) return;
        this._appId = appId;
        this._dbus.emit_signal('Changed', new GLib.Variant('(s)', [appId]));
    }
}

function init() {
    return new FocusExport();
}
