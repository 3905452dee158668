/*
 * Turns capture devices, video files and streams into sources that hand out 8-bit BGR frames of
 * one fixed size, and keeps the sources in a map by index. A live device runs through a grabber
 * thread that overwrites one shared picture under a mutex, so a slow reader skips frames. A file
 * is decoded inside the reader's own call, so it loses none to timing. Opening a source reads its
 * first frame before success is reported, because that frame settles the size to which later ones
 * are scaled. Failed set-ups leave their slot empty and a sentence in problem.
 */
#include "Camera.h"

#include "FfmpegVideo.h"
#include "NumberText.h"
#include "StreamSource.h"
#include "VideoFrameReader.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

void toBgrFrame(const cv::Mat& in, cv::Size size, cv::Mat& out)
{
    // Keeps the existing storage when size and type already fit, so a caller's preallocated buffer
    // is written in place.
    out.create(size, CV_8UC3);
    if (in.type() == CV_8UC3 && in.size() == size) {
        in.copyTo(out);
        return;
    }
    // Unusual sources only (grey or 16-bit image sequences, changing sizes);
    // the temporaries here do not matter for the usual 8-bit BGR stream.
    cv::Mat eight;
    // Brings the value range to 0..255: 16-bit 65535 / 257 gives 255, and floating point is taken
    // as 0..1, so 1.0 gives 255. Other depths are not scaled, and values outside 0..255 are
    // clamped.
    if (in.depth() == CV_8U)
        eight = in;
    else if (in.depth() == CV_16U)
        in.convertTo(eight, CV_8U, 1.0 / 257.0);
    else if (in.depth() == CV_32F || in.depth() == CV_64F)
        in.convertTo(eight, CV_8U, 255.0);
    else
        in.convertTo(eight, CV_8U);
    cv::Mat bgr;
    if (eight.channels() == 1)
        cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
    else if (eight.channels() == 4)
        cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
    else if (eight.channels() == 3)
        bgr = eight;
    else {
        // Two channels, or more than four, have no colour conversion here: the first channel is
        // shown as grey.
        cv::Mat first;
        cv::extractChannel(eight, first, 0);
        cv::cvtColor(first, bgr, cv::COLOR_GRAY2BGR);
    }
    if (bgr.size() == size)
        bgr.copyTo(out);
    else
        cv::resize(bgr, out, size, 0, 0, cv::INTER_LINEAR);
}

// ThreadedCapture ------------------------------------------------------------

ThreadedCapture::ThreadedCapture(Grabber grabber) : grabber(std::move(grabber)) {}

// The thread has to be joined before the members it uses are destroyed; destroying a joinable
// std::thread would also end the program.
ThreadedCapture::~ThreadedCapture() { stop(); }

bool ThreadedCapture::start(int timeoutMs)
{
    // A repeated call starts no second thread; it reports whether a picture is already there.
    if (worker.joinable())
        return frameSize().area() > 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    worker = std::thread(&ThreadedCapture::run, this);
    std::unique_lock<std::mutex> lock(mutex);
    // The wait also ends on stopping, hence the second look at frameNumber below. A frame that
    // arrived before this point satisfies the condition at once, so no notification can be missed.
    const bool gotFrame = delivered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                             [this] { return frameNumber > 0 || stopping; });
    const bool ok = gotFrame && frameNumber > 0;
    // stop() takes the same mutex and then joins, so calling it with the lock held would deadlock.
    lock.unlock();
    if (!ok)
        stop();
    return ok;
}

void ThreadedCapture::stop()
{
    {
        // Setting the flag under the mutex keeps a waiting thread from testing its condition,
        // missing the change and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    delivered.notify_all();
    // Joined without the lock, because run() needs it to see the flag. A grabber that is blocking
    // holds this up until it returns. The joinable test makes a second stop() harmless.
    if (worker.joinable())
        worker.join();
}

cv::Size ThreadedCapture::frameSize() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return latest.size();
}

