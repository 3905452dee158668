#pragma once
// The preview window "Brovik" and its key wait.
//
// Every window call runs on one thread of the library's own that lives until
// the process ends it (shutDown): OpenCV's Qt back end binds its application object to
// the thread that first used it, and a later run from another host thread
// would otherwise block for ever. The run loop hands frames to that thread
// and takes the keys it collects.

#include <opencv2/core.hpp>

#include <string>

namespace Preview {

extern const char* const windowName;

// What waitKey reports once the user has closed the window (its close
// button, or the window manager's close): the key ESC, so that the run ends
// as after ESC. The window stays closed until the run's close().
constexpr int closedKey = 27;

// Size at which a frame is shown on a screen of screenSize: the frame's own
// when it fits into nine tenths of the screen in both directions (room for
// the window's frame and the desktop's panels), otherwise scaled down, with
// its aspect kept, to fit there. An empty screenSize (unknown): the frame's.
cv::Size shownSize(cv::Size frameSize, cv::Size screenSize);

// The frame scaled down to `size` for the window at little cost: to a whole
// fraction of its size by pixel averaging (OpenCV's fast path for whole
// factors; the few last columns and rows a factor does not take are left
// out), then by linear interpolation, which scales by less than two there
// and so leaves no aliasing: at 3840 x 2160 to 1728 x 972, 5.5 ms on one
// core against 32 ms for area averaging at the fractional factor.
// `work` is storage kept from frame to frame.
void scaleForWindow(const cv::Mat& frame, cv::Size size, cv::Mat& out, cv::Mat& work);

// Empty when a window can be opened here; otherwise why not (one line, no
// line end). The Qt back end ends the process when it finds no display, so
// the run asks first.
std::string unavailableReason();

// Shows a copy of the image, scaled to shownSize on a frame larger than the
// screen; the first call of a run opens the window, sized to the picture.
// Throws std::runtime_error when the window failed.
void show(const cv::Mat& image);
// Waits up to delayMs for a key pressed in the window; -1 when none came.
int waitKey(int delayMs);
// Closes the window if it is open and forgets pending keys.
void close();

// For a process that is about to exit: closes the window, ends the window
// toolkit on the window thread (WindowToolkit::end: no thread of the toolkit
// is left) and ends that thread. Waits at most timeoutMs; true once the
// thread has ended. Afterwards no window opens in this process: show does
// nothing, waitKey returns -1.
bool shutDown(int timeoutMs);

} // namespace Preview
