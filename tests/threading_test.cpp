// Hand-overs between threads: the published shape and status, the redetect
// flag, the capture thread's latest frame, a stream's frames and its
// abandoned open, the one-run guard, stop requests, the host's own frames
// beside runs and the detection worker's jobs. Built and run with
// ThreadSanitizer by scripts/test-tsan.sh.

#include "Camera.h"
#include "detect/DetectionWorker.h"
#include "detect/DetectorBuilder.h"
#include "FaceData.h"
#include "FrameFeed.h"
#include "LoopFakes.h"
#include "RunControl.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "StreamSource.h"
#include "SyntheticTracker.h"
#include "TestClips.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Landmarks per shape in the two publishing tests. A shape is one column of 2 * 68 = 136 doubles,
// the x values first and then the y values.
constexpr int landmarks = 68;

// Every landmark of shape k is at (k, -k): a read that mixes two shapes shows.
void fillShape(cv::Mat& shape, int k)
{
    // For k = 3, rows 0 to 67 hold 3 and rows 68 to 135 hold -3, so a reader must get the pair (3,
    // -3) 68 times.
    shape.rowRange(0, landmarks).setTo(static_cast<double>(k));
    shape.rowRange(landmarks, 2 * landmarks).setTo(static_cast<double>(-k));
}

// Reads the published shape until stop; counts reads that were not n
// complete pairs of one shape.
void readShapes(const std::atomic<bool>& stop, int expectedCount, std::atomic<int>& bad, std::atomic<int>& reads)
{
    std::vector<double> xy;
    while (!stop.load()) {
        const int n = SharedState::readPublishedShape(xy);
        // The published copy comes back interleaved, x0, y0, x1, y1 and so on, unlike the column
        // it was written from. The size is checked first, so xy[0] below is read only when the
        // values are there.
        bool ok = n == expectedCount && xy.size() == static_cast<size_t>(2 * n);
        for (int i = 0; ok && i < n; ++i)
            ok = xy[2 * i] == xy[0] && xy[2 * i + 1] == -xy[0];
        if (!ok)
            ++bad;
        // Counted after the check, so a test that waits for a number of reads knows that as many
        // were judged.
        ++reads;
        // Sets the flag from several threads while the writer, or a run, consumes it.
        SharedState::requestRedetect();
    }
}

} // namespace

TEST(Threads, PublishedShapeIsReadAsCompletePairsWhileWritten)
{
    // Bound before the readers start, because they count any read without 68 pairs as bad, even
    // one made before the first shape is published.
    SharedState::bindPublishedShape(landmarks);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> readers;
    // std::thread copies its arguments and atomics can't be copied, so the shared ones go in as
    // reference wrappers.
    for (int r = 0; r < 3; ++r)
        readers.emplace_back(readShapes, std::cref(stop), landmarks, std::ref(bad), std::ref(reads));
    cv::Mat shape(2 * landmarks, 1, CV_64F);
    for (int k = 0; k < 20000; ++k) {
        fillShape(shape, k);
        SharedState::publishShape(shape);
        // The answer isn't needed here. The call clears the flag while the readers set it, so both
        // sides of it run at the same time.
        SharedState::consumeRedetect();
    }
    // The writer may be done before the readers have had much time. Waiting for 100 reads over the
    // three of them keeps the check of bad from passing on no reads at all.
    while (reads.load() < 100)
        std::this_thread::yield();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(0, bad.load());
    // The published state outlives the test, so the binding of 68 landmarks is taken back for the
    // tests that follow.
    SharedState::bindPublishedShape(0);
}

