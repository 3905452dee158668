#include "ShapeModel.h"
#include "SyntheticModels.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(EstimateParameters, RecoversPoseOfProjectedMean)
{
    ShapeModel model = makeSyntheticShapeModel(10, {25.0, 9.0, 4.0});
    cv::Mat local = cv::Mat::zeros(3, 1, CV_64F);
    cv::Mat global = (cv::Mat_<double>(6, 1) << 1.3, 0.2, -0.3, 0.4, 120.0, 80.0);
    cv::Mat shape;
    model.computeShape2D(local, global, shape);
    cv::Mat l, g;
    model.estimateParameters(shape, l, g);
    EXPECT_LT(cv::norm(g, global, cv::NORM_INF), 1e-9);
    EXPECT_LT(cv::norm(l, cv::NORM_INF), 1e-9);
    EXPECT_EQ(model.estimateIterations(), 2);
}
