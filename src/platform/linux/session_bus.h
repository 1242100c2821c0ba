// Whether a session bus is set for this program: an address in
// DBUS_SESSION_BUS_ADDRESS, or the socket $XDG_RUNTIME_DIR/bus. Asked
// before GLib is asked for the bus: without one set, GLib would start a bus
// of its own for an X display (dbus-launch), which outlives the program.
#pragma once

namespace quorlin::platform {

bool session_bus_set();

}  // namespace quorlin::platform
