// A record of every call an effect makes into the host, in the order the calls
// began. Safe to fill from many threads at once; writable as JSON lines, either
// kept in memory or streamed to a sink as the calls return.
#pragma once

#include <kestrix/KestrixHost.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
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
    // One JSON object; with a frame, its first field names it.
    std::string toJson(std::optional<int64_t> frame = std::nullopt) const;
};

// Values as the call log writes them.
namespace trace {
std::string text(const char* s);       // a JSON string, or null
std::string rect(const Rect& r);       // [left,top,right,bottom]
std::string number(double v);          // 17 digits; a quoted word when not finite
std::string world(const World* w);     // size, origin, extent and row bytes, or null
} // namespace trace

// Where a streaming log sends its JSON lines. write() may be called from any
// thread; each call carries whole lines.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void write(std::string_view lines) = 0;
};

class CallLog {
public:
    CallLog() = default;
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Sampler calls can number millions per frame; they can be left out.
    void setRecordSamplers(bool record) noexcept { recordSamplers_ = record; }
    bool recordSamplers() const noexcept { return recordSamplers_; }

    // From now on records are not kept: each becomes a JSON line (naming `frame`
    // when given) and the lines go to `sink` in chunks of about `chunkBytes`, so
    // memory stays bounded however many calls there are. Lines come in the order
    // the calls return; "seq" gives the order they began.
    void streamTo(TraceSink* sink, std::optional<int64_t> frame = std::nullopt,
                  std::size_t chunkBytes = std::size_t(1) << 20);
    // Hands the lines still buffered to the sink.
    void flush();

    // A snapshot sorted by sequence (empty while streaming).
    std::vector<CallRecord> records() const;
    std::vector<CallRecord> records(std::string_view operation) const;
    std::size_t size() const;
    std::size_t count(std::string_view operation) const;
    // Every record added, kept or streamed.
    uint64_t added() const;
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
    uint64_t added_ = 0;
    bool recordSamplers_ = true;
    TraceSink* sink_ = nullptr;
    std::optional<int64_t> frame_;
    std::size_t chunkBytes_ = 0;
    std::string buffer_;
};

} // namespace simhost
