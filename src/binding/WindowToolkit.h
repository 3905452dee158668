#pragma once
// Ends the window toolkit that OpenCV's highgui started, before the process
// exits.
//
// With OpenCV's Qt back end the first window creates a QApplication on the
// thread that opened it; OpenCV never deletes it. While it lives, Qt runs
// threads of its own (the X event reader, the accessibility bridge's D-Bus
// connection), and those would still be inside Qt when the process's exit
// destroys Qt's static objects. Deleting the application object, on the
// thread that created it, ends them in Qt's own order.
//
// Qt is reached through the dynamic linker only (no build dependency): when
// the process has no Qt loaded, or the application object is not the
// QApplication that OpenCV creates, nothing is done. Call on the thread that
// made the windows, after its last window call: no window may be opened
// afterwards in this process.

namespace WindowToolkit {

// Destroys OpenCV's windows and the toolkit's application object. Returns
// whether there was one to end.
bool end();

} // namespace WindowToolkit
