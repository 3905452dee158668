#include "RunLoop.h"

#include "ImageHeader.h"
#include "LandmarkCsv.h"
#include "LoopPictures.h"
#include "ModelError.h"
#include "Options.h"
#include "NumberText.h"
#include "PlaybackClock.h"
#include "Preview.h"
#include "RunControl.h"
#include "hash/Sha256.h"
#include "SharedState.h"
#include "TrackingStage.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int keyEscape = 27;
constexpr int keyRedetect = 100; // 'd'
constexpr int frameWaitMs = 1000;
// The camera wait is taken in slices, so that a stop request is seen soon.
constexpr int frameWaitSliceMs = 50;
// A paced key wait is taken in slices as well.
constexpr int keyWaitSliceMs = 20;

void printLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// --version: the library's version and the tracker model's SHA-256.
int printVersion(const RunOptions& options)
{
    std::printf("Lindquaver %s\n", lindquaver::version());
    std::string hex, error;
    if (!sha256OfFile(options.modelPath, hex, error)) {
        printLine("Tracker model " + error + ".");
        return runModelFiles;
    }
    printLine("Tracker model " + options.modelPath + " SHA-256 " + hex);
    return runEnded;
}

// Empty when frames of this size can be processed, otherwise why not.
std::string frameSizeProblem(double scale, int width, int height, cv::Size& scaledSize)
{
    double scaledWidth = width;
    double scaledHeight = height;
    if (scale != 1.0) {
        scaledWidth = std::floor(scale * width);
        scaledHeight = std::floor(scale * height);
    }
    const std::string from = std::to_string(width) + "x" + std::to_string(height);
    const std::string to = NumberText::fromDouble(scaledWidth) + "x" + NumberText::fromDouble(scaledHeight);
    if (scaledWidth < 1.0 || scaledHeight < 1.0)
        return "Image scaling " + NumberText::fromDouble(scale) + " turns the " + from + " frames into " + to +
               ", which cannot be processed.";
    if (scaledWidth * scaledHeight > static_cast<double>(maxFramePixels)) {
        const std::string limit = " frames, more than the " + std::to_string(maxFramePixels) +
                                  " pixels (4096x4096) a frame may have";
        if (scale == 1.0)
            return "The video or camera gives " + from + limit + "; -s below 1 scales them down.";
        return "Image scaling " + NumberText::fromDouble(scale) + " turns the " + from + " frames into " + to +
               limit + ".";
    }
    scaledSize = cv::Size(static_cast<int>(scaledWidth), static_cast<int>(scaledHeight));
    return std::string();
}

// Says on the error stream what a video could not give (nothing when it
// gave every frame). False when it could not be read to its end.
bool reportVideoLoss(const std::string& path, const VideoReadLoss& loss)
{
    if (loss.endedEarly)
        std::fprintf(stderr, "Video %s could not be read to its end: the reading stopped after frame %lld of the %lld "
                     "frames the file declares.\n", path.c_str(), loss.lastFrame, loss.declaredFrames);
    if (loss.unreadable > 0)
        std::fprintf(stderr, "Video %s: %lld frame%s up to frame %lld could not be read; the others were tracked.\n",
                     path.c_str(), loss.unreadable, loss.unreadable == 1 ? "" : "s", loss.lastFrame);
    std::fflush(stderr);
    return !loss.endedEarly;
}

