#pragma once
// What the desktop's own libraries (GTK and GLib, which the file dialog loads at run time) have to
// say goes into the program's log file instead of onto the terminal the program was started from.

#include <string>

namespace tessaly {

// Where the program's log is kept: tessaly.log in the user's state folder (XDG_STATE_HOME, else
// ~/.local/state), under tessaly/; "" without a home.
std::string ProgramLogPath();

// From now on, the messages of the desktop libraries' dialog domains (Gtk, Gdk, GLib, GLib-GObject,
// GLib-GIO, GdkPixbuf, Pango, Atk) go into the program's log, errors and critical faults among them;
// other domains keep GLib's own handling. Loads GLib when the system has it; does nothing without it.
// Safe to call again.
void RouteDesktopLibraryLog();

}  // namespace tessaly
