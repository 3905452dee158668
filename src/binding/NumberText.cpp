/*
 * Converts between text and numbers with from_chars and to_chars, which ignore the C locale. Text
 * after a number is ignored and text without one gives 0 with Parse::Ok; a number out of range
 * leaves value unchanged.
 */
#include "NumberText.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace NumberText {

namespace {

// White space as isspace sees it in the C locale.
const char* skipSpace(const char* text)
{
    // strchr also finds its set's terminating zero, so without the first test the loop would run
    // past the end.
    while (*text != '\0' && std::strchr(" \t\n\v\f\r", *text) != nullptr)
        ++text;
    return text;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

Parse toNumber(const char* text, int& value)
{
    const char* at = skipSpace(text);
    // from_chars takes a minus sign but no plus sign.
    if (*at == '+' && at[1] >= '0' && at[1] <= '9')
        ++at;
    int parsed = 0;
    // "12abc" gives 12; "+-5" gives 0, since a plus is skipped only before a digit.
    const std::from_chars_result result = std::from_chars(at, at + std::strlen(at), parsed, 10);
    if (result.ec == std::errc::result_out_of_range)
        return Parse::OutOfRange;
    value = result.ec == std::errc() ? parsed : 0;
    return Parse::Ok;
}

Parse toNumber(const char* text, double& value)
{
    const char* at = skipSpace(text);
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    // from_chars takes a minus itself, so "--5" would otherwise come out as 5.
    if (*at == '+' || *at == '-') { // a second sign: no number
        value = 0.0;
        return Parse::Ok;
    }
    const char* end = at + std::strlen(at);
    double parsed = 0.0;
    std::from_chars_result result{at, std::errc::invalid_argument};
    // from_chars reads hexadecimal digits without their 0x prefix.
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') &&
        (isHexDigit(at[2]) || (at[2] == '.' && isHexDigit(at[3]))))
        result = std::from_chars(at + 2, end, parsed, std::chars_format::hex);
    // Also reached without a hexadecimal prefix, as result starts out as invalid_argument.
    if (result.ec == std::errc::invalid_argument)
        result = std::from_chars(at, end, parsed, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range)
        return Parse::OutOfRange;
    if (result.ec != std::errc()) {
        value = 0.0;
        return Parse::Ok;
    }
    value = negative ? -parsed : parsed;
    return Parse::Ok;
}

std::string fromDouble(double value)
{
    char text[64];
    // Without a precision this is the shortest text that reads back as the same double.
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

} // namespace NumberText
