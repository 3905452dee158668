// Runs of the loop with --faces on a video of two validation faces: the
// landmarks file's form with face ids (a line per face in ascending id, the
// pose columns after the points, one lost line for a frame without a face),
// the faces published for the host, and the form of one face with --faces 1.

#include "FaceScenes.h"
#include "LoopFakes.h"
#include "RunLoop.h"
#include "SharedState.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Coordinate pairs per face: a tracked line carries 2 * 68 = 136 coordinate fields, and a
// published face as many values.
const int kPoints = 68;

// Splits at commas and keeps empty fields, so a lost line such as "31,,lost" still gives three
// fields with an empty face id in the middle.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream text(line);
    for (std::string field; std::getline(text, field, ',');)
        fields.push_back(field);
    // getline yields nothing after a trailing comma, so "a,b," would come out as two fields; the
    // added one keeps the count at commas plus one. An empty line gives no fields.
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

std::vector<std::string> linesOf(const std::string& path)
{
    // A file that cannot be opened gives no lines, the same as an empty file, so callers check the
    // count before they index.
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The expected first line, with x and y alternating per point: x0,y0,x1,y1 and so on.
std::string header(bool faceColumn, bool pose)
{
    std::string text = faceColumn ? "frame,face,status" : "frame,status";
    for (int i = 0; i < kPoints; ++i)
        text += ",x" + std::to_string(i) + ",y" + std::to_string(i);
    return text + (pose ? ",pitch,yaw,roll,scale,tx,ty" : "");
}

// Two faces drifting apart for 30 frames, then `empty` frames without a face.
std::string writeTwoFaceVideo(const std::string& dir, int empty = 5)
{
    std::vector<FaceCut> cuts;
    // An empty path tells the caller that there is no video; both tests then skip.
    if (!loadFaceCuts({0, 2}, 140.0, cuts))
        return std::string();
    std::vector<cv::Mat> frames;
    // The left face goes from x = 40 to 11 and the right one from 380 to 409, so they never meet.
    // With the default `empty` the frames are 0 to 34, the last five without a face.
    for (int t = 0; t < 30 + empty; ++t)
        frames.push_back(t < 30 ? sceneOf({640, 360}, cuts, {cv::Point(40 - t, 60), cv::Point(380 + t, 40)})
                                : sceneOf({640, 360}, {}, {}));
    return writeFrameSequence(dir, frames) ? dir + "/%04d.png" : std::string();
}

int run(const std::string& video, const std::string& landmarks, const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"brovik", "--nodisplay", "--check", "--video", video, "--landmarks", landmarks,
                                     "-m", LQ_SOURCE_DIR "/lib/face2.tracker.data",
                                     "-c", LQ_SOURCE_DIR "/lib/face.con.data",
                                     "-t", LQ_SOURCE_DIR "/lib/face.tri.data"};
    args.insert(args.end(), more.begin(), more.end());
    // The pointers refer into the strings of `args`, which must therefore be complete before this
    // loop and outlive the call.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    // The terminating null is not counted in the argument count, which comes from `args`.
    argv.push_back(nullptr);
    return runLoop(static_cast<int>(args.size()), argv.data());
}

} // namespace

