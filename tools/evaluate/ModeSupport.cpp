/*
 * Holds what the modes of the evaluation program share: reading options and their values,
 * formatting numbers, writing the report and changing tracker settings. readOptions walks the
 * arguments and hands each to the mode's callbacks, which use the parse functions for values and
 * may pass keys they do not know to readRefinementValue. The parsers signal bad input by returning
 * false, and readOptions turns that into a message and a return code.
 */
#include "ModeSupport.h"

#include "track/LandmarkTracker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <iostream>

// Compares whole arguments, values included, and starts at 1 to skip the program's name.
bool hasArgument(int argc, char** argv, const char* name)
{
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], name) == 0)
            return true;
    return false;
}

bool asksForHelp(int argc, char** argv) { return hasArgument(argc, argv, "-h") || hasArgument(argc, argv, "--help"); }

bool parseCountInRange(const std::string& text, int low, int high, int& value)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The end pointer must reach the terminator, so "3x" fails. A number too large for long is
    // clamped by strtol and then fails the range test, and value is left as it was on failure.
    if (text.empty() || *end != '\0' || v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool parseNumberInRange(const std::string& text, double low, double high, double& value)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated test so that "nan", which strtod accepts, fails too: its comparisons
    // are false.
    if (text.empty() || *end != '\0' || !(v >= low && v <= high))
        return false;
    value = v;
    return true;
}

std::string fixedDecimals(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

bool writeReport(const std::string& report, const std::string& path)
{
    // Goes to standard output first, so the figures are still shown when the file cannot be
    // opened.
    std::cout << report;
    if (path.empty())
        return true;
    std::ofstream file(path);
    file << report;
    if (!file) {
        std::cerr << "lindquaver-evaluate: cannot write " << path << "\n";
        return false;
    }
    return true;
}

int readOptions(int argc, char** argv, const char* usage, const std::vector<std::string>& flags,
                const std::function<void(const std::string& flag)>& onFlag,
                const std::function<bool(const std::string& key, const std::string& value)>& onValue)
{
    // Looked for before anything is parsed, so help is shown even beside a bad option, and no
    // callback has run.
    if (asksForHelp(argc, argv)) {
        std::cout << usage;
        return 1;
    }
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (std::find(flags.begin(), flags.end(), key) != flags.end()) {
            onFlag(key);
            continue;
        }
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-evaluate: " << key << " needs a value\n" << usage;
            return 2;
        }
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // dashes.
        const std::string value = argv[++k];
        if (!onValue(key, value)) {
            std::cerr << "lindquaver-evaluate: bad option " << key << " " << value << "\n" << usage;
            return 2;
        }
    }
    return 0;
}

bool readRefinementValue(const std::string& key, const std::string& value, TrackingSettings& settings, bool& known)
{
    // The last step of this function treats whatever key is left as --steadiness, so a key added
    // to this list needs its own branch before that.
    known = key == "--refinement-blend" || key == "--steadiness" || key == "--continue-from-refined" ||
            key == "--refinement-mirror" || key == "--refinement-median" || key == "--refinement-perturbed" ||
            key == "--refinement-shift" || key == "--refinement-scale" || key == "--scaled-starts" ||
            key == "--rolled-starts" || key == "--yawed-starts" || key == "--max-faces" ||
            key == "--human-faces-only" || key == "--keypoint-starts";
    if (!known)
        return false;
    if (key == "--max-faces")
        return parseCountInRange(value, 1, 8, settings.maxFaces);
    if (key == "--scaled-starts" || key == "--rolled-starts" || key == "--yawed-starts") {
        // A comma-separated list of numbers, or "none".
        std::vector<double>& list = key == "--scaled-starts"  ? settings.scaledStarts
                                    : key == "--yawed-starts" ? settings.yawedStarts
                                                              : settings.rolledStarts;
        // Replaces the list instead of adding to it. Here and in the branches below, settings may
        // already be changed when false is returned, so the caller must not go on with them.
        list.clear();
        if (value == "none")
            return true;
        const char* p = value.c_str();
        while (*p) {
            char* end = nullptr;
            const double number = std::strtod(p, &end);
            // end == p means no number was found. Scales must also be above 0, while rolls and
            // yaws may be zero or negative.
            if (end == p || !std::isfinite(number) || (key == "--scaled-starts" && !(number > 0.0)))
                return false;
            list.push_back(number);
            // With "0.9,1.1", the first number stops at the comma, which is skipped because a
            // character follows, and the second ends the text. "0.9," fails, as its comma has
            // nothing after it.
            p = end;
            if (*p == ',' && p[1] != '\0')
                ++p;
            else if (*p)
                return false;
        }
        // An empty value never enters the loop and is refused here; an empty list has to be asked
        // for with "none".
        return !list.empty();
    }
    if (key == "--refinement-mirror" || key == "--refinement-median") {
        (key == "--refinement-mirror" ? settings.ensemble.mirrored : settings.ensemble.median) = value == "1";
        return value == "0" || value == "1";
    }
    if (key == "--refinement-perturbed") {
        settings.ensemble.perturbed = std::atoi(value.c_str());
        // Exactly one digit, at most kMaxPerturbedRefinements, so "02" is refused.
        return value.size() == 1 && value[0] >= '0' && value[0] - '0' <= kMaxPerturbedRefinements;
    }
    if (key == "--continue-from-refined" || key == "--human-faces-only" || key == "--keypoint-starts") {
        (key == "--continue-from-refined" ? settings.continueFromRefined
         : key == "--human-faces-only"    ? settings.humanFacesOnly
                                          : settings.keypointStartsOnHogFaces) = value == "1";
        return value == "0" || value == "1";
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0')
        return false;
    if (key == "--refinement-blend") {
        settings.refinementBlend = number;
        return number > 0.0 && number <= 1.0;
    }
    if (key == "--refinement-shift" || key == "--refinement-scale") {
        (key == "--refinement-shift" ? settings.ensemble.shift : settings.ensemble.scale) = number;
        return number >= 0.0 && number <= 0.5;
    }
    settings.steadiness = number;
    return number >= 0.0 && number <= 1.0;
}

void useCascadeFallback(LandmarkTracker& tracker)
{
    // The search's settings are copied, changed and used to build a new FaceSearch, which replaces
    // the tracker's own; the other settings carry over.
    FaceSearch::Settings settings = tracker.faceSearch.settings();
    settings.cascadeFallback = true;
    tracker.faceSearch = FaceSearch(settings);
}
