/*
 * Writes small landmark files through LandmarkCsvWriter and compares the whole text, so a changed
 * column, rounding or line end fails a test. A writer is opened, given its header and then its
 * frames, and is closed or destroyed before the file is read back. The landmark count and flags
 * passed to writeHeader set the form of the rows that follow: writeFrame takes one shape per
 * frame, writeFaces a list of faces with ids. A frame with nothing usable still gets a lost line,
 * so the frame numbers stay without gaps.
 */
#include "LandmarkCsv.h"
#include "LoopFakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, so the comparison with the expected text
    // fails instead of the helper.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

TEST(LandmarkCsvWriter, WritesHeaderTrackedAndLostLines)
{
    const std::string path = scratchDirectory("csv-lines") + "/landmarks.csv";
    {
        LandmarkCsvWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path, error)) << error;
        writer.writeHeader(2);
        // The column holds the x values first, then the y values: point 0 is (1.5, 10.0) and point
        // 1 is (-2.25, 123456.7891). The file interleaves them as x0,y0,x1,y1 with three decimals.
        const cv::Mat shape = (cv::Mat_<double>(4, 1) << 1.5, -2.25, 10.0, 123456.7891);
        writer.writeFrame(0, true, shape);
        writer.writeFrame(1, false, shape);
        writer.writeFrame(2, true, cv::Mat(6, 1, CV_64F, cv::Scalar(1.0))); // not n = 2: nothing to report
        writer.writeFrame(3, true, cv::Mat());
        EXPECT_TRUE(writer.close());
    }
    EXPECT_EQ("frame,status,x0,y0,x1,y1\n"
              "0,tracked,1.500,10.000,-2.250,123456.789\n"
              "1,lost\n"
              "2,lost\n"
              "3,lost\n",
              readFile(path));
}

TEST(LandmarkCsvWriter, PoseColumnsEndTheTrackedRows)
{
    const std::string path = scratchDirectory("csv-pose") + "/landmarks.csv";
    lindquaver::HeadPose pose;
    pose.pitchDegrees = -3.25;
    pose.yawDegrees = 12.5;
    pose.rollDegrees = 0.125;
    // 5.8125 is exact in binary and lies halfway between two three-decimal values; the expected
    // text has the even one, 5.812.
    pose.scale = 5.8125;
    pose.x = 250.5;
    pose.y = 310.0;
    {
        LandmarkCsvWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path, error)) << error;
        writer.writeHeader(1, true);
        writer.writeFrame(0, true, (cv::Mat_<double>(2, 1) << 1.0, 2.0), pose);
        // A lost row ends after its status, even when a shape and a pose are passed.
        writer.writeFrame(1, false, (cv::Mat_<double>(2, 1) << 1.0, 2.0), pose);
        EXPECT_TRUE(writer.close());
    }
    EXPECT_EQ("frame,status,x0,y0,pitch,yaw,roll,scale,tx,ty\n"
              "0,tracked,1.000,2.000,-3.250,12.500,0.125,5.812,250.500,310.000\n"
              "1,lost\n",
              readFile(path));
}

namespace {

// Only the yaw is set; the zeros expected in the other pose columns rely on the defaults of the
// pose.
lindquaver::TrackedFace faceOf(int id, std::vector<cv::Point2d> points, double yaw = 0.0)
{
    lindquaver::TrackedFace face;
    face.id = id;
    face.landmarks = std::move(points);
    face.pose.yawDegrees = yaw;
    return face;
}

} // namespace

TEST(LandmarkCsvWriter, FormWithFaceIdsWritesALinePerFaceOrOneLostLine)
{
    const struct {
        const char* name;
        bool pose;
        std::string expected;
    } cases[] = {
        {"plain", false,
         "frame,face,status,x0,y0,x1,y1\n"
         "0,0,tracked,1.000,2.000,3.000,4.000\n"
         "0,3,tracked,10.500,20.000,30.000,40.250\n"
         "1,,lost\n"
         "2,3,tracked,10.500,20.000,30.000,40.250\n"
         "3,,lost\n"},
        {"with the pose", true,
         "frame,face,status,x0,y0,x1,y1,pitch,yaw,roll,scale,tx,ty\n"
         "0,0,tracked,1.000,2.000,3.000,4.000,0.000,-5.000,0.000,0.000,0.000,0.000\n"
         "0,3,tracked,10.500,20.000,30.000,40.250,0.000,7.500,0.000,0.000,0.000,0.000\n"
         "1,,lost\n"
         "2,3,tracked,10.500,20.000,30.000,40.250,0.000,7.500,0.000,0.000,0.000,0.000\n"
         "3,,lost\n"},
    };
    const lindquaver::TrackedFace first = faceOf(0, {{1.0, 2.0}, {3.0, 4.0}}, -5.0);
    // Id 3 at list position 1 shows that the face column carries the id, not the index.
    const lindquaver::TrackedFace second = faceOf(3, {{10.5, 20.0}, {30.0, 40.25}}, 7.5);
    const lindquaver::TrackedFace wrongCount = faceOf(4, {{1.0, 1.0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchDirectory("csv-faces") + "/landmarks.csv";
        {
            LandmarkCsvWriter writer;
            std::string error;
            ASSERT_TRUE(writer.open(path, error)) << error;
            EXPECT_TRUE(writer.writeHeader(2, c.pose, true));
            EXPECT_TRUE(writer.writeFaces(0, {first, second}));
            // No face at all gives one lost line with an empty face field: "1,,lost".
            EXPECT_TRUE(writer.writeFaces(1, {}));
            // A face whose landmark count is not the header's is left out.
            EXPECT_TRUE(writer.writeFaces(2, {wrongCount, second}));
            EXPECT_TRUE(writer.writeFaces(3, {wrongCount}));
            EXPECT_TRUE(writer.close());
        }
        EXPECT_EQ(c.expected, readFile(path));
    }
}

TEST(LandmarkCsvWriter, HeaderWithoutLandmarksAndFlushOnDestruction)
{
    const std::string path = scratchDirectory("csv-empty") + "/landmarks.csv";
    {
        // There is no close() here: the destructor at the end of the block must bring the lines to
        // the file before it is read.
        LandmarkCsvWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path, error)) << error;
        writer.writeHeader(0);
        writer.writeFrame(0, false, cv::Mat());
    }
    EXPECT_EQ("frame,status\n0,lost\n", readFile(path));
}

TEST(LandmarkCsvWriter, ReportsAFileThatCannotBeCreated)
{
    // The parent directories don't exist, so open must fail, leave the writer closed and name the
    // path in its error.
    const std::string path = scratchDirectory("csv-missing") + "/no/such/dir/landmarks.csv";
    LandmarkCsvWriter writer;
    std::string error;
    EXPECT_FALSE(writer.open(path, error));
    EXPECT_FALSE(writer.isOpen());
    EXPECT_NE(std::string::npos, error.find(path)) << error;
}
