/*
 * Attaches head poses from a folder's table to its loaded faces, then sorts and scores faces by
 * how far they are turned. readFolderPoses fills the angles, yawBinOf maps the yaw to a bin,
 * judgeTurnedFace combines that bin with a tracker's result, and yawTable averages the outcomes
 * into Markdown. Poses have to be read before judging, since a face that still has a NaN yaw gets
 * bin -1 and drops out of the table. fitErrorScale and fitError choose their measure by the face's
 * jaw markup instead.
 */
#include "FacePoses.h"

#include "Metrics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <locale>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

struct Angles {
    double yaw, pitch, roll;
};

// The whole text has to be consumed: "12.5" passes, while "12.5x", "12.5 " and an empty text fail.
bool parseNumber(const std::string& text, double& value)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> value;
    return !in.fail() && in.eof();
}

// The photo's name without its folder and extension.
std::string baseName(const std::string& path)
{
    // The folder is cut off first so that a dot in a folder name is not taken for the extension:
    // "a.b/face.1.jpg" gives "face.1".
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Takes a fraction: 0.5 with 0 digits gives "50%".
std::string percent(double value, int digits)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f%%", digits, 100.0 * value);
    return text;
}

} // namespace

bool readFolderPoses(const std::string& folder, std::vector<AnnotatedFace>& faces, std::string& error)
{
    const std::string path = folder + "/poses.tsv";
    struct stat info;
    const bool exists = stat(path.c_str(), &info) == 0;
    // errno is valid only straight after the failed stat. Just a missing file counts as "no
    // table"; other failures, such as a denied permission, fall through to the error below.
    if (!exists && errno == ENOENT)
        return true;
    std::ifstream in(path);
    // The regular-file test is needed because opening a directory as a stream can succeed on some
    // systems. info is read only when stat succeeded.
    if (!exists || !S_ISREG(info.st_mode) || !in) {
        error = "cannot read " + path;
        return false;
    }
    std::map<std::string, Angles> table;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Accepts tables with CRLF line ends; otherwise the last header cell would be "roll\r" and
        // fail the comparison.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::stringstream cells(line);
        std::string cell;
        // getline yields no cell after a trailing tab, so a line with an empty last angle has
        // three fields and is rejected below.
        while (std::getline(cells, cell, '\t'))
            fields.push_back(cell);
        if (number == 1) {
            if (fields != std::vector<std::string>{"name", "yaw", "pitch", "roll"}) {
                error = path + ":1: the header is not name, yaw, pitch, roll (tab-separated)";
                return false;
            }
            continue;
        }
        if (line.empty())
            continue;
        Angles a{};
        if (fields.size() != 4 || fields[0].empty() || !parseNumber(fields[1], a.yaw) ||
            !parseNumber(fields[2], a.pitch) || !parseNumber(fields[3], a.roll)) {
            error = path + ":" + std::to_string(number) + ": not a name and three angles";
            return false;
        }
        // A name that occurs twice keeps the angles of its last line.
        table[fields[0]] = a;
    }
    if (number == 0) {
        error = path + " is empty";
        return false;
    }
    // Faces are changed only after the whole table has parsed, so a malformed table leaves them as
    // they were. Table names without a matching face are ignored.
    for (AnnotatedFace& face : faces) {
        const auto found = table.find(baseName(face.name));
        if (found == table.end())
            continue;
        face.yaw = found->second.yaw;
        face.pitch = found->second.pitch;
        face.roll = found->second.roll;
    }
    return true;
}

bool hasYaw(const AnnotatedFace& face) { return std::isfinite(face.yaw) && std::fabs(face.yaw) <= 180.0; }

const std::vector<YawBin>& yawBins()
{
    // The bins must stay in ascending order without gaps, and the last must end at the 180 degrees
    // that hasYaw allows, or a usable yaw could find no bin.
    static const std::vector<YawBin> bins = {
        {0.0, 30.0, "0-30"}, {30.0, 45.0, "30-45"}, {45.0, 60.0, "45-60"}, {60.0, 180.0, "beyond 60"}};
    return bins;
}

int yawBinOf(const AnnotatedFace& face)
{
    if (!hasYaw(face))
        return -1;
    const double yaw = std::fabs(face.yaw);
    const std::vector<YawBin>& bins = yawBins();
    // The lower edge belongs to the bin: a yaw of -45 becomes 45 and lands in bin 2, not bin 1.
    // The last bin takes whatever lies above its start, so 180 itself is kept.
    for (size_t b = 0; b < bins.size(); ++b)
        if (yaw >= bins[b].from && (yaw < bins[b].to || b + 1 == bins.size()))
            return static_cast<int>(b);
    return -1;
}

