/*
 * Formats text of any length by measuring it first, and prints a model error before throwing it.
 */
#include "ModelError.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Measuring uses up the list it reads, so it takes a copy and leaves args for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

void raiseModelError(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    throw ModelError(line);
}
