#pragma once
// SHA-256 (FIPS 180-4): the checksum brovik --version prints of the model
// file, and the check of the face detector's network file before it is read.

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void add(const void* data, std::size_t length);
    // The digest of everything added, as 64 lower-case hexadecimal digits.
    // Ends the computation: add() may not be called afterwards.
    std::string finishHex();

private:
    void compressBlock(const unsigned char* block);

    std::uint32_t state_[8];
    unsigned char buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t totalBytes_ = 0;
};

// SHA-256 of a regular file's contents into hex; false with a message (one
// line, no line end) in error when the file cannot be read.
bool sha256OfFile(const std::string& path, std::string& hex, std::string& error);