FrameStatus ThreadedCapture::copyLatest(cv::Mat& buffer, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Compares numbers, not pictures: with frame 4 copied last and 7 delivered since, 7 is copied
    // and 5 and 6 are skipped. A negative timeout counts as 0, a mere look.
    const bool fresh = delivered.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                          [this] { return frameNumber != copiedNumber || stopping; });
    // Woken by stopping with nothing new. A frame delivered before the stop but not yet copied is
    // still handed out.
    if (!fresh || frameNumber == copiedNumber)
        return FrameStatus::NoNewFrame;
    // The first frame fixes the size; later frames of another size are scaled to it.
    toBgrFrame(latest, buffer.empty() ? latest.size() : buffer.size(), buffer);
    copiedNumber = frameNumber;
    return FrameStatus::Copied;
}

void ThreadedCapture::run()
{
    cv::Mat incoming;
    cv::Size firstSize;
    for (;;) {
        bool ok = false;
        try {
            // Called without the lock, as it may block for a whole frame interval or longer;
            // readers can copy the previous picture meanwhile. An exception counts as a failed
            // grab, since one leaving the thread would end the program.
            ok = grabber(incoming) && !incoming.empty();
        } catch (...) {
            ok = false;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Looked at after the grab, so a frame that arrives during a stop is dropped.
        if (stopping)
            return;
        if (!ok) {
            // The device delivered nothing (busy, unplugged): try again shortly,
            // the reader meanwhile keeps the last picture.
            delivered.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping; });
            continue;
        }
        // Later frames are brought to this size, so frameSize() stays constant for callers that
        // allocated by it.
        if (frameNumber == 0)
            firstSize = incoming.size();
        if (incoming.size() == firstSize) {
            // Hand the new frame over by exchanging buffers; the grabber then
            // fills the old one outside the lock.
            cv::swap(latest, incoming);
        } else {
            try {
                toBgrFrame(incoming, firstSize, latest);
            } catch (...) {
                // The number is not raised for a frame that could not be converted, so no reader
                // takes it for a new one. Leaving the scope releases the lock.
                continue;
            }
        }
        ++frameNumber;
        // Unlocked before the notification, so that the woken reader does not run straight into a
        // held mutex.
        lock.unlock();
        delivered.notify_all();
    }
}

// Device and file sources ------------------------------------------------------

namespace {

// How often the wait for a stream's open looks at the stop request.
constexpr int openWaitSliceMs = 20;

// Files, image sequences and pipelines go to the back ends that read them.
// On Linux they are named, so that a path that opens with none of them never
// reaches the camera back ends (gphoto2 keeps memory of every failed open).
bool openWithFileBackends(cv::VideoCapture& capture, const std::string& path)
{
#if defined(__linux__)
    for (const cv::VideoCaptureAPIs api : {cv::CAP_FFMPEG, cv::CAP_IMAGES, cv::CAP_GSTREAMER}) {
        // A back end that this OpenCV build lacks is passed over.
        if (!cv::videoio_registry::hasBackend(api))
            continue;
        if (capture.open(path, api) && capture.isOpened())
            return true;
    }
    return false;
#else
    return capture.open(path) && capture.isOpened();
#endif
}

class VideoFileSource : public FrameSource {
public:
    enum Opening { Opened, NotReadable, NoFrame };

    Opening open(const std::string& path)
    {
        // The three outcomes let the caller tell a file that no back end opens from one that opens
        // but yields no picture.
        if (!openWithFileBackends(capture, path))
            return NotReadable;
        // A file that stops answering is no case here: no read time limit.
        reader = std::make_unique<VideoFrameReader>(capture, std::numeric_limits<double>::infinity());
        if (!reader->next(frame))
            return NoFrame;
        size = frame.size();
        // The frame read for its size is also the first one to deliver; without this mark the
        // reader would lose frame one.
        pending = true;
        return Opened;
    }

    cv::Size frameSize() const override { return size; }
    double recordedFrameRate() const override { return reader ? reader->frameRate() : 0.0; }

    FrameStatus copyLatest(cv::Mat& buffer, int) override
    {
        // The first call hands out the frame that open() read, later calls decode the next one.
        // Needs a successful open(), as reader is null before it. The timeout is ignored: decoding
        // takes as long as it takes.
        if (!pending && !reader->next(frame))
            return FrameStatus::EndOfStream;
        pending = false;
        toBgrFrame(frame, size, buffer);
        return FrameStatus::Copied;
    }

