// TrackingStage: the model files read at start (with their errors and the
// landmark index checks), the window choice, the overlay or failure mark,
// the published shape, and whole runs of the loop and of brovik.

#include "ErrorLines.h"
#include "IO.h"
#include "track/LandmarkTracker.h"
#include "LoopFakes.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "SyntheticTracker.h"
#include "TrackingStage.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// The bad-index cases, the "0..5" message, the "12 1 6" matrix header and the CSV header lines
// below are written out for six landmarks, so they must change together with this number.
const int kPoints = 6;
const cv::Size kFrameSize(320, 240);
// The square covers x 110 to 209 and y 70 to 169, so it lies below the 150 x 50 corner in which
// the tests look for the failure mark.
const cv::Rect kFace(110, 70, 100, 100);
// OpenCV keeps colours as blue, green, red, so red is the last channel.
const cv::Vec3b kRed(0, 0, 255);

// The pair processFrame takes: it draws into the colour image, and the reference tracker is given
// the same grey one. Copies of a cv::Mat share pixels, so what the stage draws shows up in the
// test's own frame.
struct Frames {
    cv::Mat colour;
    cv::Mat grey;
};

// cvtColor gives the colour image its own pixels, so drawing on it leaves the grey image alone.
// The three channels are equal at first, so a pure red or blue pixel can only come from drawing.
Frames makeFrames(const cv::Mat& grey)
{
    Frames frames;
    frames.grey = grey;
    cv::cvtColor(grey, frames.colour, cv::COLOR_GRAY2BGR);
    return frames;
}

Frames faceFrames() { return makeFrames(syntheticFaceFrame(kFrameSize, kFace)); }
// A uniform picture holds no block to detect, so a frame on which the tracker has to detect is
// lost.
Frames blankFrames(cv::Size size = kFrameSize) { return makeFrames(cv::Mat(size, CV_8U, cv::Scalar(40))); }

RunOptions optionsFor(const SyntheticModelFiles& files)
{
    RunOptions options;
    options.modelPath = files.model;
    options.connectivityPath = files.connectivity;
    options.triangulationPath = files.triangulation;
    return options;
}

// Compares the bytes without a tolerance, so a stage that took other windows or another start than
// the reference is noticed even when the shapes are close. Both matrices must be continuous, as
// memcmp knows nothing of gaps between rows; size and type are compared first so that the byte
// count holds for both.
bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The published shape as a 2n x 1 column.
cv::Mat publishedShape()
{
    std::vector<double> xy;
    // The result counts landmarks, not numbers: xy holds two values for each.
    const int n = SharedState::readPublishedShape(xy);
    cv::Mat shape(2 * n, 1, CV_64F);
    // The published values run x0, y0, x1, y1, while a shape column holds all x before all y. With
    // six landmarks, point 1 goes from xy[2] and xy[3] to rows 1 and 7.
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = xy[2 * i];
        shape.at<double>(n + i) = xy[2 * i + 1];
    }
    return shape;
}

// Counts exact matches of all three channels, so a blended or slightly different pixel adds
// nothing. The image must have three 8-bit channels.
int countColour(const cv::Mat& image, const cv::Vec3b& colour)
{
    int count = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            count += image.at<cv::Vec3b>(y, x) == colour;
    return count;
}

// Each test writes its own files: ctest runs the tests of one suite in
// parallel processes.
class StageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        model = writeSyntheticModelFiles(scratchDirectory("stage-model-" + name));
        files = &model;
    }
    SyntheticModelFiles model;
    // Points into the fixture itself, so it is valid for as long as the test object lives.
    const SyntheticModelFiles* files = nullptr;
};

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller's next line reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The fields of a CSV line as numbers (text that is no number gives 0).
std::vector<double> csvValues(const std::string& line)
{
    std::stringstream fields(line);
    std::string field;
    std::vector<double> values;
    // Turning text into 0 keeps the columns in place: "1,tracked,12.5" becomes 1, 0, 12.5, so the
    // coordinates start at index 2.
    while (std::getline(fields, field, ','))
        values.push_back(std::atof(field.c_str()));
    return values;
}

