#pragma once
// The model files' numbers read as operator>> reads them, without its costs
// per value (NumberReader): the same grammar and range checks, straight from
// the stream's buffer, by pointer where it is a model file in memory
// (IO::ModelFileBuffer). IO's readers take every number through it. Written
// in the header: the reading is a template on the character source and the
// value, compiled into IO's readers.

#include "IO.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <locale>
#include <streambuf>
#include <string>
#include <system_error>
#include <type_traits>

// Characters of a stream's buffer one by one (its public interface).
class BufferCharacters {
public:
    explicit BufferCharacters(std::streambuf& buffer) : buffer_(buffer) {}
    int peek() { return buffer_.sgetc(); }
    int next() { return buffer_.snextc(); }
    void done() {}

private:
    std::streambuf& buffer_;
};

// Characters of a model file held in memory (IO::ModelFile), by pointer;
// done() moves the buffer's position to where the reading ended.
class MemoryCharacters {
public:
    explicit MemoryCharacters(IO::ModelFileBuffer& buffer)
        : buffer_(buffer), at_(buffer.cursor()), end_(buffer.end())
    {
    }
    int peek() const { return at_ < end_ ? static_cast<unsigned char>(*at_) : std::char_traits<char>::eof(); }
    int next()
    {
        ++at_;
        return peek();
    }
    void done() { buffer_.moveTo(at_); }

private:
    IO::ModelFileBuffer& buffer_;
    const char* at_;
    const char* end_;
};

// operator>> for the model's numbers without its costs per value (a
// sentry, the locale's facets, a virtual call per character): the same
// grammar and the same range checks as libstdc++'s num_get in the classic
// locale, read straight from the stream's buffer (by pointer where it is a
// model file in memory), so that a file reads to the same values and fails
// where it failed. A stream in another locale or with other format flags is
// read by operator>> itself.
class NumberReader {
public:
    explicit NumberReader(std::istream& stream)
        : stream_(stream),
          plain_(stream.flags() == (std::ios_base::skipws | std::ios_base::dec) &&
                 stream.getloc() == std::locale::classic()),
          memory_(plain_ ? dynamic_cast<IO::ModelFileBuffer*>(stream.rdbuf()) : nullptr)
    {
    }

    template <typename T>
    bool read(T& value)
    {
        if (!plain_)
            return static_cast<bool>(stream_ >> value);
        if (memory_ != nullptr) {
            MemoryCharacters characters(*memory_);
            return readFrom(characters, value);
        }
        if (stream_.rdbuf() == nullptr) {
            stream_.setstate(std::ios_base::failbit);
            return false;
        }
        BufferCharacters characters(*stream_.rdbuf());
        return readFrom(characters, value);
    }

    // One byte after the whitespace, as operator>>(char&) takes it.
    bool readByte(unsigned char& value)
    {
        if (!plain_) {
            char byte = 0;
            const bool ok = static_cast<bool>(stream_ >> byte);
            value = static_cast<unsigned char>(byte);
            return ok;
        }
        return read(value);
    }

private:
    using Traits = std::char_traits<char>;

    static bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }

    template <typename Characters, typename T>
    bool readFrom(Characters& characters, T& value)
    {
        bool ok = startToken(characters);
        if (ok) {
            if constexpr (std::is_same_v<T, unsigned char>) {
                // operator>>(char&): the byte itself, no end-of-file check after it.
                value = static_cast<unsigned char>(characters.peek());
                characters.next();
                characters.done();
                return true;
            } else if constexpr (std::is_same_v<T, int>) {
                ok = parseInt(characters, value);
            } else {
                ok = parseFloating(characters, value);
            }
        }
        const bool atEnd = characters.peek() == Traits::eof();
        characters.done();
        return finish(ok, atEnd);
    }

    // The sentry's part: a good stream, whitespace skipped, a character left.
    template <typename Characters>
    bool startToken(Characters& characters)
    {
        if (!stream_.good())
            return false;
        int c = characters.peek();
        while (c != Traits::eof() && isSpace(c))
            c = characters.next();
        return c != Traits::eof();
    }

    // The state num_get leaves: end of file seen after the token, failure.
    bool finish(bool ok, bool atEnd)
    {
        std::ios_base::iostate state = std::ios_base::goodbit;
        if (atEnd)
            state |= std::ios_base::eofbit;
        if (!ok)
            state |= std::ios_base::failbit;
        if (state != std::ios_base::goodbit)
            stream_.setstate(state);
        return ok;
    }

    // A sign, then digits; out of int's range fails.
    template <typename Characters>
    static bool parseInt(Characters& characters, int& value)
    {
        int c = characters.peek();
        const bool negative = c == '-';
        if (c == '-' || c == '+')
            c = characters.next();
        bool digits = false;
        bool overflow = false;
        unsigned long long magnitude = 0;
        const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
        while (c != Traits::eof() && isDigit(c)) {
            digits = true;
            if (!overflow) {
                magnitude = 10 * magnitude + static_cast<unsigned>(c - '0');
                overflow = magnitude > limit;
            }
            c = characters.next();
        }
        if (!digits || overflow)
            return false;
        value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
        return true;
    }

    // num_get's accumulation of a floating-point number (a sign, digits with
    // one decimal point, an exponent after a digit with its own sign), then
    // the conversion of what it took, which must convert whole and finite.
    template <typename Characters, typename T>
    bool parseFloating(Characters& characters, T& value)
    {
        token_.clear();
        int c = characters.peek();
        if (c == '+' || c == '-') {
            token_ += static_cast<char>(c);
            c = characters.next();
        }
        bool mantissa = false, point = false, exponent = false;
        while (c != Traits::eof()) {
            if (isDigit(c)) {
                mantissa = true;
            } else if (c == '.' && !point && !exponent) {
                point = true;
            } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
                exponent = true;
                token_ += 'e';
                c = characters.next();
                if (c == '+' || c == '-') {
                    token_ += static_cast<char>(c);
                    c = characters.next();
                }
                continue;
            } else {
                break;
            }
            token_ += static_cast<char>(c);
            c = characters.next();
        }
        return convert(value);
    }

    // from_chars rounds as strtod and strtof do (correctly); it takes no
    // plus sign, and where it finds the value out of range (strtod gives
    // an infinity there, which fails, or a tiny value, which counts) the C
    // library decides.
    template <typename T>
    bool convert(T& value)
    {
        const char* first = token_.data();
        const char* last = first + token_.size();
        if (first != last && *first == '+')
            ++first;
        T converted{};
        const std::from_chars_result parsed = std::from_chars(first, last, converted);
        if (parsed.ec == std::errc() && parsed.ptr == last) {
            value = converted;
            return true;
        }
        if (parsed.ec != std::errc::result_out_of_range)
            return false;
        char* end = nullptr;
        const char* text = token_.c_str();
        converted = std::is_same_v<T, float> ? static_cast<T>(strtof_l(text, &end, cLocale()))
                                             : static_cast<T>(strtod_l(text, &end, cLocale()));
        if (end == text || *end != '\0' || std::isinf(converted))
            return false;
        value = converted;
        return true;
    }

    static locale_t cLocale()
    {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return c;
    }

    std::istream& stream_;
    const bool plain_;
    IO::ModelFileBuffer* memory_;
    std::string token_;
};