    long long videoFrameNumber() const override { return reader ? reader->loss().lastFrame : -1; }
    VideoReadLoss readLoss() const override { return reader ? reader->loss() : VideoReadLoss(); }

private:
    cv::VideoCapture capture;
    // Declared after capture, which it is given, so it is destroyed first.
    std::unique_ptr<VideoFrameReader> reader;
    cv::Mat frame;
    cv::Size size;
    bool pending = false;
};

// A stream, opened on its own thread: waits in slices until it has opened,
// failed, or stopped() holds.
std::unique_ptr<FrameSource> openStream(const std::string& path, bool namedPipe, const std::function<bool()>& stopped,
                                        std::string& reason)
{
    auto source = std::make_unique<StreamSource>(path, namedPipe);
    for (;;) {
        switch (source->waitForOpen(openWaitSliceMs, reason)) {
        case StreamSource::Opening::Opened: return source;
        case StreamSource::Opening::Failed: return nullptr;
        case StreamSource::Opening::Pending: break;
        }
        // Asked after the open's state, so a stream that has just opened is returned even when a
        // stop is requested. An empty stopped means waiting until the open succeeds or fails.
        if (stopped && stopped()) {
            reason = "the run was stopped while it waited for it";
            return nullptr; // the source's thread ends by itself
        }
    }
}

} // namespace

std::unique_ptr<FrameSource> openCaptureDevice(int index)
{
    if (index < 0)
        return nullptr;
    // Shared because std::function needs a copyable callable; the grabber's copy keeps the device
    // open as long as the source lives.
    auto capture = std::make_shared<cv::VideoCapture>();
#if defined(__linux__)
    const int api = cv::CAP_V4L2;
#else
    const int api = cv::CAP_ANY;
#endif
    if (!capture->open(index, api) || !capture->isOpened())
        return nullptr;
    auto source = std::make_unique<ThreadedCapture>([capture](cv::Mat& frame) { return capture->read(frame); });
    // Allows three seconds for the first frame. On failure start() has already joined the thread,
    // and the device is released with the source.
    if (!source->start(3000))
        return nullptr;
    return source;
}

std::unique_ptr<FrameSource> openVideoFile(const std::string& path, std::string* why,
                                           const std::function<bool()>& stopped)
{
    std::string reason;
    std::unique_ptr<FrameSource> source;
    // A plain file name that names no file is not handed to OpenCV, whose
    // back ends would each complain about it; patterns, URLs and pipelines are.
    namespace fs = std::filesystem;
    // The overloads taking an error code do not throw for a failed query; a path whose state
    // cannot be determined is then reported as missing.
    std::error_code error;
    const bool address = path.find("://") != std::string::npos;
    // A % marks a numbered sequence such as img_%03d.png and a ! a pipeline. Neither names a file
    // that could be checked for existence.
    const bool plainName = path.find_first_of("%!") == std::string::npos && !address;
    const bool throughPipeline = path.find('!') != std::string::npos;
    if (path.empty())
        reason = "no file name";
    else if (plainName && !fs::exists(path, error))
        reason = "no such file";
    else if (plainName && fs::is_directory(path, error))
        reason = "it is a directory";
    else if (address || (plainName && fs::is_fifo(path, error)))
        source = openStream(path, !address, stopped, reason);
    else {
        // FFmpeg's libraries directly where they read the file (a container
        // or an image sequence); anything else OpenCV's readers try.
        auto direct = std::make_unique<FfmpegVideoFile>();
        if (!throughPipeline && direct->open(path))
            return direct;
        auto file = std::make_unique<VideoFileSource>();
        switch (file->open(path)) {
        case VideoFileSource::Opened: source = std::move(file); break;
        case VideoFileSource::NotReadable: reason = "OpenCV reads no video or image sequence from it"; break;
        case VideoFileSource::NoFrame: reason = "it has no frame that OpenCV can decode"; break;
        }
    }
    if (source)
        return source;
    // Written on failure alone; after a success the caller's string is unchanged.
    if (why != nullptr)
        *why = reason;
    return nullptr;
}