double boxNormalisedInnerError(const cv::Mat& predicted, const cv::Mat& annotated)
{
    const int n = annotated.rows / 2;
    // at<double> does not check the element type in release builds, so the type is tested before
    // any point is read.
    if (n != 68 || predicted.rows != annotated.rows || predicted.cols != 1 || predicted.type() != CV_64F ||
        annotated.type() != CV_64F)
        return 1.0;
    // The box spans all 68 points, jaw included, although the jaw is left out of the sum. With a
    // box of 100 x 64 the size is 80, so a mean distance of 4 pixels gives 0.05.
    const cv::Rect2d box = shapeBounds(annotated);
    const double size = std::sqrt(box.width * box.height);
    if (!(size > 0.0))
        return 1.0;
    double sum = 0.0;
    for (int i = 17; i < n; ++i)
        sum += std::hypot(predicted.at<double>(i) - annotated.at<double>(i),
                          predicted.at<double>(n + i) - annotated.at<double>(n + i));
    const double error = sum / (n - 17) / size;
    return std::isfinite(error) ? error : 1.0;
}

double fitErrorScale(const AnnotatedFace& face)
{
    // Must choose the same measure as fitError, or an error and its scale would no longer belong
    // together.
    return faceSize(face.shape, face.jaw == JawMarkup::Outline ? FaceSize::EyeCorners : FaceSize::Box);
}

double fitError(const cv::Mat& predicted, const AnnotatedFace& face)
{
    if (face.jaw == JawMarkup::Outline) {
        const double error = normalisedMeanError(predicted, face.shape);
        return std::isfinite(error) ? error : 1.0;
    }
    // An empty list means the shapes could not be compared or the box has no area; it becomes 1.0
    // below.
    const std::vector<double> errors = normalisedPointErrors(predicted, face.shape, FaceSize::Box);
    double sum = 0.0;
    for (double e : errors)
        sum += e;
    const double error = errors.empty() ? 1.0 : sum / static_cast<double>(errors.size());
    return std::isfinite(error) ? error : 1.0;
}

TurnedOutcome judgeTurnedFace(const AnnotatedFace& face, bool found, const cv::Mat& shape)
{
    TurnedOutcome outcome;
    // The bin is set even for a miss, so missed faces still count in the share found.
    outcome.bin = yawBinOf(face);
    const FaceOutcome judged = judgeFace(found, shape, face.shape);
    // A shape that lies off the face counts as a miss here, which keeps its error out of the mean.
    outcome.found = judged.found && judged.onFace;
    if (outcome.found)
        outcome.error = boxNormalisedInnerError(shape, face.shape);
    return outcome;
}

// outcomes[t] belongs to who[t]; both need the same length for the cells to line up with the
// header.
std::string yawTable(const std::vector<std::string>& who, const std::vector<std::vector<TurnedOutcome>>& outcomes)
{
    std::string table = "| yaw | faces |", rule = "|---|---|";
    for (const std::string& w : who) {
        table += " " + w + ": found | " + w + ": error |";
        rule += "---|---|";
    }
    table += "\n" + rule + "\n";
    const std::vector<YawBin>& bins = yawBins();
    // bin -1: every face with a usable yaw.
    auto row = [&](const std::string& label, int bin) {
        int faces = 0;
        std::string cells;
        for (size_t t = 0; t < outcomes.size(); ++t) {
            int count = 0, found = 0;
            double sum = 0.0;
            for (const TurnedOutcome& o : outcomes[t]) {
                // Faces without a usable yaw are left out of the "all" row too.
                if (o.bin < 0 || (bin >= 0 && o.bin != bin))
                    continue;
                ++count;
                if (o.found) {
                    ++found;
                    sum += o.error;
                }
            }
            // The last tracker's count fills the faces column, so the trackers must have judged
            // the same faces.
            faces = count;
            // The dash avoids dividing by zero. Three of four found with errors 0.02, 0.03 and
            // 0.04 give "75%" and "3.00%".
            cells += " " + (count ? percent(static_cast<double>(found) / count, 0) : std::string("-")) + " | " +
                     (found ? percent(sum / found, 2) : std::string("-")) + " |";
        }
        return "| " + label + " | " + std::to_string(faces) + " |" + cells + "\n";
    };
    for (size_t b = 0; b < bins.size(); ++b)
        table += row(bins[b].label, static_cast<int>(b));
    table += row("all", -1);
    return table;
}