// Runs brovik with the arguments; returns its exit status and output.
int runBrovik(const std::string& args, std::string& output)
{
    // The error stream is joined to the output, so the tests compare both as one text. The command
    // goes through the shell, which splits the arguments at spaces.
    const std::string command = std::string(LQ_BROVIK) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[512];
    output.clear();
    // fread gives 0 at the end of the output, which ends the loop. Reading to the end first lets
    // the program write everything before pclose waits for it.
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    const int status = pclose(pipe);
    // An exit status lies in 0 to 255, so -1 cannot be mistaken for one; it stands for a failed
    // popen or an end by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// ---------------------------------------------------------------------------
// Start

TEST_F(StageTest, StartLoadsTheModelAndBindsThePublishedShape)
{
    // This state belongs to the process, not to the stage. It is emptied first so that the checks
    // below can pass only through what start sets.
    SharedState::bindPublishedShape(0);
    SharedState::setTriangulation(cv::Mat());
    TrackingStage stage;
    EXPECT_EQ(stage.landmarkCount(), 0);
    stage.start(optionsFor(*files));
    EXPECT_EQ(stage.landmarkCount(), kPoints);
    // cv::Size takes the width first: one column of 12 rows.
    EXPECT_EQ(stage.shape().size(), cv::Size(1, 2 * kPoints));
    EXPECT_TRUE(sameValues(SharedState::triangulation(), syntheticTriangles(kPoints)));
    EXPECT_EQ(publishedShape().rows, 2 * kPoints);
}

TEST_F(StageTest, LandmarkIndicesOutsideTheModelAreRejected)
{
    // Each case fills one of the two file texts and leaves the other empty, which selects the
    // broken file in the loop; the last field is the word the error message uses for it.
    struct Case {
        const char* name;
        std::string connectivity; // file text, empty: the good file
        std::string triangulation;
        int badIndex;
        const char* file;
    };
    // The cases sit on both edges of the valid range 0 to 5: -1 and 6 are the nearest bad values,
    // while 5 in the first case must pass. The bad index comes last wherever it is too large, so
    // the earlier good entries must not end the check.
    const Case cases[] = {
        {"connection to landmark n", "n_connections: 2 { 0 1 5 6 }", "", 6, "connectivity"},
        {"negative connection", "n_connections: 1 { -1 2 }", "", -1, "connectivity"},
        {"triangle with landmark n", "", "n_tri: 2 { 0 1 2 3 4 6 }", 6, "triangulation"},
        {"triangle far out", "", "n_tri: 1 { 0 1 100000 }", 100000, "triangulation"},
    };
    const std::string dir = scratchDirectory("stage-indices");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options = optionsFor(*files);
        std::string path;
        if (!c.connectivity.empty()) {
            // One assignment sets both the option and the path the message must name, so the two
            // cannot differ.
            path = options.connectivityPath = dir + "/bad.con";
            writeFile(path, c.connectivity);
        } else {
            path = options.triangulationPath = dir + "/bad.tri";
            writeFile(path, c.triangulation);
        }
        // A known triangulation is put in place before start, so a later comparison shows whether
        // the rejected file replaced it.
        const cv::Mat before = (cv::Mat_<int>(1, 3) << 0, 1, 2);
        SharedState::setTriangulation(before);
        TrackingStage stage;
        const std::string message = modelErrorOf([&] { stage.start(options); });
        EXPECT_TRUE(isErrorLine(message, "src/lib/track/Tracker.cpp",
                                "Landmark index " + std::to_string(c.badIndex) + " in " + c.file +
                                    " file " + path + " is not in 0..5"))
            << message;
        // The connectivity cases use the good triangulation file, so nothing is asked of the
        // shared triangulation there.
        if (!c.triangulation.empty()) {
            EXPECT_TRUE(sameValues(SharedState::triangulation(), before))
                << "a rejected triangulation is not made process-wide";
        }

        // The same files end a run of the loop with the model-file result.
        LoopRecord record;
        // The loop prints the error itself; capturing it allows a comparison with the message that
        // start gave for the same files.
        testing::internal::CaptureStdout();
        const int result = runWith({"-m", options.modelPath, "-c", options.connectivityPath, "-t",
                                    options.triangulationPath},
                                   recordingHooks(record, {faceFrames().colour}, {}));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, runModelFiles);
        // Searching backwards from position 0 can match at the very start alone, so this asks
        // whether the output begins with the message.
        EXPECT_EQ(printed.rfind(message, 0), 0u) << printed;
        EXPECT_TRUE(record.openedDevices.empty()) << "no camera before the model files are read";
    }
}

