/*
 * Writes the rows through C stdio and ends each with endLine, which flushes it and records the
 * first failure in writeError. From then on the write calls put nothing in the file and return
 * false, until open starts a new one. The header must come first, as it sets the landmark count
 * and pose columns that the rows follow. The form with face ids is not remembered: the caller must
 * follow such a header with writeFaces, and the other with writeFrame.
 */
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
    // Starts after the comma and adds no terminating zero, so the text is written by its length:
    // 12.3456 gives ",12.346".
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
    // Comes before path changes, so that a message about the previous file names that file.
    close();
    path = filePath;
    writeError = 0;
    file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "Landmarks file " + path + " could not be created: " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

bool LandmarkCsvWriter::endLine()
{
    // Cleared so that an older error is not taken for this one; if it stays 0, the failure is
    // stored as -1.
    errno = 0;
    std::fputc('\n', file);
    // ferror also catches a write that failed earlier in the row, even when the flush itself
    // succeeds.
    if (std::fflush(file) == 0 && std::ferror(file) == 0)
        return true;
    if (writeError == 0)
        writeError = errno != 0 ? errno : -1;
    return false;
}

bool LandmarkCsvWriter::writeHeader(int count, bool withPose, bool withFaceIds)
{
    // Without an open file the call does nothing and counts as a success, unless an earlier
    // failure is still recorded.
    if (file == nullptr || writeError != 0)
        return writeError == 0;
    landmarkCount = count > 0 ? count : 0;
    poseColumns = withPose;
    std::fputs(withFaceIds ? "frame,face,status" : "frame,status", file);
    for (int i = 0; i < landmarkCount; ++i)
        std::fprintf(file, ",x%d,y%d", i, i);
    if (poseColumns)
        std::fputs(",pitch,yaw,roll,scale,tx,ty", file);
    return endLine();
}

bool LandmarkCsvWriter::writeFrame(long long frameIndex, bool tracked, const cv::Mat& shape,
                                   const lindquaver::HeadPose& pose)
{
    if (file == nullptr || writeError != 0)
        return writeError == 0;
    const int n = landmarkCount;
    // Checked before at<double>, which relies on the element type and the row range. With 68
    // landmarks the shape has 136 rows, and the y of landmark i is in row 68 + i.
    const bool usable = tracked && n > 0 && shape.type() == CV_64FC1 && shape.cols == 1 && shape.rows == 2 * n;
    if (!usable) {
        std::fprintf(file, "%lld,lost", frameIndex);
        return endLine();
    }
    std::fprintf(file, "%lld,tracked", frameIndex);
    for (int i = 0; i < n; ++i) {
        putCoordinate(file, shape.at<double>(i, 0));
        putCoordinate(file, shape.at<double>(n + i, 0));
    }
    putPose(pose);
    return endLine();
}

bool LandmarkCsvWriter::writeFaces(long long frameIndex, const std::vector<lindquaver::TrackedFace>& faces)
{
    if (file == nullptr || writeError != 0)
        return writeError == 0;
    const size_t n = static_cast<size_t>(landmarkCount);
    bool written = false;
    for (const lindquaver::TrackedFace& face : faces) {
        if (n == 0 || face.landmarks.size() != n)
            continue;
        std::fprintf(file, "%lld,%d,tracked", frameIndex, face.id);
        for (const cv::Point2d& point : face.landmarks) {
            putCoordinate(file, point.x);
            putCoordinate(file, point.y);
        }
        putPose(face.pose);
        if (!endLine())
            return false;
        written = true;
    }
    if (written)
        return true;
    // The empty id field keeps the status in the third column.
    std::fprintf(file, "%lld,,lost", frameIndex);
    return endLine();
}

void LandmarkCsvWriter::putPose(const lindquaver::HeadPose& pose)
{
    if (!poseColumns)
        return;
    // The order must match the column names in writeHeader.
    for (double value : {pose.pitchDegrees, pose.yawDegrees, pose.rollDegrees, pose.scale, pose.x, pose.y})
        putCoordinate(file, value);
}

bool LandmarkCsvWriter::close()
{
    if (file == nullptr)
        return true;
    errno = 0;
    // fclose writes out what is still buffered, so it can be the first call to fail.
    const bool closed = std::fclose(file) == 0;
    // Reset whether or not closing succeeded, which makes a second close, such as the
    // destructor's, do nothing.
    file = nullptr;
    if (closed && writeError == 0)
        return true;
    if (writeError == 0)
        writeError = errno != 0 ? errno : -1;
    std::printf("Landmarks file %s could not be written completely: %s.\n", path.c_str(),
                writeError > 0 ? std::strerror(writeError) : "write error");
    std::fflush(stdout);
    return false;
}
