#pragma once
// Camera layer over OpenCV's video I/O. Frames reach the caller top-down in
// blue-green-red order, 8-bit, 3 channels.
//
// A live camera is read on a thread of its own that keeps only the latest
// frame (ThreadedCapture); a video file or image sequence is read in step
// with the caller, one frame per copy; a stream (an address, a named pipe)
// on a thread of its own, in order, one frame ahead (StreamSource). Camera holds the set-up devices by
// index; the way devices are opened can be replaced (tests simulate cameras
// that way).

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum class FrameStatus {
    Copied,      // a frame not copied before is in the buffer
    NoNewFrame,  // nothing new within the wait; the buffer is unchanged
    EndOfStream, // a file source has no more frames; the buffer is unchanged
};

// What a video file could not give, complete once its source has returned
// EndOfStream.
struct VideoReadLoss {
    long long declaredFrames = 0; // frames the file says it has; 0 when it does not say
    long long lastFrame = -1;     // the number of the last frame read
    long long unreadable = 0;     // frames up to it that could not be decoded
    bool endedEarly = false;      // the reading stopped well before the end the file declares
};

// One opened device or file.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual cv::Size frameSize() const = 0;
    // The rate at which a recording was made; 0 for a live source or when
    // the file does not say.
    virtual double recordedFrameRate() const { return 0.0; }
    // Copies the next frame into buffer (frameSize(), CV_8UC3), waiting at
    // most timeoutMs for one that has not been copied yet.
    virtual FrameStatus copyLatest(cv::Mat& buffer, int timeoutMs) = 0;
    // A file source: the file's own number of the frame copied last (frames
    // that could not be decoded keep their numbers); -1 for a live source.
    virtual long long videoFrameNumber() const { return -1; }
    // A file source: what it could not read (see VideoReadLoss).
    virtual VideoReadLoss readLoss() const { return VideoReadLoss(); }
};

// Brings any frame OpenCV hands out (grey, BGRA, 16-bit, other size) to an
// 8-bit BGR frame of the given size in out.
void toBgrFrame(const cv::Mat& in, cv::Size size, cv::Mat& out);

// Runs a grabber on a thread of its own and keeps the latest frame it made.
class ThreadedCapture : public FrameSource {
public:
    // Fills its argument with the next frame; false when none could be had
    // (it is called again after a short pause). May block.
    using Grabber = std::function<bool(cv::Mat&)>;

    explicit ThreadedCapture(Grabber grabber);
    ~ThreadedCapture() override; // stops the thread and waits for it
    ThreadedCapture(const ThreadedCapture&) = delete;
    ThreadedCapture& operator=(const ThreadedCapture&) = delete;

    // Starts the thread; true once a first frame has arrived within timeoutMs.
    bool start(int timeoutMs);
    void stop();

    cv::Size frameSize() const override;
    FrameStatus copyLatest(cv::Mat& buffer, int timeoutMs) override;

private:
    void run();

    Grabber grabber;
    std::thread worker;
    mutable std::mutex mutex;
    std::condition_variable delivered;
    bool stopping = false;
    cv::Mat latest;               // guarded by mutex
    std::uint64_t frameNumber = 0; // frames delivered so far, guarded by mutex
    std::uint64_t copiedNumber = 0; // frameNumber at the last copy (caller's side)
};

// Opens capture device index (V4L2 on Linux) and starts reading it; nullptr
// when it does not open or delivers no frame.
std::unique_ptr<FrameSource> openCaptureDevice(int index);
// Opens a video file or image sequence (anything cv::VideoCapture opens by
// name) and reads its first frame; nullptr when that fails, with the reason
// (a few words, no full stop) in why when given. Frames are read in order,
// on past frames that fail to decode (VideoFrameReader). An address
// (rtsp://, http://, ...) or a named pipe is a stream, opened and read by
// FFmpeg alone on a thread the caller can leave (StreamSource): the wait for
// its open ends when stopped() holds (polled every 20 ms), with the reason
// "the run was stopped while it waited for it".
std::unique_ptr<FrameSource> openVideoFile(const std::string& path, std::string* why = nullptr,
                                           const std::function<bool()>& stopped = nullptr);

class Camera {
public:
    using DeviceOpener = std::function<std::unique_ptr<FrameSource>(int index)>;
    // Slot under which setupVideo keeps the file source.
    static constexpr int videoDevice = -1;

    Camera();                                 // no device open; devices via openCaptureDevice
    explicit Camera(DeviceOpener deviceOpener); // devices come from deviceOpener
    ~Camera();                                // stops and releases every device set up
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Prints the capture devices found and their count (on Linux the
    // /dev/video* nodes); returns the count.
    int listDevices(bool print) const;
    // True when the device is open and delivering frames.
    bool setupDevice(int index);
    // Sets up a video file as device videoDevice (openVideoFile).
    bool setupVideo(const std::string& path, const std::function<bool()>& stopped = nullptr);
    // After a failed set-up: what failed, one line without line end
    // ("Video clip.mp4 could not be opened: no such file.").
    const std::string& setupProblem() const { return problem; }
    int width(int index) const;  // 0 for a device not set up
    int height(int index) const;
    double recordedFrameRate(int index) const; // see FrameSource; 0 for a device not set up
    long long videoFrameNumber(int index) const; // see FrameSource; -1 for a device not set up
    VideoReadLoss readLoss(int index) const;   // see FrameSource
    // Waits at most timeoutMs for a frame of the device not yet copied and
    // copies it into buffer, which must be width x height CV_8UC3.
    FrameStatus copyLatestFrame(int index, cv::Mat& buffer, int timeoutMs = 1000);

private:
    DeviceOpener deviceOpener;
    std::map<int, std::unique_ptr<FrameSource>> devices;
    std::string problem;
};
