#pragma once
// Errors in model files. The reader that finds one prints its error line on
// standard output and throws ModelError; the run loop catches it, releases
// what the run created and ends the run with its model-file result code, so a
// damaged file never takes the host process down.
//
// An error line names the check that failed: "ERROR(PATH,LINE) : ..." (or
// "ERROR(PATH,LINE): ..." in the patch experts), PATH the source file of
// the check relative to the project's root, as src/lib/IO.cpp, and LINE its
// line there; LQ_HERE captures both where the check stands.

#include <stdexcept>
#include <string>
#include <type_traits>

class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& line) : std::runtime_error(line) {}
};

// The place of a check in the sources.
struct SourceLine {
    const char* path; // relative to the project's root
    int line;
};

#if !defined(LQ_SOURCE_ROOT)
#error "LQ_SOURCE_ROOT: the project's root directory with a trailing slash, defined by the build"
#endif

// `file` (a __FILE__) without the project's root in front.
constexpr const char* projectRelativePath(const char* file)
{
    const char* root = LQ_SOURCE_ROOT;
    const char* rest = file;
    while (*root != '\0' && *rest == *root) {
        ++root;
        ++rest;
    }
    return *root == '\0' ? rest : file;
}

// The SourceLine of the place where it stands.
#define LQ_HERE (SourceLine{projectRelativePath(__FILE__), __LINE__})

// printf-style formatting into a std::string.
std::string formatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Prints `line` to standard output (flushed) and throws ModelError(line).
[[noreturn]] void raiseModelError(const std::string& line);

// The same for the error line of the check at `where`: the "ERROR(%s,%d"
// at the start of `format` takes where's path and line, `args` (numbers
// and C strings) the rest of it.
template <typename... Args>
[[noreturn]] void raiseModelError(SourceLine where, const char* format, Args... args)
{
    static_assert(((std::is_arithmetic<Args>::value || std::is_pointer<Args>::value) && ...),
                  "printf arguments");
    raiseModelError(formatText(format, where.path, where.line, args...));
}
