// The focused window's app id (its Wayland app id, or the X11 class), never its title, on the
// shell's session bus connection, with a signal when it changes.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const IFACE = `<node>
  <interface name="com.pelorin.agent.Focus">
    <method name="Get"><arg type="s" direction="out" name="app_id"/></method>
    <signal name="Changed"><arg type="s" name="app_id"/></signal>
  </interface>
</node>`;

class FocusObject {
    Get() {
        const w = global.display.get_focus_window();
        return (w && w.get_wm_class()) || '';
    }
}

export default class FocusExport extends Extension {
    enable() {
        this._object = new FocusObject();
        this._appId = this._object.Get();
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this._object);
        this._dbus.export(Gio.DBus.session, '/com/pelorin/agent/Focus');
        this._focus = global.display.connect('notify::focus-window', () => this._changed());
    }

    disable() {
        global.display.disconnect(this._focus);
        this._dbus.unexport();
        this._dbus = null;
        this._object = null;
    }

    _changed() {
        const appId = this._object.Get();
        if (appId === this._appId) return;
        this._appId = appId;
        this._dbus.emit_signal('Changed', new GLib.Variant('(s)', [appId]));
    }
}
