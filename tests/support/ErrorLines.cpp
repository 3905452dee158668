/*
 * Checks printed error lines against the source tree: the position an error gives must be that of
 * an LQ_HERE in the named unit.
 */
#include "ErrorLines.h"

#include <cctype>
#include <fstream>

bool namesCheckIn(const std::string& line, const std::string& unit)
{
    const std::string head = "ERROR(" + unit + ",";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    size_t pos = head.size();
    const size_t digits = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])))
        ++pos;
    // At least one digit and then the closing bracket are required, so stol below has a number to
    // parse.
    if (pos == digits || pos >= line.size() || line[pos] != ')')
        return false;
    const long number = std::stol(line.substr(digits, pos - digits));
    std::ifstream source(std::string(LQ_SOURCE_DIR) + "/" + unit);
    std::string text;
    // Position 0, or one past the end of the file, matches nothing and falls through to false.
    for (long k = 1; k <= number && std::getline(source, text); ++k)
        if (k == number)
            return text.find("LQ_HERE") != std::string::npos;
    return false;
}

bool isErrorLine(const std::string& line, const std::string& unit, const std::string& text,
                 const std::string& separator)
{
    if (!namesCheckIn(line, unit))
        return false;
    const size_t close = line.find(')');
    // Compares the whole rest from the first ')', so extra text or a missing final newline fails.
    return line.compare(close, std::string::npos, ")" + separator + text + "\n") == 0;
}

bool isMalformedLine(const std::string& line, const std::string& unit)
{
    return isErrorLine(line, unit, "Malformed or truncated model file");
}
