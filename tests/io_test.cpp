#include "IO.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(ReadMatrix, ByteElementsAreSingleBytes)
{
    std::istringstream in("1 3 0 255");
    cv::Mat m;
    IO::readMatrix(in, m);
    ASSERT_EQ(m.type(), CV_8U);
    EXPECT_EQ(m.at<unsigned char>(0, 0), 50);
    EXPECT_EQ(m.at<unsigned char>(0, 1), 53);
    EXPECT_EQ(m.at<unsigned char>(0, 2), 53);
}
