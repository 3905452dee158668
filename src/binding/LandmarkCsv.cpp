#include "LandmarkCsv.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Writes ",value" with three decimals. to_chars ignores the C locale, which a
// host process (a JVM, say) may have set to one with a decimal comma.
void putCoordinate(std::FILE* file, double value)
{
    char text[400]; // room for any double in fixed notation
    text[0] = ',';
    const auto result = std::to_chars(text + 1, text + sizeof text, value, std::chars_format::fixed, 3);
    if (result.ec != std::errc())
        std::fputs(",nan", file);
    else
        std::fwrite(text, 1, static_cast<size_t>(result.ptr - text), file);
}

} // namespace

LandmarkCsvWriter::~LandmarkCsvWriter() { close(); }

bool LandmarkCsvWriter::open(const std::string& filePath, std::string& error)
{
    close();
    path = filePath;
    file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "Landmarks file " + path + " could not be created: " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

void LandmarkCsvWriter::writeHeader(int count, bool withPose)
{
    if (file == nullptr)
        return;
    landmarkCount = count > 0 ? count : 0;
    poseColumns = withPose;
    std::fputs("frame,status", file);
    for (int i = 0; i < landmarkCount; ++i)
        std::fprintf(file, ",x%d,y%d", i, i);
    if (poseColumns)
        std::fputs(",pitch,yaw,roll,scale,tx,ty", file);
    std::fputc('\n', file);
}

void LandmarkCsvWriter::writeFrame(long long frameIndex, bool tracked, const cv::Mat& shape,
                                   const lindquaver::HeadPose& pose)
{
    if (file == nullptr)
        return;
    const int n = landmarkCount;
    const bool usable = tracked && n > 0 && shape.type() == CV_64FC1 && shape.cols == 1 && shape.rows == 2 * n;
    if (!usable) {
        std::fprintf(file, "%lld,lost\n", frameIndex);
        return;
    }
    std::fprintf(file, "%lld,tracked", frameIndex);
    for (int i = 0; i < n; ++i) {
        putCoordinate(file, shape.at<double>(i, 0));
        putCoordinate(file, shape.at<double>(n + i, 0));
    }
    if (poseColumns) {
        for (double value : {pose.pitchDegrees, pose.yawDegrees, pose.rollDegrees, pose.scale, pose.x, pose.y})
            putCoordinate(file, value);
    }
    std::fputc('\n', file);
}

bool LandmarkCsvWriter::close()
{
    if (file == nullptr)
        return true;
    const bool failed = std::ferror(file) != 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (failed || !closed) {
        std::printf("Landmarks file %s could not be written completely.\n", path.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}