TEST(SeveralFacesRun, LandmarksFileHasALinePerFaceInAscendingIdAndTheHostSeesEveryFace)
{
    const std::string dir = scratchDirectory("several-faces-run");
    const std::string video = writeTwoFaceVideo(dir + "/video");
    if (video.empty())
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    // Both passes expect the ids 0 and 1, so a second run in the same process has to count from 0
    // again.
    for (const bool pose : {false, true}) {
        SCOPED_TRACE(pose ? "with --pose" : "without --pose");
        const std::string csv = dir + (pose ? "/pose.csv" : "/plain.csv");
        std::vector<std::string> more = {"--faces", "2"};
        if (pose)
            more.push_back("--pose");
        ASSERT_EQ(runEnded, run(video, csv, more));
        const std::vector<std::string> lines = linesOf(csv);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(header(true, pose), lines.front());
        // One slot per frame of the video, 30 with faces and 5 without; the check that frame is
        // below 35 guards the indexing.
        std::vector<std::vector<int>> idsOfFrame(35);
        long long lastFrame = -1;
        for (size_t l = 1; l < lines.size(); ++l) {
            const std::vector<std::string> f = fieldsOf(lines[l]);
            ASSERT_GE(f.size(), 3u) << lines[l];
            const long long frame = std::stoll(f[0]);
            // A second face repeats the frame number and a new frame raises it by one, so no frame
            // may be left out.
            ASSERT_TRUE(frame == lastFrame || frame == lastFrame + 1) << "frame " << frame << " after " << lastFrame;
            ASSERT_LT(frame, 35);
            if (f[2] == "lost") {
                EXPECT_EQ(3u, f.size()) << lines[l];
                EXPECT_EQ("", f[1]) << "a lost line names no face";
                // `lastFrame` still holds the frame of the line before, as it is updated only at
                // the end of the pass.
                EXPECT_NE(frame, lastFrame) << "a lost line is the frame's only line";
            } else {
                ASSERT_EQ("tracked", f[2]) << lines[l];
                // 3 + 136 = 139 fields, or 145 with the six pose columns.
                EXPECT_EQ(3u + 2 * kPoints + (pose ? 6 : 0), f.size()) << lines[l];
                const int id = std::stoi(f[1]);
                if (!idsOfFrame[frame].empty()) {
                    EXPECT_GT(id, idsOfFrame[frame].back()) << "frame " << frame << ": ascending ids";
                }
                idsOfFrame[frame].push_back(id);
            }
            lastFrame = frame;
        }
        EXPECT_EQ(34, lastFrame) << "every frame has its lines";
        // The first three frames are left free for finding both faces. Frame 30, the first without
        // a face, is in neither loop, so either outcome is accepted there.
        for (int t = 3; t < 30; ++t)
            EXPECT_EQ((std::vector<int>{0, 1}), idsOfFrame[t]) << "frame " << t;
        for (int t = 31; t < 35; ++t)
            EXPECT_TRUE(idsOfFrame[t].empty()) << "frame " << t << ": no face, one lost line";
    }

    // What the host sees after a run that ends on the two faces: the last
    // frame's ids and each face's points, those of its line.
    const std::string twoFaces = writeTwoFaceVideo(dir + "/faces", 0);
    const std::string last = dir + "/last.csv";
    ASSERT_EQ(runEnded, run(twoFaces, last, {"--faces", "2"}));
    std::vector<int> ids;
    SharedState::readPublishedFaceIds(ids);
    ASSERT_EQ((std::vector<int>{0, 1}), ids);
    const std::vector<std::string> lines = linesOf(last);
    for (const int id : ids) {
        std::vector<double> xy;
        lindquaver::HeadPose pose;
        ASSERT_TRUE(SharedState::readPublishedFace(id, xy, pose));
        ASSERT_EQ(2u * kPoints, xy.size());
        // The last two lines belong to the last frame in ascending id, so id 0 is the last but one
        // and id 1 the last. This relies on the ids having just been asserted to be 0 and 1.
        const std::vector<std::string> f = fieldsOf(lines[lines.size() - 2 + static_cast<size_t>(id)]);
        ASSERT_EQ(std::to_string(id), f[1]);
        // The points start after frame, face and status, and the published values alternate x and
        // y as the columns do.
        for (int i = 0; i < 2 * kPoints; ++i)
            EXPECT_NEAR(std::stod(f[3 + static_cast<size_t>(i)]), xy[static_cast<size_t>(i)], 0.0005);
        // The pose is published even though this run was not given --pose.
        EXPECT_GT(pose.scale, 0.0);
    }
    // Starts with a value in it, so that the check for empty shows that a failed read clears the
    // vector.
    std::vector<double> xy{1.0};
    lindquaver::HeadPose pose;
    EXPECT_FALSE(SharedState::readPublishedFace(2, xy, pose)) << "no face with id 2 in the last frame";
    EXPECT_TRUE(xy.empty());
    // The shape without an id is the lowest id's.
    std::vector<double> first;
    SharedState::readPublishedShape(first);
    std::vector<double> ofZero;
    SharedState::readPublishedFace(0, ofZero, pose);
    EXPECT_EQ(ofZero, first);
}

TEST(SeveralFacesRun, OneFaceKeepsTheFormWithoutFaceIds)
{
    const std::string dir = scratchDirectory("several-faces-one");
    const std::string video = writeTwoFaceVideo(dir + "/video");
    if (video.empty())
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    const std::string csv = dir + "/one.csv";
    ASSERT_EQ(runEnded, run(video, csv, {"--faces", "1"}));
    const std::vector<std::string> lines = linesOf(csv);
    // The header and one line for each of the 35 frames, those without a face included.
    ASSERT_EQ(36u, lines.size());
    EXPECT_EQ(header(false, false), lines.front());
    for (size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> f = fieldsOf(lines[l]);
        EXPECT_EQ(std::to_string(l - 1), f[0]);
        // Two fields for a lost frame, 138 for a tracked one: without the face column the points
        // begin one field earlier.
        EXPECT_TRUE(f.size() == 2 || f.size() == 2 + 2 * kPoints) << lines[l];
    }
}
