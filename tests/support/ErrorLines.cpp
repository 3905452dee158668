#include "ErrorLines.h"

#include <cctype>

bool isErrorLine(const std::string& line, const std::string& unit, const std::string& text,
                 const std::string& separator)
{
    const std::string head = "ERROR(" + unit + ",";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    size_t pos = head.size();
    const size_t digits = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])))
        ++pos;
    if (pos == digits)
        return false;
    return line.compare(pos, std::string::npos, ")" + separator + text + "\n") == 0;
}

bool isMalformedLine(const std::string& line, const std::string& unit)
{
    return isErrorLine(line, unit, "Malformed or truncated model file");
}
