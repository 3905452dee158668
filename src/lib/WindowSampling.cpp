#include "WindowSampling.h"

#include <opencv2/imgproc/imgproc_c.h>

void sampleRotatedWindow(const cv::Mat& image, double a, double b, double x, double y,
                         cv::Mat& window)
{
    // cvGetQuadrangleSubPix centres the window on the matrix's translation
    // itself and has a dedicated 8-bit to float path.
    float values[6] = {static_cast<float>(a), static_cast<float>(-b), static_cast<float>(x),
                       static_cast<float>(b), static_cast<float>(a), static_cast<float>(y)};
    CvMat matrix = cvMat(2, 3, CV_32F, values);
    CvMat source = cvMat(image);
    CvMat target = cvMat(window);
    cvGetQuadrangleSubPix(&source, &target, &matrix);
}
