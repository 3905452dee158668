#include "Preview.h"

#include <opencv2/highgui.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace Preview {

const char* const windowName = "Brovik";

namespace {

#if defined(__linux__)
// Asks libX11 whether the display can be opened. libX11 is loaded only for
// this question, so the library does not link against it.
bool canOpenXDisplay(const char* display, bool& known)
{
    known = false;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    bool ok = false;
    if (openDisplay != nullptr && closeDisplay != nullptr) {
        known = true;
        if (void* connection = openDisplay(display)) {
            closeDisplay(connection);
            ok = true;
        }
    }
    dlclose(x11);
    return ok;
}
#endif

// The window thread and what it shares with the run loop.
class WindowThread {
public:
    WindowThread() { std::thread(&WindowThread::run, this).detach(); }

    void show(const cv::Mat& image)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure.empty())
            throw std::runtime_error(failure);
        image.copyTo(pending); // reuses the buffer once it has the size
        framePending = true;
        if (!windowWanted) {
            windowWanted = true;
            keys.clear();
        }
        changed.notify_all();
    }

    int waitKey(int delayMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(delayMs > 0 ? delayMs : 0), [this] { return !keys.empty(); });
        if (keys.empty())
            return -1;
        const int key = keys.front();
        keys.pop_front();
        return key;
    }

    void close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!windowWanted && !windowOpen) {
            failure.clear();
            return;
        }
        windowWanted = false;
        framePending = false;
        changed.notify_all();
        // Until the window is gone and the thread is out of every window
        // call: the window may still be in the making (the first show opens
        // it while the run goes on), and a process that exits right after the
        // run must not find the thread inside the window system. Bounded, so
        // that a stuck window system cannot hold the run's end.
        changed.wait_for(lock, std::chrono::seconds(2), [this] { return !windowOpen && !inWindowCall; });
        keys.clear();
        failure.clear(); // the next run tries again
    }

private:
    void run()
    {
        cv::Mat shown;
        for (;;) {
            bool showFrame = false;
            bool shouldClose = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return windowWanted || windowOpen; });
                if (windowWanted && framePending) {
                    cv::swap(shown, pending);
                    framePending = false;
                    showFrame = true;
                }
                shouldClose = !windowWanted && windowOpen;
                inWindowCall = showFrame || shouldClose || windowOpen;
            }
            try {
                if (shouldClose) {
                    cv::destroyWindow(windowName);
                    cv::waitKey(1);
                    leaveWindowCall(false);
                    continue;
                }
                if (showFrame) {
                    if (!isOpen()) {
                        // Plain window without Qt's tool and status bars.
                        cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
                        setOpen(true);
                    }
                    cv::imshow(windowName, shown);
                }
                int key = -1;
                if (isOpen())
                    key = cv::waitKey(5); // runs the window system's events; keys go to the loop
                std::lock_guard<std::mutex> lock(mutex);
                if (key != -1)
                    keys.push_back(key);
                inWindowCall = false;
                changed.notify_all();
            } catch (const std::exception& error) {
                std::lock_guard<std::mutex> lock(mutex);
                failure = std::string("preview window failed: ") + error.what();
                windowWanted = false;
                windowOpen = false;
                inWindowCall = false;
                changed.notify_all();
            }
        }
    }

    bool isOpen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return windowOpen;
    }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> lock(mutex);
        windowOpen = open;
        changed.notify_all();
    }

    void leaveWindowCall(bool open)
    {
        std::lock_guard<std::mutex> lock(mutex);
        windowOpen = open;
        inWindowCall = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    cv::Mat pending;          // the newest frame not shown yet
    bool framePending = false;
    bool windowWanted = false; // a run is showing frames
    bool windowOpen = false;   // the window exists (changed on the window thread only)
    bool inWindowCall = false; // the window thread is in OpenCV's window functions
    std::deque<int> keys;
    std::string failure;
};

// Created on first use and never destroyed: the thread stays parked on its
// condition variable when no run shows a window, also while the process exits.
WindowThread& windowThread()
{
    static WindowThread* thread = new WindowThread();
    return *thread;
}

} // namespace

std::string unavailableReason()
{
#if defined(__linux__)
    // A platform chosen explicitly (offscreen, wayland, ...) is Qt's business.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0)
        return std::string();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "No display for the preview window (DISPLAY is not set); --nodisplay runs without a window.";
    bool known = false;
    if (!canOpenXDisplay(display, known) && known)
        return std::string("The display ") + display +
               " for the preview window cannot be opened; --nodisplay runs without a window.";
#endif
    return std::string();
}

void show(const cv::Mat& image) { windowThread().show(image); }

int waitKey(int delayMs) { return windowThread().waitKey(delayMs); }

void close() { windowThread().close(); }

} // namespace Preview
