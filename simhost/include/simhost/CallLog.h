// A record of every call an effect makes into the host, in the order the calls
// began. Safe to fill from many threads at once; writable as JSON lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

struct CallArg {
    std::string name;
    std::string json; // the value as JSON text: 42, "text", null, [1,2,3,4]
};

struct CallRecord {
    uint64_t sequence = 0;  // order in which the calls began
    uint32_t thread = 0;    // small per-process thread number, 0 for the first seen
    int32_t command = -1;   // the command being served, -1 outside one
    std::string operation;  // e.g. "acquireSuite", "subpixelSample", "trap"
    std::vector<CallArg> args;
    std::string result;     // JSON text, e.g. 0 or 1.5 or null

    // Sampler calls made from a kernel: the pixel the kernel was called for, in the
    // output world's own coordinates and in layer coordinates.
    bool hasPixel = false;
    int32_t outX = 0, outY = 0, layerX = 0, layerY = 0;

    // The JSON text of argument `name`, or null when there is none.
    const std::string* arg(std::string_view name) const;
    std::string toJson() const;
};

class CallLog {
public:
    CallLog() = default;
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Sampler calls can number millions per frame; they can be left out.
    void setRecordSamplers(bool record) noexcept { recordSamplers_ = record; }
    bool recordSamplers() const noexcept { return recordSamplers_; }

    // A snapshot sorted by sequence.
    std::vector<CallRecord> records() const;
    std::vector<CallRecord> records(std::string_view operation) const;
    std::size_t size() const;
    std::size_t count(std::string_view operation) const;
    void clear();

    void writeJsonLines(std::ostream& out) const;

    // For the host: a sequence number taken when a call begins, and the record
    // added when it ends.
    uint64_t begin() noexcept;
    void add(CallRecord record);

private:
    mutable std::mutex mutex_;
    std::vector<CallRecord> records_;
    uint64_t next_ = 0;
    bool recordSamplers_ = true;
};

} // namespace simhost