int runOnce(int argc, const char* const* argv, const LoopHooks& hooks, const RunControl::ActiveRun& run)
{
    // Start-up: options first; nothing is opened before they are known to be usable.
    // A redetect request made while no run was active is dropped.
    SharedState::consumeRedetect();
    RunOptions options;
    if (parseOptions(argc, argv, options) != 0)
        return runBadArguments;
    if (options.showVersion)
        return printVersion(options);
    const std::string problem = checkOptions(options);
    if (!problem.empty()) {
        printLine(problem);
        return runBadArguments;
    }
    SharedState::rememberRunOptions(options);
    const bool fromVideo = !options.videoPath.empty();
    const bool mirror = !fromVideo; // a camera is shown like a mirror, a video as recorded

    // A stop during start-up ends the run before its next step.
    if (run.stopRequested())
        return runEnded;
    TrackingStage stage;
    stage.start(options);
    if (run.stopRequested())
        return runEnded;

    std::unique_ptr<Camera> camera = hooks.openDevice ? std::make_unique<Camera>(hooks.openDevice)
                                                      : std::make_unique<Camera>();
    int device = options.cameraNumber;
    if (fromVideo) {
        device = Camera::videoDevice;
        // A picture declares its size in its header: a frame too large is
        // refused before it is decoded (gigabytes and seconds for one).
        const cv::Size declared = ImageHeader::declaredFirstFrameSize(options.videoPath);
        cv::Size unused;
        const std::string tooLarge =
            declared.empty() ? std::string()
                             : frameSizeProblem(options.imageScale, declared.width, declared.height, unused);
        if (!tooLarge.empty()) {
            printLine(tooLarge);
            return runBadArguments;
        }
        // A stream's open may wait for a silent other side: a stop ends the wait.
        if (!camera->setupVideo(options.videoPath, [&run] { return run.stopRequested(); })) {
            printLine(camera->setupProblem());
            return run.stopRequested() ? runEnded : runNoCamera;
        }
    } else {
        camera->listDevices(true);
        if (!camera->setupDevice(device)) {
            printLine(camera->setupProblem());
            return runNoCamera;
        }
    }

    const int width = camera->width(device);
    const int height = camera->height(device);
    cv::Size scaledSize;
    const std::string sizeProblem = frameSizeProblem(options.imageScale, width, height, scaledSize);
    if (!sizeProblem.empty()) {
        printLine(sizeProblem);
        return runBadArguments;
    }
    cv::Mat frameBuffer(height, width, CV_8UC3, cv::Scalar::all(0)); // black until the first frame

    // Asked only now, so that a missing camera is reported before a missing display.
    if (options.showDisplay && !hooks.show) {
        const std::string reason = Preview::unavailableReason();
        if (!reason.empty()) {
            printLine(reason);
            return runBadArguments;
        }
    }
    if (run.stopRequested())
        return runEnded;

    // The landmarks file is created only now that the run starts: a run that
    // fails at start-up leaves an existing file as it was.
    LandmarkCsvWriter landmarks;
    if (!options.landmarksPath.empty()) {
        std::string error;
        if (!landmarks.open(options.landmarksPath, error)) {
            printLine(error);
            return runBadArguments;
        }
    }
    // Several faces: the form with face ids, one line per face.
    const bool faceLines = options.maxFaces > 1;
    if (!landmarks.writeHeader(stage.landmarkCount(), options.writePose, faceLines)) {
        landmarks.close();
        return runLandmarksLost;
    }
    int result = runEnded;

    std::int64_t tickMark = cv::getTickCount();
    int rateCounter = 0;
    double frameRate = 0.0;

    std::printf("Hot keys: \n\t ESC - quit\n\t d   - Redetect\nStarting \n");
    std::fflush(stdout);

    // Persistent pictures: allocated at the first frame, reused afterwards.
    LoopPictures pictures(options.imageScale, scaledSize, mirror, options.showDisplay);
    char rateBuffer[32];
    std::string rateText;
    rateText.reserve(sizeof rateBuffer);
    bool windowShown = false;
    // The window goes with the run, also when the run ends on an error.
    struct WindowCloser {
        const bool& shown;
        ~WindowCloser()
        {
            if (!shown)
                return;
            try {
                Preview::close();
            } catch (...) {
            }
        }
    } windowCloser{windowShown};
    long long frameIndex = 0;
    const int keyDelayMs = (options.showDisplay || !fromVideo) ? 10 : 0;
    PlaybackClock playback(fromVideo && options.showDisplay ? camera->recordedFrameRate(device) : 0.0);

    auto requestRedetection = [&] {
        stage.requestRedetection();
        if (hooks.redetectionRequested)
            hooks.redetectionRequested();
    };

    while (result == runEnded && !run.stopRequested()) {
        // Without a new camera frame the buffer keeps the last one, which is
        // processed again; a video (a stream, whose next frame may be late)
        // is waited for until its next frame or its end.
        FrameStatus status = FrameStatus::NoNewFrame;
        for (int waited = 0; (fromVideo || waited < frameWaitMs) && !run.stopRequested();
             waited += frameWaitSliceMs) {
            const int slice = fromVideo ? frameWaitSliceMs : std::min(frameWaitSliceMs, frameWaitMs - waited);
            status = camera->copyLatestFrame(device, frameBuffer, slice);
            if (status != FrameStatus::NoNewFrame)
                break;
        }
        if (status == FrameStatus::EndOfStream || run.stopRequested())
            break;

        pictures.prepare(frameBuffer);
        cv::Mat& colour = pictures.colour(); // empty without a window: nothing is drawn
        // A video's frames keep the file's numbers, also past frames it
        // could not decode.
        if (fromVideo)
            frameIndex = camera->videoFrameNumber(device);
        const bool tracked = stage.processFrame(colour, pictures.grey(), frameIndex);
        const bool written = faceLines ? landmarks.writeFaces(frameIndex, stage.faces())
                                       : landmarks.writeFrame(frameIndex, tracked, stage.shape(), stage.pose());
        if (!written)
            result = runLandmarksLost; // the run ends: its output would be lost
        ++frameIndex;

        // Rate over the last ten frames, measured every tenth frame.
        if (rateCounter < 9) {
            ++rateCounter;
        } else {
            const std::int64_t now = cv::getTickCount();
            frameRate = 10.0 / (static_cast<double>(now - tickMark) / cv::getTickFrequency());
            tickMark = now;
            rateCounter = 0;
        }
        if (options.showDisplay) {
            const double shownRate = std::floor(frameRate);
            std::snprintf(rateBuffer, sizeof rateBuffer, "%d frames/sec",
                          shownRate < 1e9 ? static_cast<int>(shownRate) : 999999999);
            rateText.assign(rateBuffer);
            cv::putText(colour, rateText, cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        cv::Scalar(255, 255, 255), 1, cv::LINE_8, false);
            if (hooks.show) {
                hooks.show(colour);
            } else {
                Preview::show(colour);
                windowShown = true;
            }
        }

        // A recording shown in the window plays at its own rate; the wait
        // then lasts until the next frame is due, and a key ends it early.
        int waitMs = keyDelayMs;
        if (playback.paced())
            waitMs = std::max(1, playback.millisecondsUntilNextFrame(PlaybackClock::Clock::now()));
        int key = -1;
        if (hooks.waitKey)
            key = hooks.waitKey(waitMs);
        else if (windowShown) {
            // In slices, so that a stop request ends a long wait soon.
            for (int waited = 0; key == -1 && waited < waitMs && !run.stopRequested(); waited += keyWaitSliceMs)
                key = Preview::waitKey(std::min(keyWaitSliceMs, waitMs - waited));
        } else if (waitMs > 0) {
            run.sleepUnlessStopped(waitMs);
        }
        if (key == keyEscape)
            break;
        if ((key & 0xFF) == keyRedetect)
            requestRedetection();

        if (SharedState::consumeRedetect())
            requestRedetection();
    }

    if (!landmarks.close())
        result = runLandmarksLost;
    if (fromVideo && !reportVideoLoss(options.videoPath, camera->readLoss(device)) && result == runEnded &&
        !run.stopRequested())
        result = runVideoIncomplete;
    return result;
}

} // namespace

