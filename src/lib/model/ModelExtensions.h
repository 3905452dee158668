#pragma once
// Optional sections after the tracker section of a tracker model file.
//
// A tracker model file may go on after its tracker section with records of
// the form
//
//     extension NAME BYTES
//     <exactly BYTES bytes of payload>
//
// NAME is 1 to 64 letters, digits, '-' or '_'; BYTES a decimal count; the
// payload starts after the single line end that follows the count. Each part
// of the tracker that has an optional section (for example a placement for a
// second face detector) looks up its record by name and reads the payload
// itself; a reader that does not know a name skips its record, so a file with
// new sections still loads where they are not understood, and a file without
// any record loads exactly as a file of the core sections alone.
//
// Text after the tracker section that does not begin with the word
// "extension" is not read at all. A record that begins with it but is cut
// short, gives no valid name or count, names a payload longer than the rest
// of the stream, repeats a name already read, or goes beyond kMaxExtensions
// records, makes the file malformed.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

struct ModelExtension {
    std::string name;
    std::string payload;
};

// Largest payload a record may hold and most records a file may have; no
// model comes near either.
constexpr std::size_t kMaxExtensionBytes = 64u << 20;
constexpr std::size_t kMaxExtensions = 64;

// Reads every record from the stream's position to its end. Reports a
// malformed record with the model-file error line and throws ModelError.
std::vector<ModelExtension> readModelExtensions(std::istream& stream);

// Writes one record; `name` must be valid as above (a programming error
// otherwise, reported by throwing std::invalid_argument).
void writeModelExtension(std::ostream& stream, const ModelExtension& extension);

// The record of this name, or nullptr.
const ModelExtension* findModelExtension(const std::vector<ModelExtension>& extensions,
                                         const std::string& name);
