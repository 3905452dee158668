#include "model/ModelExtensions.h"

#include "IO.h"
#include "ModelError.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace {

const char* const kRecordWord = "extension";
const std::size_t kMaxNameLength = 64;
// Digits of kMaxExtensionBytes and a little more: a longer count is no count.
const std::size_t kMaxCountDigits = 12;

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// Reads the next whitespace-delimited word of at most `limit` characters;
// an empty result when the stream ends first, `limit + 1` characters when
// the word is longer.
std::string readWord(std::istream& stream, std::size_t limit)
{
    std::string word;
    std::istream::sentry skipWhitespace(stream);
    if (!skipWhitespace)
        return word;
    for (int c = stream.peek(); c != std::char_traits<char>::eof() &&
                                !std::isspace(static_cast<unsigned char>(c));
         c = stream.peek()) {
        word.push_back(static_cast<char>(stream.get()));
        if (word.size() > limit)
            break;
    }
    return word;
}

std::size_t parseCount(const std::string& digits)
{
    if (digits.empty() || digits.size() > kMaxCountDigits)
        IO::reportMalformed(LQ_HERE);
    std::size_t count = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            IO::reportMalformed(LQ_HERE);
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (count > kMaxExtensionBytes)
        IO::reportMalformed(LQ_HERE);
    return count;
}

// Reads exactly `bytes` bytes, in pieces, so that a count larger than what
// the stream holds fails at its end rather than allocating the whole count.
std::string readPayload(std::istream& stream, std::size_t bytes)
{
    const std::size_t piece = 1u << 16;
    std::string payload;
    while (payload.size() < bytes) {
        const std::size_t start = payload.size();
        const std::size_t take = std::min(piece, bytes - start);
        payload.resize(start + take);
        if (!stream.read(&payload[start], static_cast<std::streamsize>(take)))
            IO::reportMalformed(LQ_HERE);
    }
    return payload;
}

} // namespace

std::vector<ModelExtension> readModelExtensions(std::istream& stream)
{
    std::vector<ModelExtension> extensions;
    for (;;) {
        const std::streampos recordStart = stream.tellg();
        const std::string word = readWord(stream, kMaxNameLength);
        if (word != kRecordWord) {
            // The end of the file, or text that is no record: left unread.
            stream.clear();
            if (recordStart != std::streampos(-1))
                stream.seekg(recordStart);
            return extensions;
        }
        if (extensions.size() == kMaxExtensions)
            IO::reportMalformed(LQ_HERE);
        ModelExtension extension;
        extension.name = readWord(stream, kMaxNameLength);
        if (!validName(extension.name))
            IO::reportMalformed(LQ_HERE);
        if (findModelExtension(extensions, extension.name))
            IO::reportMalformed(LQ_HERE);
        const std::size_t bytes = parseCount(readWord(stream, kMaxCountDigits));
        // Exactly one line end between the count and the payload.
        if (stream.get() != '\n')
            IO::reportMalformed(LQ_HERE);
        extension.payload = readPayload(stream, bytes);
        extensions.push_back(std::move(extension));
    }
}

void writeModelExtension(std::ostream& stream, const ModelExtension& extension)
{
    if (!validName(extension.name))
        throw std::invalid_argument("invalid model extension name: " + extension.name);
    if (extension.payload.size() > kMaxExtensionBytes)
        throw std::invalid_argument("model extension too large: " + extension.name);
    stream << kRecordWord << ' ' << extension.name << ' ' << extension.payload.size() << '\n';
    stream.write(extension.payload.data(), static_cast<std::streamsize>(extension.payload.size()));
    stream << '\n';
}

const ModelExtension* findModelExtension(const std::vector<ModelExtension>& extensions,
                                         const std::string& name)
{
    for (const ModelExtension& e : extensions)
        if (e.name == name)
            return &e;
    return nullptr;
}