const char* runResultText(int result)
{
    switch (result) {
    case runBadArguments:
        return "Parse error of commands.\n";
    case runNoCamera:
        return "Camera not connected.\n";
    case runModelFiles:
        return "Model files could not be read.\n";
    case runAlreadyActive:
        return "Tracker already running.\n";
    case runInternalError:
        return "Tracker stopped by an internal error.\n";
    case runLandmarksLost:
        return "Landmarks file could not be written.\n";
    case runInterrupted:
        return "Tracker interrupted.\n";
    case runVideoIncomplete:
        return "Video could not be read to its end.\n";
    default:
        return nullptr;
    }
}

int runLoop(int argc, const char* const* argv) { return runLoop(argc, argv, LoopHooks()); }

int runLoop(int argc, const char* const* argv, const LoopHooks& hooks)
{
    const RunControl::ActiveRun run;
    if (!run.claimed()) // a run that the ending process refuses ends as one stopped at once
        return RunControl::processEnding() ? runEnded : runAlreadyActive;

    // Everything the run created is released by the time a handler runs.
    try {
        return runOnce(argc, argv, hooks, run);
    } catch (const ModelError&) {
        return runModelFiles; // the reader has printed its error line
    } catch (...) {
        return reportInternalError();
    }
}

void endForProcessExit()
{
    // How long an exit waits for the run to let go of what it holds; longer
    // than the preview window's own bounded close.
    constexpr int runWaitMs = 3000;
    // How long it waits for the window thread to end the toolkit: only a
    // display server that does not answer takes longer than milliseconds.
    constexpr int windowWaitMs = 5000;
    RunControl::endAllRuns();
    RunControl::waitUntilIdle(runWaitMs);
    Preview::shutDown(windowWaitMs);
}

int reportInternalError()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        std::printf("Out of memory.\n");
    } catch (const std::exception& error) {
        std::printf("Error: %s\n", error.what());
    } catch (...) {
        std::printf("Unknown error.\n");
    }
    std::fflush(stdout);
    return runInternalError;
}
