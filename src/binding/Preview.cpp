#include "Preview.h"

#include "WindowToolkit.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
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
#include <pthread.h>
#endif

namespace Preview {

const char* const windowName = "Brovik";

namespace {

#if defined(__linux__)
// What libX11 says about a display. libX11 is loaded only for these
// questions, so the library does not link against it.
struct XDisplayAnswer {
    bool known = false;  // libX11 was there to ask
    bool opened = false; // the display could be opened
    cv::Size screen;     // size of its default screen
};

XDisplayAnswer askXDisplay(const char* display)
{
    XDisplayAnswer answer;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return answer;
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using DefaultScreen = int (*)(void*);
    using ScreenExtent = int (*)(void*, int);
    auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    auto defaultScreen = reinterpret_cast<DefaultScreen>(dlsym(x11, "XDefaultScreen"));
    auto displayWidth = reinterpret_cast<ScreenExtent>(dlsym(x11, "XDisplayWidth"));
    auto displayHeight = reinterpret_cast<ScreenExtent>(dlsym(x11, "XDisplayHeight"));
    if (openDisplay != nullptr && closeDisplay != nullptr) {
        answer.known = true;
        if (void* connection = openDisplay(display)) {
            answer.opened = true;
            if (defaultScreen != nullptr && displayWidth != nullptr && displayHeight != nullptr) {
                const int screen = defaultScreen(connection);
                answer.screen = cv::Size(displayWidth(connection, screen), displayHeight(connection, screen));
            }
            closeDisplay(connection);
        }
    }
    dlclose(x11);
    return answer;
}
#endif

// Size of the screen the window will open on; empty when unknown.
cv::Size screenSize()
{
#if defined(__linux__)
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
        return askXDisplay(display).screen;
#endif
    return cv::Size();
}

// The window thread and what it shares with the run loop.
class WindowThread {
public:
    WindowThread() : worker(&WindowThread::run, this) {}

    void show(const cv::Mat& image)
    {
        // Asked once per run, before the window opens; outside the lock, as
        // it talks to the display.
        const bool opening = !wanted();
        const cv::Size screen = opening ? screenSize() : cv::Size();
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure.empty())
            throw std::runtime_error(failure);
        if (closedByUser || shutDownAsked)
            return; // the run ends; the window stays closed
        if (opening)
            displaySize = shownSize(image.size(), screen);
        if (displaySize == image.size())
            image.copyTo(pending); // reuses the buffer once it has the size
        else
            scaleForWindow(image, displaySize, pending, halved);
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
            closedByUser = false;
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
        closedByUser = false;
    }

    bool shutDown(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        shutDownAsked = true;
        windowWanted = false;
        framePending = false;
        changed.notify_all();
        if (!changed.wait_for(lock, timeout, [this] { return finished; }))
            return false;
        lock.unlock();
        if (worker.joinable())
            worker.join(); // past its last statement: only the thread's own end is left
        return true;
    }

private:
    void run()
    {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "lq-window");
#endif
        cv::Mat shown;
        bool toolkitStarted = false; // a window was opened, so the toolkit runs
        for (;;) {
            bool showFrame = false;
            bool shouldClose = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock,
                             [this] { return (windowWanted && !closedByUser) || windowOpen || shutDownAsked; });
                if (shutDownAsked && !windowOpen) {
                    lock.unlock();
                    endToolkit(toolkitStarted);
                    return;
                }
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
                        toolkitStarted = true;
                        // Plain window without Qt's tool and status bars.
                        cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
                        setOpen(true);
                    }
                    cv::imshow(windowName, shown);
                }
                int key = -1;
                bool closed = false;
                if (isOpen()) {
                    key = cv::waitKey(5); // runs the window system's events; keys go to the loop
                    // The close button destroys the window inside those events.
                    closed = cv::getWindowProperty(windowName, cv::WND_PROP_VISIBLE) <= 0.0;
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (key != -1)
                    keys.push_back(key);
                if (closed) {
                    closedByUser = true;
                    windowOpen = false;
                    framePending = false;
                    keys.push_back(closedKey);
                }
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

    // The last step of the thread: the toolkit and its threads end here.
    void endToolkit(bool started)
    {
        try {
            if (started)
                WindowToolkit::end();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        inWindowCall = false;
        changed.notify_all();
    }

    bool wanted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return windowWanted;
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
    cv::Mat halved;           // the frame averaged to a whole fraction of its size, for the window
    bool framePending = false;
    bool windowWanted = false; // a run is showing frames
    bool windowOpen = false;   // the window exists (changed on the window thread only)
    bool inWindowCall = false; // the window thread is in OpenCV's window functions
    std::deque<int> keys;
    std::string failure;
    cv::Size displaySize;      // size the frames of this run are shown at
    bool closedByUser = false; // the user closed the window in this run
    bool shutDownAsked = false; // the process ends: no window any more
    bool finished = false;      // the thread has ended the toolkit and returns
    std::thread worker;         // last: starts once the members above exist
};

// Created on first use and never destroyed: the thread stays parked on its
// condition variable when no run shows a window, until shutDown ends it; the
// object stays and keeps later windows shut.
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
    const XDisplayAnswer answer = askXDisplay(display);
    if (answer.known && !answer.opened)
        return std::string("The display ") + display +
               " for the preview window cannot be opened; --nodisplay runs without a window.";
#endif
    return std::string();
}

cv::Size shownSize(cv::Size frameSize, cv::Size screenSize)
{
    if (screenSize.width <= 0 || screenSize.height <= 0 || frameSize.width <= 0 || frameSize.height <= 0)
        return frameSize;
    const double usableWidth = 0.9 * screenSize.width;
    const double usableHeight = 0.9 * screenSize.height;
    if (frameSize.width <= usableWidth && frameSize.height <= usableHeight)
        return frameSize;
    const double factor = std::min(usableWidth / frameSize.width, usableHeight / frameSize.height);
    return cv::Size(std::max(1, static_cast<int>(frameSize.width * factor)),
                    std::max(1, static_cast<int>(frameSize.height * factor)));
}

void scaleForWindow(const cv::Mat& frame, cv::Size size, cv::Mat& out, cv::Mat& work)
{
    const int factor = std::min(frame.cols / std::max(1, size.width), frame.rows / std::max(1, size.height));
    if (factor < 2) {
        cv::resize(frame, out, size, 0, 0, cv::INTER_LINEAR);
        return;
    }
    const cv::Size whole(frame.cols / factor, frame.rows / factor);
    cv::resize(frame(cv::Rect(0, 0, whole.width * factor, whole.height * factor)), work, whole, 0, 0,
               cv::INTER_AREA);
    if (whole == size)
        cv::swap(work, out);
    else
        cv::resize(work, out, size, 0, 0, cv::INTER_LINEAR);
}

void show(const cv::Mat& image) { windowThread().show(image); }

int waitKey(int delayMs) { return windowThread().waitKey(delayMs); }

void close() { windowThread().close(); }

bool shutDown(int timeoutMs) { return windowThread().shutDown(std::chrono::milliseconds(std::max(timeoutMs, 0))); }

} // namespace Preview
