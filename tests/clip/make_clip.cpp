// Writes the short test clips (MJPG in AVI) that the JNI and window tests play.
// Usage: lq_make_clip OUT FRAMES WIDTH HEIGHT [OUT FRAMES WIDTH HEIGHT ...]

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool writeClip(const std::string& path, int frames, int width, int height)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(width, height));
    if (!writer.isOpened())
        return false;
    // Left-to-right gradient, a block that moves right, and an "L" in the
    // top-left quarter: a mirrored picture is easy to tell.
    cv::Mat background(height, width, CV_8UC3);
    for (int x = 0; x < width; ++x)
        background.col(x).setTo(cv::Scalar(40 + 160 * x / width, 90, 200 - 160 * x / width));
    cv::Mat frame;
    for (int i = 0; i < frames; ++i) {
        background.copyTo(frame);
        const int blockX = (i * 4) % std::max(width - 40, 1);
        cv::rectangle(frame, cv::Rect(blockX, height / 2, 40, 40), cv::Scalar(255, 255, 255), cv::FILLED);
        cv::rectangle(frame, cv::Rect(width / 8, height / 6, 12, height / 4), cv::Scalar(0, 255, 255), cv::FILLED);
        cv::rectangle(frame, cv::Rect(width / 8, height / 6 + height / 4 - 12, width / 6, 12), cv::Scalar(0, 255, 255),
                      cv::FILLED);
        cv::putText(frame, std::to_string(i), cv::Point(width - 60, height - 12), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    cv::Scalar(0, 0, 0), 2);
        writer.write(frame);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: %s OUT FRAMES WIDTH HEIGHT [...]\n", argv[0]);
        return 1;
    }
    for (int i = 1; i + 3 < argc; i += 4) {
        if (!writeClip(argv[i], std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]))) {
            std::fprintf(stderr, "could not write %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