TEST(BrovikModelErrors, ReportedWithResultThree)
{
    const std::string dir = scratchDirectory("stage-brovik");
    const SyntheticModelFiles good = writeSyntheticModelFiles(dir + "/good");
    // initialShape is the last 2n x 1 matrix of the file: give it type code 3.
    std::ifstream in(good.model);
    std::stringstream text;
    text << in.rdbuf();
    std::string model = text.str();
    // A 2n x 1 matrix has the header "12 1" for six landmarks, followed by its type code.
    // Searching from the end finds the initial shape even if an earlier matrix has the same
    // header.
    const size_t header = model.rfind("12 1 6\n");
    ASSERT_NE(header, std::string::npos);
    model.replace(header, 7, "12 1 3\n");
    const std::string badType = dir + "/type3.tracker";
    writeFile(badType, model);

    struct Case {
        const char* name;
        std::string model;
        std::string unit, message;
    };
    const Case cases[] = {
        {"unsupported matrix type", badType, "src/lib/IO.cpp", "Unsupported Matrix type 3!"},
        {"missing model file", dir + "/missing.tracker", "src/lib/IO.cpp",
         "Failed opening file " + dir + "/missing.tracker for reading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        const int status = runBrovik("--nodisplay -m " + c.model + " -c " + good.connectivity +
                                         " -t " + good.triangulation,
                                     output);
        EXPECT_EQ(status, 3) << output;
        // The first line, with its line break, must be the error line; the rest must be exactly
        // the closing sentence, so extra output fails the test too.
        const size_t end = output.find('\n');
        ASSERT_NE(end, std::string::npos) << output;
        EXPECT_TRUE(isErrorLine(output.substr(0, end + 1), c.unit, c.message)) << output;
        EXPECT_EQ(output.substr(end + 1), "Model files could not be read.\n");
    }
}

// ---------------------------------------------------------------------------
// Frames

