#pragma once
// Checker mode of lindquaver-evaluate: how well the failure checker tells
// right fits from wrong ones on validation photos (CheckerFits: fits from the
// detector and from starts that lock onto the wrong features), as a receiver
// operating characteristic of its score.
//
//   lindquaver-evaluate --checker-roc --model FILE --faces DIR [--faces DIR ...]
//       [--split validation|all] [--threads N] [--csv FILE.csv]

#include <vector>

bool isCheckerRocMode(int argc, char** argv);
int runCheckerRoc(int argc, char** argv);

// Area under the ROC curve: the chance that a random right fit scores above
// a random wrong one (ties count half).
double rocArea(const std::vector<double>& right, const std::vector<double>& wrong);
// Share of `scores` strictly above the threshold.
double shareAbove(const std::vector<double>& scores, double threshold);
// The threshold that accepts at most `share` of `scores` (the smallest score
// that leaves at most that share strictly above it).
double thresholdAccepting(std::vector<double> scores, double share);
