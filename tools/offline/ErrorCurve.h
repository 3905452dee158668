#pragma once
// Cumulative error curves of several runs (for example the first and the
// third frame) as CSV and as a PNG plot drawn with OpenCV.

#include <string>
#include <vector>

struct ErrorCurve {
    std::string label;
    std::vector<double> errors; // one normalised mean error per face
};

// Rows "nme,<label 1>,<label 2>,..." at `steps` + 1 evenly spaced errors from
// 0 to maxError; each value is the share of faces at or below that error.
bool writeCurveCsv(const std::string& path, const std::vector<ErrorCurve>& curves, double maxError,
                   int steps);
// Plot of the same curves up to maxError, with the AUC at maxError in the legend.
bool writeCurvePlot(const std::string& path, const std::vector<ErrorCurve>& curves, double maxError,
                    const std::string& title);
