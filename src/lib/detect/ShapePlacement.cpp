/*
 * Turns a face box and a roll into landmark positions, and carries the placements that steer this
 * to and from a text section of the model. readPlacementSection checks the count and the shapes
 * while reading, so that placeShape can walk them without checks of its own. placementSection
 * writes the fields in the order the reader expects, and placementFor picks one entry of the list.
 */
#include "detect/ShapePlacement.h"

#include "IO.h"
#include "ModelError.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

const char* const kHogPlacementSection = "hog-placement";

namespace {

[[noreturn]] void reportBadPlacement(SourceLine where, const std::string& name, const char* detail)
{
    raiseModelError(where, "ERROR(%s,%d) : Malformed model section %s: %s\n", name.c_str(), detail);
}

} // namespace

void placeShape(const cv::Mat& initialShape, const double values[4], const cv::Rect& face, double roll,
                cv::Mat& shape)
{
    const int n = initialShape.rows / 2;
    const double w = face.width;
    const double h = face.height;
    // The box's width alone sets the scale: p0 = 0.01 and w = 100 with no angle give a = 2, b = 0,
    // a shape twice its size. With p0 = 0, a is 1 and b is 0, so the roll turns only the offset.
    const double a = values[0] * w * std::cos(values[1] + roll) + 1.0;
    const double b = values[0] * w * std::sin(values[1] + roll);
    const int cx = face.x + face.width / 2;
    const int cy = face.y + face.height / 2;
    double tx = cx + w * values[2];
    double ty = cy + h * values[3];
    if (roll != 0.0) {
        const double c = std::cos(roll), s = std::sin(roll);
        tx = cx + c * w * values[2] - s * h * values[3];
        ty = cy + s * w * values[2] + c * h * values[3];
    }
    shape.create(2 * n, 1, CV_64F);
    const double* source = initialShape.ptr<double>();
    double* target = shape.ptr<double>();
    for (int i = 0; i < n; ++i) {
        // Both coordinates are read before either is written, since each result needs the old
        // pair.
        const double u = source[i];
        const double v = source[n + i];
        target[i] = a * u - b * v + tx;
        target[n + i] = b * u + a * v + ty;
    }
}

const ShapePlacement& placementFor(const std::vector<ShapePlacement>& placements, int filter)
{
    // Filter 0, a negative number, one past the end and an entry without a shape all end at the
    // first placement.
    if (filter > 0 && static_cast<size_t>(filter) < placements.size() && !placements[static_cast<size_t>(filter)].empty())
        return placements[static_cast<size_t>(filter)];
    return placements.front();
}

std::vector<ShapePlacement> readPlacementSection(const std::vector<ModelExtension>& extensions,
                                                 const std::string& name, int landmarks)
{
    std::vector<ShapePlacement> placements;
    const ModelExtension* section = findModelExtension(extensions, name);
    if (section == nullptr)
        return placements;
    std::istringstream stream(section->payload);
    // Keeps the decimal point a point whatever the global locale is.
    stream.imbue(std::locale::classic());
    const int count = IO::readInt(stream);
    if (count < 1 || count > kMaxPlacements)
        reportBadPlacement(LQ_HERE, name, "the count of placements is not 1 to 16");
    for (int k = 0; k < count; ++k) {
        ShapePlacement placement;
        IO::readMatrix(stream, placement.initialShape);
        if (placement.initialShape.rows != 2 * landmarks || placement.initialShape.cols != 1 ||
            placement.initialShape.type() != CV_64F)
            reportBadPlacement(LQ_HERE, name, "an initial shape is not a 2n x 1 matrix of type code 6");
        for (double& value : placement.values)
            value = IO::readDouble(stream);
        placements.push_back(placement);
    }
    return placements;
}

ModelExtension placementSection(const std::string& name, const std::vector<ShapePlacement>& placements)
{
    if (placements.empty() || placements.size() > static_cast<size_t>(kMaxPlacements))
        throw std::invalid_argument("a placement section holds 1 to 16 placements");
    std::ostringstream stream;
    IO::prepareOutput(stream);
    stream << placements.size() << '\n';
    for (const ShapePlacement& placement : placements) {
        IO::writeMatrix(stream, placement.initialShape);
        // Seventeen digits bring each finite double back exactly; set after the matrix, so that
        // the precision holds for the values whatever its writer left.
        stream.precision(std::numeric_limits<double>::max_digits10);
        stream << placement.values[0] << ' ' << placement.values[1] << ' ' << placement.values[2] << ' '
               << placement.values[3] << '\n';
    }
    return ModelExtension{name, stream.str()};
}