// Camera -----------------------------------------------------------------------

Camera::Camera() : deviceOpener(openCaptureDevice) {}

// An empty opener is accepted: setupDevice then fails with a message.
Camera::Camera(DeviceOpener deviceOpener) : deviceOpener(std::move(deviceOpener)) {}

Camera::~Camera()
{
    // Sources stop their threads and release their devices as they go.
    devices.clear();
}

int Camera::listDevices(bool print) const
{
    std::vector<std::pair<int, std::string>> found;
#if defined(__linux__)
    namespace fs = std::filesystem;
    std::error_code error;
    // A failed step sets error, which ends the loop with the devices found so far.
    for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Needs at least one character after the prefix, so a node called just video is left out.
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0)
            continue;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int number = 0;
        if (NumberText::toNumber(name.c_str() + 5, number) == NumberText::Parse::Ok)
            found.emplace_back(number, name);
    }
    // Directory order is arbitrary. Sorting by the number puts 2 before 10, which sorting by name
    // would not.
    std::sort(found.begin(), found.end());
#endif
    if (print) {
        std::printf("Capture devices:\n");
        for (const auto& device : found) {
            std::string label;
            // If this file cannot be opened, label stays empty and the line is printed without a
            // name.
            std::ifstream nameFile("/sys/class/video4linux/" + device.second + "/name");
            std::getline(nameFile, label);
            if (label.empty())
                std::printf("  %d: /dev/%s\n", device.first, device.second.c_str());
            else
                std::printf("  %d: /dev/%s (%s)\n", device.first, device.second.c_str(), label.c_str());
        }
        std::printf("%d capture device%s found\n", static_cast<int>(found.size()), found.size() == 1 ? "" : "s");
        std::fflush(stdout);
    }
    return static_cast<int>(found.size());
}

bool Camera::setupDevice(int index)
{
    // The old source goes first, because a device still held open may refuse a second open. A
    // failed set-up therefore does not bring the previous one back.
    devices.erase(index);
    problem.clear();
    std::unique_ptr<FrameSource> source = deviceOpener ? deviceOpener(index) : nullptr;
    if (!source || source->frameSize().area() <= 0) {
        problem = "Camera " + std::to_string(index) + " could not be set up: ";
#if defined(__linux__)
        std::error_code error;
        const std::string node = "/dev/video" + std::to_string(index);
        // Tells a missing node from a device that exists but is busy or silent.
        if (!std::filesystem::exists(node, error)) {
            problem += "there is no " + node + ".";
            return false;
        }
#endif
        problem += "it did not open or delivered no frame.";
        return false;
    }
    devices[index] = std::move(source);
    return true;
}

bool Camera::setupVideo(const std::string& path, const std::function<bool()>& stopped)
{
    devices.erase(videoDevice);
    problem.clear();
    std::string why;
    std::unique_ptr<FrameSource> source = openVideoFile(path, &why, stopped);
    // An opened source without a picture size gives no reason of its own, hence the substitute
    // text below.
    if (!source || source->frameSize().area() <= 0) {
        problem = "Video " + path + " could not be opened: " + (why.empty() ? "it has no frames" : why) + ".";
        return false;
    }
    devices[videoDevice] = std::move(source);
    return true;
}

int Camera::width(int index) const
{
    // Looked up with find, as operator[] would insert a null source for an unknown index.
    const auto it = devices.find(index);
    return it == devices.end() ? 0 : it->second->frameSize().width;
}

int Camera::height(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? 0 : it->second->frameSize().height;
}

double Camera::recordedFrameRate(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? 0.0 : it->second->recordedFrameRate();
}

long long Camera::videoFrameNumber(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? -1 : it->second->videoFrameNumber();
}

VideoReadLoss Camera::readLoss(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? VideoReadLoss() : it->second->readLoss();
}

FrameStatus Camera::copyLatestFrame(int index, cv::Mat& buffer, int timeoutMs)
{
    const auto it = devices.find(index);
    // Returns at once, without waiting out timeoutMs, and leaves buffer as it was.
    if (it == devices.end())
        return FrameStatus::NoNewFrame;
    return it->second->copyLatest(buffer, timeoutMs);
}
