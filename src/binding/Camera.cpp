#include "Camera.h"

#include "NumberText.h"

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
#include <utility>
#include <vector>

void toBgrFrame(const cv::Mat& in, cv::Size size, cv::Mat& out)
{
    out.create(size, CV_8UC3);
    if (in.type() == CV_8UC3 && in.size() == size) {
        in.copyTo(out);
        return;
    }
    // Unusual sources only (grey or 16-bit image sequences, changing sizes);
    // the temporaries here do not matter for the usual 8-bit BGR stream.
    cv::Mat eight;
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

ThreadedCapture::~ThreadedCapture() { stop(); }

bool ThreadedCapture::start(int timeoutMs)
{
    if (worker.joinable())
        return frameSize().area() > 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    worker = std::thread(&ThreadedCapture::run, this);
    std::unique_lock<std::mutex> lock(mutex);
    const bool gotFrame = delivered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                             [this] { return frameNumber > 0 || stopping; });
    const bool ok = gotFrame && frameNumber > 0;
    lock.unlock();
    if (!ok)
        stop();
    return ok;
}

void ThreadedCapture::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    delivered.notify_all();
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
    const bool fresh = delivered.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                          [this] { return frameNumber != copiedNumber || stopping; });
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
            ok = grabber(incoming) && !incoming.empty();
        } catch (...) {
            ok = false;
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping)
            return;
        if (!ok) {
            // The device delivered nothing (busy, unplugged): try again shortly,
            // the reader meanwhile keeps the last picture.
            delivered.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping; });
            continue;
        }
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
                continue;
            }
        }
        ++frameNumber;
        lock.unlock();
        delivered.notify_all();
    }
}

// Device and file sources ------------------------------------------------------

namespace {

// Files, image sequences and pipelines go to the back ends that read them.
// On Linux they are named, so that a path that opens with none of them never
// reaches the camera back ends (gphoto2 keeps memory of every failed open).
bool openWithFileBackends(cv::VideoCapture& capture, const std::string& path)
{
#if defined(__linux__)
    for (const cv::VideoCaptureAPIs api : {cv::CAP_FFMPEG, cv::CAP_IMAGES, cv::CAP_GSTREAMER}) {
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
        if (!openWithFileBackends(capture, path))
            return NotReadable;
        // A rate the file cannot have (a header of garbage) counts as unknown.
        const double rate = capture.get(cv::CAP_PROP_FPS);
        frameRate = std::isfinite(rate) && rate >= 0.1 && rate <= 1000.0 ? rate : 0.0;
        const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
        loss.declaredFrames = std::isfinite(count) && count >= 1.0 && count < 1e12 ? static_cast<long long>(count) : 0;
        if (!readNext())
            return NoFrame;
        size = frame.size();
        pending = true;
        return Opened;
    }

    cv::Size frameSize() const override { return size; }
    double recordedFrameRate() const override { return frameRate; }

    FrameStatus copyLatest(cv::Mat& buffer, int) override
    {
        if (!pending && !readNext())
            return FrameStatus::EndOfStream;
        pending = false;
        toBgrFrame(frame, size, buffer);
        return FrameStatus::Copied;
    }

    long long frameNumber() const override { return loss.lastFrame; }
    VideoReadLoss readLoss() const override { return loss; }

private:
    // A frame that fails to decode (a damaged block of the file) makes one
    // read fail, and the reads after it go on; at the file's end every read
    // fails (in about half a millisecond). So the reading ends after a
    // number of failures in a row: short past the end the file declares
    // (or when it declares none), about ten seconds of frames before it (a
    // zeroed 100 kB block of an MP4 costs about 50 frames).
    static constexpr int failuresAtTheEnd = 25;
    static constexpr int failuresBeforeTheEnd = 300;

    // Reads the next frame that decodes; false at the end.
    bool readNext()
    {
        int failures = 0;
        while (!capture.read(frame) || frame.empty()) {
            const bool beforeDeclaredEnd = loss.declaredFrames > 0 && loss.lastFrame + 1 < loss.declaredFrames;
            if (++failures < (beforeDeclaredEnd ? failuresBeforeTheEnd : failuresAtTheEnd))
                continue;
            // The file's frame count, where it gives one, is exact for MP4
            // and AVI and an estimate from the duration for some others.
            const long long declared = loss.declaredFrames;
            loss.endedEarly = declared > 0 && declared - (loss.lastFrame + 1) > std::max(2LL, declared / 100);
            return false;
        }
        damaged = damaged || failures > 0;
        long long number = loss.lastFrame + 1 + (frameRate > 0.0 ? 0 : failures);
        // After a gap the frames keep the numbers their time stamps give
        // (a failed read stands for one frame or several); a file without
        // failures is numbered frame by frame, as its stamps need not be
        // regular. Frames given out at the end without a stamp (0) follow
        // the last one.
        if (frameRate > 0.0 && (damaged || loss.lastFrame < 0)) {
            const double ms = capture.get(cv::CAP_PROP_POS_MSEC);
            const bool stamped = std::isfinite(ms) && ms > 0.0 && ms < 1e15;
            if (loss.lastFrame < 0)
                firstStampMs = stamped ? ms : 0.0;
            else if (stamped && ms > firstStampMs)
                number = std::max(number, std::llround((ms - firstStampMs) * frameRate / 1000.0));
        }
        loss.unreadable += number - (loss.lastFrame + 1);
        loss.lastFrame = number;
        return true;
    }

    cv::VideoCapture capture;
    cv::Mat frame;
    cv::Size size;
    bool pending = false;
    bool damaged = false;      // a read has failed before the last frame
    double frameRate = 0.0;
    double firstStampMs = 0.0; // the time stamp of frame 0
    VideoReadLoss loss;
};

} // namespace