TEST_F(StageTest, FramesFollowTheTrackerWithWideWindowsAfterAFailure)
{
    // A tracker driven by hand with the windows and detection requests the
    // stage must use gives the same shapes frame by frame.
    TrackingStage stage;
    stage.start(optionsFor(*files));
    LandmarkTracker reference(files->model);
    // Wide windows belong to a frame that starts from a detection after a failure, the narrow one
    // to a frame that follows a tracked one.
    const std::vector<int> wide = {11, 9, 7}, narrow = {7};

    struct Step {
        const char* name;
        bool face;
        bool redetectBefore;
        const std::vector<int>* windows; // the reference's windows
        bool tracked;
    };
    // The steps build on each other: the windows of a step follow from the result of the one
    // before. Step three takes {7} because step two was tracked, and the last step takes {11, 9,
    // 7} because the blank frame was lost. A requested detection after a tracked frame keeps the
    // narrow window.
    const Step steps[] = {
        {"no face yet", false, false, &wide, false},
        {"face after a failure", true, false, &wide, true},
        {"face continued", true, false, &narrow, true},
        {"re-detection after a tracked frame", true, true, &narrow, true},
        {"face lost", false, true, &narrow, false},
        {"face back", true, false, &wide, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Frames frames = s.face ? faceFrames() : blankFrames();
        // Both trackers get the request, or their states would part and later steps would compare
        // different starts.
        if (s.redetectBefore) {
            stage.requestRedetection();
            reference.requestDetection();
        }
        const cv::Mat published = publishedShape();
        const int expected = reference.track(frames.grey, *s.windows, -1, 5, 3.0, 0.01, false);
        // track returns 0 on success. The reference needs to be told to detect after a failure,
        // which the stage must do by itself.
        if (expected != 0)
            reference.requestDetection();
        // Checks the table against the reference before the stage is judged by it.
        ASSERT_EQ(expected == 0, s.tracked);
        EXPECT_EQ(stage.processFrame(frames.colour, frames.grey), s.tracked);
        EXPECT_TRUE(sameValues(stage.shape(), reference.shape));
        if (s.tracked) {
            EXPECT_TRUE(sameValues(publishedShape(), reference.shape));
        } else {
            EXPECT_TRUE(sameValues(publishedShape(), published)) << "a lost frame writes nothing";
        }
    }
}

TEST_F(StageTest, TrackedFrameGetsTheOverlayAndLostFrameTheRedMark)
{
    TrackingStage stage;
    stage.start(optionsFor(*files));

    Frames lost = blankFrames();
    // A clone is needed because processFrame draws in place and a plain copy would share the
    // changed pixels.
    const cv::Mat untouched = lost.colour.clone();
    EXPECT_FALSE(stage.processFrame(lost.colour, lost.grey));
    EXPECT_EQ(countColour(lost.colour(cv::Rect(0, 0, 150, 50)), kRed), 150 * 50);
    cv::Mat rest = lost.colour.clone();
    // With the original corner put back, the whole picture must equal the untouched one, so a
    // pixel drawn outside the mark shows as a difference.
    untouched(cv::Rect(0, 0, 150, 50)).copyTo(rest(cv::Rect(0, 0, 150, 50)));
    EXPECT_EQ(maxDifference(rest, untouched), 0.0) << "nothing but the mark is drawn";

    Frames tracked = faceFrames();
    ASSERT_TRUE(stage.processFrame(tracked.colour, tracked.grey));
    // The filled mark would give 7500 red pixels here; the limit leaves room for a few landmark
    // circles that reach into the corner.
    EXPECT_LT(countColour(tracked.colour(cv::Rect(0, 0, 150, 50)), kRed), 100) << "no fill, only circles";
    // A red circle of radius 2 around every landmark, over the mesh.
    const cv::Mat& shape = stage.shape();
    for (int i = 0; i < kPoints; ++i) {
        SCOPED_TRACE(i);
        // The cast cuts off the fraction, so 120.9 becomes 120. The drawing must choose the same
        // pixel, or the ring points tested below are missed.
        const cv::Point p(static_cast<int>(shape.at<double>(i)),
                          static_cast<int>(shape.at<double>(kPoints + i)));
        EXPECT_EQ(tracked.colour.at<cv::Vec3b>(p + cv::Point(2, 0)), kRed);
        EXPECT_EQ(tracked.colour.at<cv::Vec3b>(p + cv::Point(0, -2)), kRed);
    }
    EXPECT_GT(countColour(tracked.colour, cv::Vec3b(255, 0, 0)), 0) << "connections in blue";
}

TEST_F(StageTest, RedMarkIsClippedToASmallFrame)
{
    TrackingStage stage;
    stage.start(optionsFor(*files));
    // 100 wide and 30 high, smaller than the 150 x 50 mark both ways, so the clipped mark fills
    // all 3000 pixels.
    Frames small = blankFrames({100, 30});
    EXPECT_FALSE(stage.processFrame(small.colour, small.grey));
    EXPECT_EQ(countColour(small.colour, kRed), 100 * 30);
}

TEST(StageCheck, RejectedFitIsPublishedAndTheNextFrameDetects)
{
    SyntheticTrackerOptions options;
    // With this bias the check turns down a fit that the reference, reading the same model,
    // reports as successful.
    options.checkerBias = -1.0;
    const SyntheticModelFiles files =
        writeSyntheticModelFiles(scratchDirectory("stage-check"), options);
    RunOptions run = optionsFor(files);
    run.checkFailure = true;
    TrackingStage stage;
    stage.start(run);
    LandmarkTracker reference(files.model);
    // The second round shows what the rejection led to: the same picture with a fresh detection
    // and wide windows must give the same bytes, whereas going on from the first shape would start
    // the fit elsewhere.
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        Frames frames = faceFrames();
        ASSERT_EQ(reference.track(frames.grey, {11, 9, 7}, -1, 5, 3.0, 0.01, false), 0);
        EXPECT_FALSE(stage.processFrame(frames.colour, frames.grey));
        EXPECT_EQ(countColour(frames.colour(cv::Rect(0, 0, 150, 50)), kRed), 150 * 50);
        // Detected afresh every frame with the wide windows: the first fit again.
        EXPECT_TRUE(sameValues(stage.shape(), reference.shape));
        // Unlike a lost frame, which leaves the published shape as it was, a rejected fit is
        // written out although processFrame returns false.
        EXPECT_TRUE(sameValues(publishedShape(), reference.shape));
        // The reference call succeeded, so detection has to be requested by hand to keep it in
        // step with the stage.
        reference.requestDetection();
    }
}