TEST(Threads, PublishedFacesAreReadWholeWhileWritten)
{
    SharedState::bindPublishedShape(landmarks);
    // Frame k has faces k and k + 1 (every other frame only k + 1), all
    // landmarks of face i at (i, -i).
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    // The ids and each face are fetched by separate calls, and a new frame may be published
    // between them. A listed face may therefore be gone, but one that is delivered must be
    // complete.
    const auto reader = [&] {
        std::vector<int> ids;
        std::vector<double> xy;
        lindquaver::HeadPose pose;
        while (!stop.load()) {
            SharedState::readPublishedFaceIds(ids);
            // Ids must rise strictly, so a duplicate counts as bad just as a wrong order does.
            for (size_t k = 1; k < ids.size(); ++k)
                bad += ids[k] > ids[k - 1] ? 0 : 1;
            for (const int id : ids) {
                if (!SharedState::readPublishedFace(id, xy, pose)) {
                    bad += xy.empty() ? 0 : 1; // gone since: nothing at all
                    continue;
                }
                // The pose carries the id too, so landmarks of one face together with the pose of
                // another are caught. The size must be 2 * 68 = 136 before the values are
                // compared.
                bool whole = xy.size() == 2u * landmarks && pose.x == id;
                for (size_t i = 0; whole && i < xy.size(); i += 2)
                    whole = xy[i] == id && xy[i + 1] == -id;
                bad += whole ? 0 : 1;
            }
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back(reader);
    std::vector<lindquaver::TrackedFace> faces;
    cv::Mat shape(2 * landmarks, 1, CV_64F);
    for (int k = 0; k < 20000; ++k) {
        faces.clear();
        // Frame 0 has faces 0 and 1, frame 1 only face 2, frame 2 faces 2 and 3, frame 3 only face
        // 4. Even ids last for two frames and odd ones for one, so faces keep vanishing under the
        // readers.
        for (int id = k % 2 == 0 ? k : k + 1; id <= k + 1; ++id) {
            lindquaver::TrackedFace face;
            face.id = id;
            face.landmarks.assign(landmarks, cv::Point2d(id, -id));
            face.pose.x = id;
            faces.push_back(face);
        }
        fillShape(shape, k);
        // Shape, status and faces go out in one call. These readers look at the faces only, whose
        // ids tell which frame they came from.
        SharedState::publishFrame(shape, SharedState::PublishedStatus(), faces);
    }
    while (reads.load() < 100)
        std::this_thread::yield();
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(0, bad.load());
    SharedState::bindPublishedShape(0);
}

TEST(Threads, CaptureThreadHandsOverWholeFramesInOrderThenTimesOut)
{
    std::atomic<int> made{0};
    ThreadedCapture capture([&made](cv::Mat& frame) {
        // After 40 frames the source only fails. The short sleep keeps the capture thread from
        // spinning while the test waits for its timeouts.
        if (made.load() >= 40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false; // the device stopped delivering
        }
        frame.create(24, 32, CV_8UC3);
        // Each byte of a frame holds its number, 1 to 40, which fits into 8 bits. One value thus
        // shows both whether a copy is whole and where it stands in the order.
        frame.setTo(cv::Scalar::all(++made));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return true;
    });
    ASSERT_TRUE(capture.start(2000));
    EXPECT_EQ(cv::Size(32, 24), capture.frameSize());

    cv::Mat buffer(24, 32, CV_8UC3);
    int last = 0;
    for (;;) {
        // The 300 ms are far longer than the 300 microseconds between frames, so running into the
        // timeout means that the source has dried up. That is the normal way out of this loop.
        const FrameStatus status = capture.copyLatest(buffer, 300);
        if (status == FrameStatus::NoNewFrame)
            break;
        ASSERT_EQ(FrameStatus::Copied, status);
        double low = 0, high = 0;
        // Reshaping to one channel turns 24 x 32 pixels of three colours into 24 x 96 values, so
        // the minimum and maximum cover every byte. A copy mixed from two frames has a minimum
        // below its maximum.
        cv::minMaxLoc(buffer.reshape(1), &low, &high);
        EXPECT_EQ(low, high) << "a frame is handed over whole";
        // Frames may be skipped when the copying falls behind, so the number has to grow but not
        // by exactly one.
        EXPECT_GT(static_cast<int>(low), last) << "never an older or the same frame again";
        last = static_cast<int>(low);
    }
    EXPECT_EQ(40, last) << "the newest frame is the last one copied";

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(FrameStatus::NoNewFrame, capture.copyLatest(buffer, 50));
    // The limit is 5 ms below the timeout of 50 ms, to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45)) << "waits for a new frame";
}

TEST(Threads, CaptureThatNeverDeliversFailsToStart)
{
    ThreadedCapture capture([](cv::Mat&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
    });
    // No frame comes within the 100 ms, so start has to give up and report it instead of waiting
    // on.
    EXPECT_FALSE(capture.start(100));
}

TEST(Threads, RunLoopWithCaptureThreadAndHostThreads)
{
    // The readers of an earlier test may leave a request set. It is cleared so that the
    // redetections counted below come from this test's host threads.
    SharedState::consumeRedetect();
    // Used by the capture thread through a reference, so it is declared before the hooks and
    // outlives the run.
    std::atomic<int> frameCounter{0};
    LoopHooks hooks;
    hooks.openDevice = [&frameCounter](int) -> std::unique_ptr<FrameSource> {
        auto capture = std::make_unique<ThreadedCapture>([&frameCounter](cv::Mat& frame) {
            frame = patternFrame(64, 48, frameCounter++ % 5);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return true;
        });
        // The source is handed to the run already started, with its first frame there; a failed
        // start gives no source.
        if (!capture->start(2000))
            return nullptr;
        return capture;
    };
    std::atomic<int> redetections{0};
    hooks.redetectionRequested = [&redetections] { ++redetections; };
    int secondRun = -1;
    int waits = 0;
    hooks.waitKey = [&](int) {
        // The fifth call comes from inside the running loop, so a run is certainly active at this
        // moment.
        if (++waits == 5) {
            // A second run while this one is active: refused at once.
            std::thread other([&secondRun] {
                const char* argv[] = {"brovik", "--nodisplay", nullptr};
                secondRun = runLoop(2, argv);
            });
            // The first run stands still in this hook until the join returns. A second run that
            // waited for the first, instead of being refused, would hang both. The join also makes
            // the plain int secondRun readable here.
            other.join();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        // The run gets 27 from the 200th call on and ends. This bounds the frames, and with them
        // the redetections checked at the end.
        return waits >= 200 ? 27 : -1;
    };

    // The model finds no face, so the run publishes its n landmarks as the
    // zeros it starts with; readers see n complete pairs from the start.
    const SyntheticModelFiles& model = blindModelFiles();
    const int n = 6;
    // The host threads read before the run has loaded its model, so the 6 landmarks are bound here
    // first.
    SharedState::bindPublishedShape(n);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 2; ++h)
        hosts.emplace_back(readShapes, std::cref(stop), n, std::ref(bad), std::ref(reads));

    const char* argv[] = {"brovik", "--nodisplay", "-m", model.model.c_str(), "-c", model.connectivity.c_str(),
                          "-t", model.triangulation.c_str(), nullptr};
    testing::internal::CaptureStdout();
    // The 8 counts the program name and the seven arguments, not the closing null pointer.
    const int result = runLoop(8, argv, hooks);
    testing::internal::GetCapturedStdout();
    stop = true;
    for (auto& host : hosts)
        host.join();

    EXPECT_EQ(runEnded, result);
    EXPECT_EQ(runAlreadyActive, secondRun);
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(redetections.load(), 0) << "host requests reach the stage";
    EXPECT_LE(redetections.load(), 200) << "at most one per frame";

    const char* again[] = {"brovik", "--help", nullptr};
    testing::internal::CaptureStdout();
    // Help ends with the code for bad arguments. Getting that code, and not the one for an active
    // run, shows that the guard was released.
    EXPECT_EQ(runBadArguments, runLoop(2, again)) << "a new run may start after the last one ended";
    testing::internal::GetCapturedStdout();
}

// A host thread stops a run with a capture thread while another waits for
// the run to end, as the virtual machine's exit hook does; the run releases
// its camera (the capture thread is joined) before the waiter goes on.
TEST(Threads, StopFromAHostThreadEndsARunWithItsCaptureThread)
{
    std::atomic<int> grabbed{0};
    LoopHooks hooks;
    hooks.openDevice = [&](int) -> std::unique_ptr<FrameSource> {
        auto capture = std::make_unique<ThreadedCapture>([&](cv::Mat& frame) {
            frame = patternFrame(64, 48, grabbed++ % 5);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return true;
        });
        if (!capture->start(2000))
            return nullptr;
        return capture;
    };
    const SyntheticModelFiles& model = blindModelFiles();
    const char* argv[] = {"brovik", "--nodisplay", "-m", model.model.c_str(), "-c", model.connectivity.c_str(),
                          "-t", model.triangulation.c_str(), nullptr};
    testing::internal::CaptureStdout();
    int result = -1;
    // The run needs its own thread because this one has to watch it from outside. The plain int
    // result is read only after the join.
    std::thread run([&] { result = runLoop(8, argv, hooks); });
    // Twenty grabbed frames show that the capture thread is at work before the stop is requested.
    while (grabbed.load() < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool idle = false;
    std::thread waiter([&] { idle = RunControl::waitUntilIdle(5000); });
    std::thread stopper([] { EXPECT_TRUE(RunControl::requestStop()); });
    stopper.join();
    waiter.join();
    // Taken before the run's thread is joined, so it is the count at the moment the run was
    // reported idle, not after runLoop has returned.
    const int grabbedAtIdle = grabbed.load();
    run.join();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(idle);
    EXPECT_EQ(result, runEnded);
    // At some 300 microseconds a frame, 20 ms would let a capture thread that still ran grab
    // dozens of frames, so an unchanged count is telling.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(grabbed.load(), grabbedAtIdle) << "the capture thread had stopped when the run was idle";
}

// Frames the host passes itself from two threads while runs start and end
// on a third and a fourth reads the published status: frames go one after
// the other, a frame meets a run only as "run active" (and a run a frame
// only as "already active"), and every read is of one frame.
TEST(Threads, HostFramesBesideRunsAndStatusReaders)
{
    const SyntheticModelFiles model = writeSyntheticModelFiles(scratchDirectory("threads-host-frames"));
    RunOptions options;
    options.modelPath = model.model;
    options.connectivityPath = model.connectivity;
    options.triangulationPath = model.triangulation;
    // Remembered before the first host frame, since trackFrame is given no model paths. The runs
    // below name none either.
    SharedState::rememberRunOptions(options);
    const cv::Mat face = syntheticFaceFrame(cv::Size(160, 120), cv::Rect(50, 30, 60, 60));

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, refusedFrames{0}, takenFrames{0}, passedFrames{0};
    std::vector<std::thread> feeders;
    for (int f = 0; f < 2; ++f) {
        feeders.emplace_back([&] {
            // 40 frames each, and on until one is taken: on a loaded machine
            // all 40 may meet runs.
            for (int i = 0; i < 40 || (takenFrames.load() == 0 && i < 100000); ++i) {
                ++passedFrames;
                // One channel of one byte per pixel, so total() is also the size in bytes: 160 *
                // 120 = 19200. The callback fills the buffer it is given.
                const int result = FrameFeed::trackFrame(face.total(), face.cols, face.rows, 1, [&](unsigned char* to) {
                    std::memcpy(to, face.data, face.total());
                    return true;
                });
                if (result == FrameFeed::frameRunActive)
                    ++refusedFrames;
                else if (result == FrameFeed::frameTracked || result == FrameFeed::frameNotTracked)
                    ++takenFrames;
                else
                    ++unexpected;
            }
        });
    }
    std::thread reader([&] {
        while (!stop.load()) {
            const SharedState::PublishedStatus status = SharedState::readPublishedStatus();
            // A frame number of -1 is accepted, as a read may come before any frame has been
            // published.
            if (status.frameNumber < -1 || !std::isfinite(status.pose.rollDegrees))
                ++unexpected;
            SharedState::requestRedetect();
        }
    });

    int runs = 0, refusedRuns = 0;
    for (int r = 0; r < 6; ++r) {
        LoopRecord record;
        testing::internal::CaptureStdout();
        // Each run has one pattern frame and a short list of keys that ends it, so runs start and
        // end often among the host's frames.
        const int result = runWith({"--nodisplay"}, recordingHooks(record, {patternFrame(64, 48, r)}, {-1, -1, 27}));
        testing::internal::GetCapturedStdout();
        // Both outcomes are right, depending on whether a host frame was being handled when the
        // run tried to start. The split varies from run to run; only the sum of 6 is fixed.
        if (result == runEnded)
            ++runs;
        else if (result == runAlreadyActive)
            ++refusedRuns;
        else
            ++unexpected;
    }
    // Joined after the last run, so a feeder that has had no frame taken yet goes on with no run
    // in its way.
    for (auto& feeder : feeders)
        feeder.join();
    // The reader is stopped last, so it reads the status for as long as frames are being passed.
    stop = true;
    reader.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(takenFrames.load() + refusedFrames.load(), passedFrames.load());
    EXPECT_GT(takenFrames.load(), 0);
    EXPECT_EQ(runs + refusedRuns, 6);
}

namespace {

// A validation photo padded into a 640 x 480 frame, with its annotation moved along.
bool webcamFace(cv::Mat& frame, cv::Mat& shape)
{
    const std::vector<AnnotatedFace> faces =
        loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/helen-train", false);
    // False means that the photos are not there, and the tests then skip instead of failing.
    if (faces.size() < 5)
        return false;
    AnnotatedFace face = faces[4];
    face.grey = cv::imread(face.name, cv::IMREAD_GRAYSCALE);
    if (face.grey.empty())
        return false;
    frame = padInto640x480(face.grey);
    // Copying a cv::Mat shares its values, so the clone keeps the shift below out of the loaded
    // annotation.
    shape = face.shape.clone();
    const int n = shape.rows / 2;
    // Takes the photo to sit in the middle of the frame: one 400 pixels wide moves its x values by
    // (640 - 400) / 2 = 120. Rows below n are x, the rest y.
    shape.rowRange(0, n) += (frame.cols - face.grey.cols) / 2;
    shape.rowRange(n, 2 * n) += (frame.rows - face.grey.rows) / 2;
    return true;
}

DetectionAnswer answerOf(DetectionWorker& worker)
{
    // Polls until the answer is there, without a time limit, so call it only after a submit that
    // was accepted.
    DetectionAnswer answer;
    while (!worker.collect(answer))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answer;
}

} // namespace

TEST(Threads, DetectionWorkerAnswersOneJobAtATimeOffTheCallersThread)
{
    cv::Mat frame, shape;
    if (!webcamFace(frame, shape))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    FaceSearch::Settings settings;
    // Without the fallback, the face has to be found without help from the cascade.
    settings.cascadeFallback = false;
    DetectionWorker worker(FaceDetector(), settings);

    DetectionJob search;
    // The number is only a tag: the answer brings its job back, which tells the caller which frame
    // the faces belong to.
    search.frame = 7;
    ASSERT_TRUE(worker.submit(frame, search));
    EXPECT_TRUE(worker.busy());
    const cv::Mat blank(480, 640, CV_8U, cv::Scalar(0));
    EXPECT_FALSE(worker.submit(blank, DetectionJob())) << "refused while a job is on";
    // The caller's frame may change at once: the worker has its own copy.
    const cv::Mat handedOver = frame.clone();
    // setTo overwrites the pixels in place. A worker that had kept just a cv::Mat header would now
    // search a black picture and miss the face. The clone above keeps the picture for the confirm
    // job.
    frame.setTo(0);
    DetectionAnswer answer = answerOf(worker);
    EXPECT_FALSE(worker.busy());
    EXPECT_EQ(answer.job.frame, 7);
    // A fatal check, because faces[0] is used right after it.
    ASSERT_EQ(answer.faces.size(), 1u);
    EXPECT_TRUE(detectionMatches(answer.faces[0].rect, shape));

    DetectionJob confirm;
    confirm.kind = DetectionJob::Kind::Confirm;
    confirm.frame = 8;
    ASSERT_TRUE(worker.submit(handedOver, confirm));
    answer = answerOf(worker);
    EXPECT_EQ(answer.job.kind, DetectionJob::Kind::Confirm);
    ASSERT_GE(answer.faces.size(), 1u);
    EXPECT_TRUE(detectionMatches(answer.faces[0].rect, shape));

    // Nothing in an empty frame, from whichever fallback stage comes next.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(worker.submit(blank, search));
        EXPECT_TRUE(answerOf(worker).faces.empty());
    }
}

TEST(Threads, DetectionWorkerLeavesOutFollowedFacesAndConfirmsNearAFace)
{
    cv::Mat frame, shape;
    if (!webcamFace(frame, shape))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    // The braces matter: with parentheses, two arguments of this form would declare a function
    // instead of creating a worker.
    DetectionWorker worker{FaceDetector(), FaceSearch::Settings()};
    const int n = shape.rows / 2;
    double minX, maxX, minY, maxY;
    // The box of the face is the smallest and largest x and y of its annotation, cut to whole
    // pixels. It serves below as the followed face and as the place to confirm near.
    cv::minMaxLoc(shape.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY, &maxY);
    const cv::Rect face(cv::Point(static_cast<int>(minX), static_cast<int>(minY)),
                        cv::Point(static_cast<int>(maxX), static_cast<int>(maxY)));

    DetectionJob more;
    // Asks for two faces where the picture has one, so the search must come back with fewer than
    // wanted and not report the same face twice.
    more.wanted = 2;
    ASSERT_TRUE(worker.submit(frame, more));
    DetectionAnswer answer = answerOf(worker);
    ASSERT_EQ(answer.faces.size(), 1u) << "the one face of the picture";
    EXPECT_TRUE(detectionMatches(answer.faces[0].rect, shape));

    more.followed = {face};
    ASSERT_TRUE(worker.submit(frame, more));
    EXPECT_TRUE(answerOf(worker).faces.empty()) << "a face followed already is not found again";

    DetectionJob confirm;
    confirm.kind = DetectionJob::Kind::Confirm;
    confirm.near = face;
    ASSERT_TRUE(worker.submit(frame, confirm));
    answer = answerOf(worker);
    ASSERT_GE(answer.faces.size(), 1u);
    EXPECT_TRUE(detectionMatches(answer.faces[0].rect, shape));
}

TEST(Threads, DetectionWorkerEndsWhileAJobRuns)
{
    cv::Mat frame(480, 640, CV_8U);
    cv::randu(frame, 0, 256);
    for (int k = 0; k < 3; ++k) {
        DetectionWorker worker{FaceDetector(), FaceSearch::Settings()};
        ASSERT_TRUE(worker.submit(frame, DetectionJob()));
        // Pauses of 0, 1 and 2 ms let the destructor meet the job at different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(k));
    } // joins the thread after its job, never in the middle of one
}

TEST(Threads, StreamFromANamedPipeHandsOverItsFramesInOrder)
{
    const std::string dir = scratchDirectory("threads-stream");
    const std::string clip = dir + "/clip.avi";
    ASSERT_TRUE(writeTestClip(clip, 30, 160, 120));
    const std::string pipe = dir + "/clip.pipe";
    // mkfifo fails when the path exists, so a pipe left by an earlier run is removed first.
    std::filesystem::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    StreamSource source(pipe, true);
    // Opening a pipe for writing blocks until someone opens it for reading, so the copying needs a
    // thread of its own beside the source.
    std::thread writer([&] {
        std::ifstream in(clip, std::ios::binary);
        std::ofstream out(pipe, std::ios::binary);
        out << in.rdbuf();
    });
    std::string why;
    StreamSource::Opening opening = StreamSource::Opening::Pending;
    // Up to 1000 waits of 20 ms, 20 seconds in all, since opening needs data from the writer
    // first.
    for (int waited = 0; opening == StreamSource::Opening::Pending && waited < 20000; waited += 20)
        opening = source.waitForOpen(20, why);
    ASSERT_EQ(opening, StreamSource::Opening::Opened) << why;
    EXPECT_EQ(source.frameSize(), cv::Size(160, 120));
    cv::Mat buffer(120, 160, CV_8UC3);
    long long expected = 0;
    for (FrameStatus status; (status = source.copyLatest(buffer, 2000)) != FrameStatus::EndOfStream;) {
        ASSERT_EQ(status, FrameStatus::Copied);
        // Numbers run from 0 to 29 without a gap. Unlike the camera's capture thread, which may
        // skip to its latest frame, this stream must deliver each one.
        EXPECT_EQ(source.videoFrameNumber(), expected++);
    }
    writer.join();
    EXPECT_EQ(expected, 30);
}

TEST(Threads, StreamGivenUpWhileItsOpenWaitsEndsItsThreadAlone)
{
    // A pipe that nobody writes to: the source goes while its thread waits.
    const std::string dir = scratchDirectory("threads-stream-given-up");
    const std::string pipe = dir + "/silent.pipe";
    std::filesystem::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (int i = 0; i < 5; ++i) {
        // Held by pointer so that the moment of its destruction can be chosen and timed.
        auto source = std::make_unique<StreamSource>(pipe, true);
        std::string why;
        EXPECT_EQ(source->waitForOpen(30, why), StreamSource::Opening::Pending);
        const auto gone = std::chrono::steady_clock::now();
        source.reset();
        // The limit lies below the thread's poll of 50 ms, so a destructor that waited for the
        // thread to notice would usually overrun it.
        EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(20)) << "no wait for the thread";
    }
    // The threads notice within a poll (50 ms) and end; a writer now finds no reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
