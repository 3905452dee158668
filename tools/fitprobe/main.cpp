// lindquaver-fitprobe MODEL CLIPDIR FRAME WINDOW...: fits one frame of a
// motion clip (NNNN.jpg, gt.txt with one line of x y pairs per frame) from the
// model's parameters estimated from the frame's annotation, with the given
// windows, 5 iterations; prints the start's and the fit's error by face part
// (percent of the outer-eye-corner distance).
#include "LandmarkTracker.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: lindquaver-fitprobe MODEL CLIPDIR FRAME WINDOW...\n");
        return 2;
    }
    LandmarkTracker tracker(argv[1]);
    const std::string dir = argv[2];
    const int frame = std::atoi(argv[3]);
    std::vector<int> windows;
    for (int i = 4; i < argc; ++i)
        windows.push_back(std::atoi(argv[i]));
    std::ifstream truthFile(dir + "/gt.txt");
    std::string line;
    for (int i = 0; i <= frame; ++i)
        std::getline(truthFile, line);
    std::istringstream in(line);
    cv::Mat truth(136, 1, CV_64F);
    for (int i = 0; i < 68; ++i)
        in >> truth.at<double>(i) >> truth.at<double>(68 + i);
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.jpg", frame);
    const cv::Mat grey = cv::imread(dir + name, cv::IMREAD_GRAYSCALE);
    if (grey.empty() || !in) {
        std::fprintf(stderr, "lindquaver-fitprobe: cannot read frame %d of %s\n", frame, dir.c_str());
        return 1;
    }
    LandmarkFitter& f = tracker.fitter;
    f.shapeModel.estimateParameters(truth, f.localParams, f.globalParams);
    cv::Mat start, shape;
    f.shapeModel.computeShape2D(f.localParams, f.globalParams, start);
    f.fit(grey, windows, 5, 3.0, 0.01);
    f.shapeModel.computeShape2D(f.localParams, f.globalParams, shape);
    const double eye = std::hypot(truth.at<double>(36) - truth.at<double>(45),
                                  truth.at<double>(68 + 36) - truth.at<double>(68 + 45));
    auto error = [&](const cv::Mat& s, int from, int to) {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += std::hypot(s.at<double>(i) - truth.at<double>(i),
                              s.at<double>(68 + i) - truth.at<double>(68 + i));
        return 100.0 * sum / (to - from) / eye;
    };
    std::printf("start %.2f  fit all %.2f jaw %.2f brows %.2f nose %.2f eyes %.2f mouth %.2f\n",
                error(start, 0, 68), error(shape, 0, 68), error(shape, 0, 17), error(shape, 17, 27),
                error(shape, 27, 36), error(shape, 36, 48), error(shape, 48, 68));
    return 0;
}
