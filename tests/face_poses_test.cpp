// Head poses of a face folder (poses.tsv) and the turned faces' measure.

#include "FacePoses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A folder of its own under the build's temporary directory, removed afterwards.
class PoseFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/lq_poses_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // The table goes first because rmdir removes only an empty folder. A test that wrote no
        // table makes this call fail, which does no harm.
        std::remove((folder + "/poses.tsv").c_str());
        rmdir(folder.c_str());
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it. Opening it again replaces the earlier table.
    void writeTable(const std::string& text) { std::ofstream(folder + "/poses.tsv") << text; }
    // Only the names are filled in, as full paths ending in .jpg, while the tables give the bare
    // image1. No photo exists in the folder.
    std::vector<AnnotatedFace> faces(std::initializer_list<const char*> names) const
    {
        std::vector<AnnotatedFace> out;
        for (const char* name : names) {
            AnnotatedFace f;
            f.name = folder + "/" + name + ".jpg";
            out.push_back(f);
        }
        return out;
    }
    std::string folder;
};

// A 68-point shape: the points on a 10 x 10 grid offset by (x0, y0).
cv::Mat gridShape(double x0, double y0)
{
    // Ten points to a row, the last row having eight: point 67 lies at (x0 + 70, y0 + 60). The
    // bounding box is thus 90 wide and 60 high.
    cv::Mat s(136, 1, CV_64F);
    for (int i = 0; i < 68; ++i) {
        s.at<double>(i) = x0 + (i % 10) * 10.0;
        s.at<double>(68 + i) = y0 + (i / 10) * 10.0;
    }
    return s;
}

} // namespace

TEST_F(PoseFolder, TableGivesEachNamedFaceItsPose)
{
    // The first row ends in a carriage return, which must not spoil its roll. A row for image2,
    // which is not among the faces, is no error.
    writeTable("name\tyaw\tpitch\troll\nimage1\t-61.5\t3\t-2.25\r\nimage2\t10\t0\t0\n");
    std::vector<AnnotatedFace> f = faces({"image1", "image3"});
    std::string error;
    ASSERT_TRUE(readFolderPoses(folder, f, error)) << error;
    EXPECT_DOUBLE_EQ(f[0].yaw, -61.5);
    EXPECT_DOUBLE_EQ(f[0].pitch, 3.0);
    EXPECT_DOUBLE_EQ(f[0].roll, -2.25);
    EXPECT_TRUE(std::isnan(f[1].yaw)); // not in the table
    EXPECT_EQ(yawBinOf(f[0]), 3);
    EXPECT_EQ(yawBinOf(f[1]), -1);
    // The mirror image turns the other way.
    f[0].grey = cv::Mat::zeros(4, 4, CV_8U);
    f[0].shape = gridShape(0, 0);
    EXPECT_DOUBLE_EQ(mirrorFace(f[0]).yaw, 61.5);
}

TEST_F(PoseFolder, MalformedTablesAreRefusedWithTheirLine)
{
    struct Case {
        const char* text;
        const char* where;
    };
    const Case cases[] = {
        {"name yaw pitch roll\nimage1\t1\t2\t3\n", ":1:"}, // header not tab-separated
        {"name\tyaw\tpitch\troll\nimage1\t1\t2\n", ":2:"},  // an angle missing
        {"name\tyaw\tpitch\troll\nimage1\t1\t2\t3\nimage2\t1,5\t2\t3\n", ":3:"}, // a comma
        {"", "empty"},
    };
    for (const Case& c : cases) {
        writeTable(c.text);
        std::vector<AnnotatedFace> f = faces({"image1"});
        std::string error;
        EXPECT_FALSE(readFolderPoses(folder, f, error)) << c.text;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
    }
}

TEST_F(PoseFolder, FolderWithoutTableKeepsFacesWithoutPose)
{
    // No table is written here: a missing file is a success without poses, whereas an empty one is
    // refused.
    std::vector<AnnotatedFace> f = faces({"image1"});
    std::string error;
    EXPECT_TRUE(readFolderPoses(folder, f, error));
    EXPECT_FALSE(hasYaw(f[0]));
}

TEST(YawBins, EdgesBelongToTheUpperBinAndBrokenPosesToNone)
{
    // The bin goes by the size of the yaw, whatever its sign, with lower edges at 0, 30, 45 and
    // 60. Past 180 there is none: -351.2 is not wrapped round to 8.8.
    const std::pair<double, int> cases[] = {{0.0, 0},    {-29.99, 0}, {30.0, 1}, {-44.9, 1}, {45.0, 2},
                                            {60.0, 3},   {-90.0, 3},  {180.0, 3}, {-180.5, -1}, {NAN, -1},
                                            {-351.2, -1}};
    for (const auto& c : cases) {
        AnnotatedFace f;
        f.yaw = c.first;
        EXPECT_EQ(yawBinOf(f), c.second) << c.first;
    }
}

TEST(TurnedMeasure, InnerPointsOverTheRootOfTheBoxArea)
{
    // The height of 60 needs the jaw points too: points 17-67 alone begin at y = 10 and would give
    // 90 x 50.
    const cv::Mat annotated = gridShape(0, 0); // box 90 x 60: sqrt(5400)
    // A plain assignment would share the data, and the shifts below would move the annotation as
    // well.
    cv::Mat predicted = annotated.clone();
    // The jaw (0-16) does not count; every other point 3 px off in x.
    for (int i = 0; i < 17; ++i)
        predicted.at<double>(i) += 50.0;
    for (int i = 17; i < 68; ++i)
        predicted.at<double>(i) += 3.0;
    // About 0.041. With the jaw counted, the mean distance would be 14.75 px and the result about
    // 0.20.
    EXPECT_NEAR(boxNormalisedInnerError(predicted, annotated), 3.0 / std::sqrt(5400.0), 1e-12);
    // A shape of the wrong length gives the error 1.0 instead of being read.
    EXPECT_EQ(boxNormalisedInnerError(cv::Mat(10, 1, CV_64F, 0.0), annotated), 1.0);

    AnnotatedFace face;
    face.shape = annotated;
    face.yaw = 50;
    const TurnedOutcome on = judgeTurnedFace(face, true, predicted);
    EXPECT_TRUE(on.found);
    EXPECT_EQ(on.bin, 2);
    // A shape beside the face is not found, nor is a miss.
    EXPECT_FALSE(judgeTurnedFace(face, true, gridShape(500, 0)).found);
    EXPECT_FALSE(judgeTurnedFace(face, false, cv::Mat()).found);
}

TEST(TurnedMeasure, TableCountsFoundAndAveragesTheirErrors)
{
    // Each outcome is the yaw bin, whether the face was found, and its error.
    const std::vector<TurnedOutcome> ours = {{0, true, 0.02}, {0, true, 0.04}, {3, false, 1.0}, {-1, true, 0.5}};
    const std::string table = yawTable({"ours"}, {ours});
    // The mean of 0.02 and 0.04. In the last row checked, the miss lowers the found share to 2 of
    // 3, but its error of 1.0 stays out of the mean, which would otherwise be about 35%.
    EXPECT_NE(table.find("| 0-30 | 2 | 100% | 3.00% |"), std::string::npos) << table;
    EXPECT_NE(table.find("| beyond 60 | 1 | 0% | - |"), std::string::npos) << table;
    EXPECT_NE(table.find("| 30-45 | 0 | - | - |"), std::string::npos) << table;
    EXPECT_NE(table.find("| all | 3 | 67% | 3.00% |"), std::string::npos) << table; // no yaw: left out
}
