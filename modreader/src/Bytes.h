// Bounds-checked little-endian reads over a file held in memory. Every read goes
// through here, so no offset from the file is trusted before it is checked.
#pragma once

#include "modreader/ModuleReader.h"

#include <cstring>
#include <string>

namespace modreader::detail {

class Bytes {
public:
    Bytes(std::span<const uint8_t> data, std::string name) : data_(data), name_(std::move(name)) {}

    size_t size() const { return data_.size(); }
    const std::string& name() const { return name_; }

    [[noreturn]] void fail(const std::string& what) const {
        throw ModuleError(name_ + ": " + what);
    }

    // True when [offset, offset + length) lies inside the data; no overflow.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }

    void require(uint64_t offset, uint64_t length, const char* what) const {
        if (!contains(offset, length))
            fail(std::string(what) + " lies outside the file (offset " + std::to_string(offset) +
                 ", " + std::to_string(length) + " bytes, file size " +
                 std::to_string(data_.size()) + ")");
    }

    std::span<const uint8_t> slice(uint64_t offset, uint64_t length, const char* what) const {
        require(offset, length, what);
        return data_.subspan(size_t(offset), size_t(length));
    }

    uint8_t u8(uint64_t offset, const char* what) const { return uint8_t(le(offset, 1, what)); }
    uint16_t u16(uint64_t offset, const char* what) const { return uint16_t(le(offset, 2, what)); }
    uint32_t u32(uint64_t offset, const char* what) const { return uint32_t(le(offset, 4, what)); }
    uint64_t u64(uint64_t offset, const char* what) const { return le(offset, 8, what); }

    // A zero-terminated string starting at `offset`; the terminator must lie in
    // the data and the string may not exceed `maxLength`.
    std::string cString(uint64_t offset, const char* what, size_t maxLength = 4096) const {
        require(offset, 1, what);
        std::string text;
        for (uint64_t at = offset;; ++at) {
            if (at >= data_.size()) fail(std::string(what) + " is not terminated inside the file");
            char c = char(data_[size_t(at)]);
            if (c == '\0') return text;
            if (text.size() == maxLength)
                fail(std::string(what) + " is longer than " + std::to_string(maxLength) + " bytes");
            text.push_back(c);
        }
    }

private:
    uint64_t le(uint64_t offset, unsigned width, const char* what) const {
        require(offset, width, what);
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t(data_[size_t(offset) + i]) << (8 * i);
        return value;
    }

    std::span<const uint8_t> data_;
    std::string name_;
};

ModuleInfo readElf(const Bytes& file);
ModuleInfo readPe(const Bytes& file);

} // namespace modreader::detail
