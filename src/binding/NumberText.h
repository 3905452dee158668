#pragma once
// Numbers in option values and messages, independent of the process locale.
//
// The C library's conversions follow LC_NUMERIC, which the host may set: a
// JVM sets it from the environment, and so does Qt's application object once
// the preview window exists. Under a decimal-comma locale atof("0.5") is 0.
// These conversions always read and write the C locale's numbers.
//
// Parsing takes what atoi and atof take: leading white space, a sign, then
// the longest number at the front of the text; trailing text is ignored, and
// text without a number at its front gives 0. Unlike atoi and atof, a
// number that does not fit the result is reported instead of being clamped
// or left undefined.

#include <string>

namespace NumberText {

enum class Parse {
    Ok,         // value holds the number (0 when the text has none)
    OutOfRange, // the number does not fit; value is unchanged
};

// Decimal integer (32-bit signed).
Parse toNumber(const char* text, int& value);
// Decimal or hexadecimal floating point, inf and nan as strtod reads them.
// A number beyond the range of double, or so small that it would become 0,
// is out of range.
Parse toNumber(const char* text, double& value);

// The shortest text that reads back as value ("1.5", "1e+300", "inf").
std::string fromDouble(double value);

} // namespace NumberText
