/*
 * Splits a path at its single number field, lists the folder and keeps the names that have digits
 * in the field's place. Each number is then printed through the pattern again and must reproduce
 * the name exactly. A path that is no pattern, or a folder that cannot be opened, gives an empty
 * list.
 */
#include "ImageSequence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ImageSequence {

namespace {

struct Pattern {
    bool valid = false;
    std::string prefix, suffix;
    bool zeroPadded = false;
    int width = 0;

    // The name of frame `number`, as printf prints it.
    std::string frame(long long number) const
    {
        std::string digits = std::to_string(number);
        // The width is a minimum: with %03d, 7 becomes 007 and 1234 stays as it is.
        if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<size_t>(width) - digits.size(), zeroPadded ? '0' : ' ');
        return prefix + digits + suffix;
    }
};

// part is where literal text goes, and also tells whether the field has been read. "a/img%03d.png"
// gives prefix "a/img", width 3 with zero padding, and suffix ".png".
Pattern parse(const std::string& path)
{
    Pattern pattern;
    std::string* part = &pattern.prefix;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            *part += path[i];
            continue;
        }
        if (i + 1 < path.size() && path[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        if (part != &pattern.prefix)
            return Pattern(); // a second field
        size_t j = i + 1;
        pattern.zeroPadded = j < path.size() && path[j] == '0';
        int width = 0;
        // Stops once the width has three significant digits, so it cannot overflow; a further
        // digit then fails the test for 'd'.
        while (j < path.size() && path[j] >= '0' && path[j] <= '9' && width < 100)
            width = 10 * width + (path[j++] - '0');
        if (j >= path.size() || path[j] != 'd')
            return Pattern();
        pattern.width = width;
        part = &pattern.suffix;
        i = j;
    }
    // Without a field, part still points at the prefix, so a plain path is invalid; a slash in the
    // suffix means the field is in a folder's name.
    pattern.valid = part == &pattern.suffix && pattern.suffix.find('/') == std::string::npos;
    return pattern;
}

} // namespace

std::vector<Frame> frames(const std::string& path)
{
    std::vector<Frame> found;
    const Pattern pattern = parse(path);
    if (!pattern.valid)
        return found;
    namespace fs = std::filesystem;
    const size_t slash = pattern.prefix.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : pattern.prefix.substr(0, slash + 1);
    const size_t fixed = pattern.prefix.size() + pattern.suffix.size();
    std::error_code error;
    for (fs::directory_iterator it(directory.empty() ? "." : directory, error), end; !error && it != end;
         it.increment(error)) {
        // Built from the pattern's own folder text rather than the iterator's path, so that no
        // "./" is added and the comparison with the prefix holds.
        const std::string candidate = directory + it->path().filename().string();
        // Leaves between 1 and 18 characters for the number, which std::stoll can convert without
        // overflow.
        if (candidate.size() <= fixed || candidate.size() > fixed + 18 ||
            candidate.compare(0, pattern.prefix.size(), pattern.prefix) != 0 ||
            candidate.compare(candidate.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        const std::string digits = candidate.substr(pattern.prefix.size(), candidate.size() - fixed);
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long number = std::stoll(digits);
        // With %03d, img7.png is dropped because 7 prints as img007.png. A number therefore
        // appears at most once in the list.
        if (pattern.frame(number) == candidate) // the pattern's own spelling of the number
            found.push_back({number, candidate});
    }
    std::sort(found.begin(), found.end(), [](const Frame& a, const Frame& b) { return a.number < b.number; });
    return found;
}

} // namespace ImageSequence