std::unique_ptr<FrameSource> openCaptureDevice(int index)
{
    if (index < 0)
        return nullptr;
    auto capture = std::make_shared<cv::VideoCapture>();
#if defined(__linux__)
    const int api = cv::CAP_V4L2;
#else
    const int api = cv::CAP_ANY;
#endif
    if (!capture->open(index, api) || !capture->isOpened())
        return nullptr;
    auto source = std::make_unique<ThreadedCapture>([capture](cv::Mat& frame) { return capture->read(frame); });
    if (!source->start(3000))
        return nullptr;
    return source;
}

std::unique_ptr<FrameSource> openVideoFile(const std::string& path, std::string* why)
{
    std::string reason;
    std::unique_ptr<VideoFileSource> source;
    // A plain file name that names no file is not handed to OpenCV, whose
    // back ends would each complain about it; patterns, URLs and pipelines are.
    namespace fs = std::filesystem;
    std::error_code error;
    const bool plainName = path.find_first_of("%!") == std::string::npos && path.find("://") == std::string::npos;
    if (path.empty())
        reason = "no file name";
    else if (plainName && !fs::exists(path, error))
        reason = "no such file";
    else if (plainName && fs::is_directory(path, error))
        reason = "it is a directory";
    else {
        source = std::make_unique<VideoFileSource>();
        switch (source->open(path)) {
        case VideoFileSource::Opened: break;
        case VideoFileSource::NotReadable: reason = "OpenCV reads no video or image sequence from it"; break;
        case VideoFileSource::NoFrame: reason = "it has no frame that OpenCV can decode"; break;
        }
    }
    if (reason.empty())
        return source;
    if (why != nullptr)
        *why = reason;
    return nullptr;
}

// Camera -----------------------------------------------------------------------

Camera::Camera() : deviceOpener(openCaptureDevice) {}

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
    for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0)
            continue;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int number = 0;
        if (NumberText::toNumber(name.c_str() + 5, number) == NumberText::Parse::Ok)
            found.emplace_back(number, name);
    }
    std::sort(found.begin(), found.end());
#endif
    if (print) {
        std::printf("Capture devices:\n");
        for (const auto& device : found) {
            std::string label;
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
    devices.erase(index);
    problem.clear();
    std::unique_ptr<FrameSource> source = deviceOpener ? deviceOpener(index) : nullptr;
    if (!source || source->frameSize().area() <= 0) {
        problem = "Camera " + std::to_string(index) + " could not be set up: ";
#if defined(__linux__)
        std::error_code error;
        const std::string node = "/dev/video" + std::to_string(index);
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

bool Camera::setupVideo(const std::string& path)
{
    devices.erase(videoDevice);
    problem.clear();
    std::string why;
    std::unique_ptr<FrameSource> source = openVideoFile(path, &why);
    if (!source || source->frameSize().area() <= 0) {
        problem = "Video " + path + " could not be opened: " + (why.empty() ? "it has no frames" : why) + ".";
        return false;
    }
    devices[videoDevice] = std::move(source);
    return true;
}

int Camera::width(int index) const
{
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

long long Camera::frameNumber(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? -1 : it->second->frameNumber();
}

VideoReadLoss Camera::readLoss(int index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? VideoReadLoss() : it->second->readLoss();
}

FrameStatus Camera::copyLatestFrame(int index, cv::Mat& buffer, int timeoutMs)
{
    const auto it = devices.find(index);
    if (it == devices.end())
        return FrameStatus::NoNewFrame;
    return it->second->copyLatest(buffer, timeoutMs);
}