TEST_F(StageTest, LoopRunWritesTrackedLandmarks)
{
    const std::string csv = scratchDirectory("stage-loop") + "/landmarks.csv";
    LoopRecord record;
    std::vector<std::string> args = files->args();
    args.insert(args.end(), {"--landmarks", csv});
    // The loop mirrors camera frames; the block is found either way.
    const cv::Mat colour = faceFrames().colour;
    testing::internal::CaptureStdout();
    // One key is given for each frame: -1 means no key, and 27 (Escape) ends the run after the
    // third.
    const int result = runWith(args, recordingHooks(record, {colour, colour, colour}, {-1, -1, 27}));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, runEnded);

    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "frame,status,x0,y0,x1,y1,x2,y2,x3,y3,x4,y4,x5,y5");
    const cv::Mat published = publishedShape();
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.rfind(std::to_string(f) + ",tracked,", 0), 0u) << line;
        const std::vector<double> values = csvValues(line);
        ASSERT_EQ(values.size(), 2u + 2 * kPoints);
        for (int i = 0; i < kPoints; ++i) {
            EXPECT_GT(values[2 + 2 * i], 0.0);
            EXPECT_LT(values[2 + 2 * i], kFrameSize.width);
            EXPECT_GT(values[3 + 2 * i], 0.0);
            EXPECT_LT(values[3 + 2 * i], kFrameSize.height);
            if (f == 2) { // the last frame stays published after the run (three decimals in the file)
                // Three decimals round by at most half of 0.001, which is the tolerance.
                EXPECT_NEAR(values[2 + 2 * i], published.at<double>(i), 5e-4);
                EXPECT_NEAR(values[3 + 2 * i], published.at<double>(kPoints + i), 5e-4);
            }
        }
    }
    ASSERT_EQ(record.shown.size(), 3u);
    EXPECT_GT(countColour(record.shown[2], kRed), 0);
}

TEST_F(StageTest, PoseColumnsEndTheTrackedRowsOfTheLandmarksFile)
{
    const std::string csv = scratchDirectory("stage-pose") + "/landmarks.csv";
    LoopRecord record;
    std::vector<std::string> args = files->args();
    args.insert(args.end(), {"--landmarks", csv, "--pose"});
    const cv::Mat face = faceFrames().colour;
    const cv::Mat blank = blankFrames().colour;
    testing::internal::CaptureStdout();
    // d before the blank frame: it detects, finds nothing and is lost.
    const int result = runWith(args, recordingHooks(record, {face, face, blank}, {-1, 'd', 27}));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, runEnded);

    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "frame,status,x0,y0,x1,y1,x2,y2,x3,y3,x4,y4,x5,y5,pitch,yaw,roll,scale,tx,ty");
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line))
        rows.push_back(csvValues(line));
    ASSERT_EQ(rows.size(), 3u);
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(rows[f].size(), 2u + 2 * kPoints + 6);
        // The row has 2 + 12 = 14 fields before the pose, so pitch, yaw and roll are at 14 to 16,
        // scale at 17, tx at 18 and ty at 19.
        const double scale = rows[f][2 + 2 * kPoints + 3];
        const double x = rows[f][2 + 2 * kPoints + 4];
        EXPECT_GT(scale, 0.0);
        double left = rows[f][2], right = rows[f][2];
        for (int i = 0; i < kPoints; ++i) {
            left = std::min(left, rows[f][2 + 2 * i]);
            right = std::max(right, rows[f][2 + 2 * i]);
        }
        EXPECT_GT(x, left) << "the model's centre lies among its landmarks";
        EXPECT_LT(x, right);
    }
    // The stage's pose of the last tracked frame, as the run left it (three decimals in the file).
    const SharedState::PublishedStatus status = SharedState::readPublishedStatus();
    EXPECT_NEAR(rows[1][2 + 2 * kPoints + 2], status.pose.rollDegrees, 5e-4);
    EXPECT_NEAR(rows[1][2 + 2 * kPoints + 5], status.pose.y, 5e-4);
    EXPECT_EQ(rows[2].size(), 2u) << "a lost row has its frame and status alone";
}

TEST(BrovikVersion, PrintsTheVersionAndTheModelsChecksum)
{
    const std::string dir = scratchDirectory("stage-version");
    // No line break may follow: the checksum expected below is that of the three bytes "abc".
    std::ofstream(dir + "/model.data") << "abc";
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string output;
    };
    // The model option stands once before and once after --version, so the version must not be
    // printed before all arguments are read.
    const Case cases[] = {
        {"a model file", "--version -m " + dir + "/model.data", 0,
         "Lindquaver 1.0.0\nTracker model " + dir +
             "/model.data SHA-256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
        {"no model file", "-m " + dir + "/none --version", 3,
         "Lindquaver 1.0.0\nTracker model " + dir + "/none does not exist.\nModel files could not be read.\n"},
        {"help comes first", "--version --help", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        EXPECT_EQ(runBrovik(c.args, output), c.status) << output;
        // An empty expected text stands for the help case, where finding the usage line somewhere
        // in the output is enough.
        if (!c.output.empty())
            EXPECT_EQ(output, c.output);
        else
            EXPECT_NE(output.find("# usage: ./brovik [options]"), std::string::npos) << output;
    }
}
