/*
 * Runs dlib's frontal face detector over one region of a grey frame and returns square boxes in
 * frame pixels. The picture is cropped, resampled and turned in that order, and each detection
 * goes back through these steps in reverse: turned back, divided by the scale, shifted by the
 * region's corner. The parsed detector is a read-only prototype shared by the whole process; an
 * object copies it at its first scan and keeps that copy and its image buffers for later scans, so
 * two threads must not scan with one object.
 */
#include "detect/HogFaceDetector.h"

#include "detect/FrontalFaceDetectorData.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace {

using Detector = dlib::frontal_face_detector;
using DetectorPointer = std::shared_ptr<const Detector>;

// dlib's detector, read once per process from the plain serialised form the
// build made of it (FrontalFaceDetectorData.h): about 2 ms, where
// dlib::get_frontal_face_detector() decodes its compressed copy for about
// 180 ms. Thread-safe: the first caller reads, later ones share it.
DetectorPointer sharedDetector()
{
    static const DetectorPointer detector = [] {
        std::istringstream in(std::string(reinterpret_cast<const char*>(frontalFaceDetectorBytes()),
                                          frontalFaceDetectorSize()));
        auto read = std::make_shared<Detector>();
        dlib::deserialize(*read, in);
        return DetectorPointer(std::move(read));
    }();
    return detector;
}

} // namespace

struct HogFaceDetector::Impl {
    DetectorPointer prototype;
    std::unique_ptr<Detector> detector;
    cv::Mat resampled;
    cv::Mat turned;
    std::vector<dlib::rect_detection> found;

    // Builds the object's own detector at the first scan, so constructing or copying a
    // HogFaceDetector parses nothing. The copy is needed because dlib loads the image into the
    // detector it scans with.
    Detector& scanner()
    {
        if (!detector) {
            if (!prototype)
                prototype = sharedDetector();
            detector.reset(new Detector(*prototype));
        }
        return *detector;
    }
};

HogFaceDetector::HogFaceDetector() : impl_(new Impl) {}
HogFaceDetector::~HogFaceDetector() = default;

// Copies share the prototype and build their own scanners.
HogFaceDetector::HogFaceDetector(const HogFaceDetector& other) : impl_(new Impl)
{
    impl_->prototype = other.impl_->prototype;
}

// The scanner and buffers are dropped and only the prototype is taken over. Without the self check
// the reset would discard the prototype before it is read.
HogFaceDetector& HogFaceDetector::operator=(const HogFaceDetector& other)
{
    if (this != &other) {
        impl_.reset(new Impl);
        impl_->prototype = other.impl_->prototype;
    }
    return *this;
}

std::vector<FaceBox> HogFaceDetector::detect(const cv::Mat& grey, const HogScan& scan)
{
    CV_Assert(grey.type() == CV_8UC1);
    std::vector<FaceBox> faces;
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    // A region partly outside the frame is clipped. One wholly outside it becomes empty here and
    // yields no faces, unlike an empty scan.region, which means the whole frame.
    const cv::Rect region = scan.region.empty() ? frame : (scan.region & frame);
    if (region.empty() || !(scan.scale > 0.0) || !std::isfinite(scan.scale))
        return faces;
    const int width = static_cast<int>(std::lround(region.width * scan.scale));
    const int height = static_cast<int>(std::lround(region.height * scan.scale));
    if (width < 1 || height < 1)
        return faces;

    // Downsampling averages (a cleaner picture for the gradients); upsampling interpolates.
    const cv::Mat part = grey(region);
    const cv::Mat* image = &part;
    if (width != region.width || height != region.height) {
        cv::resize(part, impl_->resampled, cv::Size(width, height), 0, 0,
                   scan.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
        image = &impl_->resampled;
    }
    // A face turned clockwise on the screen by the roll is upright after the
    // picture is turned counter-clockwise by it (OpenCV's positive angle).
    const cv::Point2f centre(0.5f * (width - 1), 0.5f * (height - 1));
    // Stays empty for an unturned scan, which tells the loop over the detections that there is no
    // turn to undo.
    cv::Mat back;
    if (scan.rollDegrees != 0.0) {
        const cv::Mat turn = cv::getRotationMatrix2D(centre, scan.rollDegrees, 1.0);
        // The size stays the same, so the picture's corners can turn out of view. The areas
        // uncovered repeat the edge pixels, where a constant border would add a strong edge to the
        // gradients.
        cv::warpAffine(*image, impl_->turned, turn, image->size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        image = &impl_->turned;
        cv::invertAffineTransform(turn, back);
    }

    impl_->found.clear();
    impl_->scanner()(dlib::cv_image<unsigned char>(*image), impl_->found, 0.0);
    std::sort(impl_->found.begin(), impl_->found.end(),
              [](const dlib::rect_detection& a, const dlib::rect_detection& b) {
                  return a.detection_confidence > b.detection_confidence;
              });

    const double roll = scan.rollDegrees * CV_PI / 180.0;
    for (const dlib::rect_detection& d : impl_->found) {
        // dlib's rectangles include their last pixel: left 10 and right 89 give a centre of 49.5
        // and a width of 80.
        double x = 0.5 * (d.rect.left() + d.rect.right());
        double y = 0.5 * (d.rect.top() + d.rect.bottom());
        if (!back.empty()) {
            const double bx = back.at<double>(0, 0) * x + back.at<double>(0, 1) * y + back.at<double>(0, 2);
            const double by = back.at<double>(1, 0) * x + back.at<double>(1, 1) * y + back.at<double>(1, 2);
            x = bx;
            y = by;
        }
        const double side = 0.5 * (d.rect.width() + d.rect.height()) / scan.scale;
        // Pixel centres lie half a pixel in, hence the 0.5. With a centre of 49.5, scale 0.5 and a
        // region starting at x 100, cx is 100 + 50 / 0.5 = 200; a side of 80 becomes 160, so the
        // box starts at 120. It is not clipped to the frame.
        const double cx = region.x + (x + 0.5) / scan.scale;
        const double cy = region.y + (y + 0.5) / scan.scale;
        FaceBox box;
        box.rect = cv::Rect(static_cast<int>(std::lround(cx - 0.5 * side)),
                            static_cast<int>(std::lround(cy - 0.5 * side)),
                            static_cast<int>(std::lround(side)), static_cast<int>(std::lround(side)));
        box.roll = roll;
        box.confidence = d.detection_confidence;
        box.filter = static_cast<int>(d.weight_index);
        faces.push_back(box);
    }
    return faces;
}
