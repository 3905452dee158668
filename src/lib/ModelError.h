#pragma once
// Errors in model files. The reader that finds one prints its error line on
// standard output and throws ModelError; the run loop catches it, releases
// what the run created and ends the run with its model-file result code, so a
// damaged file never takes the host process down.

#include <stdexcept>
#include <string>

class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& line) : std::runtime_error(line) {}
};

// printf-style formatting into a std::string.
std::string formatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Prints `line` to standard output (flushed) and throws ModelError(line).
[[noreturn]] void raiseModelError(const std::string& line);
