/*
 * Collects a record for each logged call and turns records into JSON, one object to a line.
 * Without a sink, records stay in memory for the queries; with one, each is rendered to text,
 * gathered in a buffer and written out in chunks, so the queries see nothing of it. One mutex
 * guards the records, the buffer, the sink and the counters, since several threads add at once.
 * The sink is not owned: it must stay alive until the last flush, which the destructor makes.
 */
#include "simhost/CallLog.h"

#include "simhost/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace simhost {

// With duplicate names the first argument wins. The pointer leads into this record, so it is good
// only while the record and its argument list stay unchanged.
const std::string* CallRecord::arg(std::string_view name) const {
    for (const CallArg& a : args)
        if (a.name == name) return &a.json;
    return nullptr;
}

std::string CallRecord::toJson(std::optional<int64_t> frame) const {
    // Built by hand around values already in JSON text: millions of these are
    // written per frame. Names and operations are the host's own words.
    std::string out;
    out.reserve(160);
    out += '{';
    if (frame) out += "\"frame\":" + std::to_string(*frame) + ',';
    out += "\"seq\":" + std::to_string(sequence) + ",\"thread\":" + std::to_string(thread) +
           ",\"command\":" + std::to_string(command) + ",\"op\":\"" + operation + "\",\"args\":{";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ',';
        out += '"' + args[i].name + "\":" + args[i].json;
    }
    out += "},\"result\":" + (result.empty() ? std::string("null") : result);
    if (hasPixel) {
        out += ",\"pixel\":{\"out\":[" + std::to_string(outX) + ',' + std::to_string(outY) +
               "],\"layer\":[" + std::to_string(layerX) + ',' + std::to_string(layerY) + "]}";
    }
    out += '}';
    return out;
}

namespace trace {

std::string text(const char* s) { return s ? json::quote(s) : "null"; }

std::string rect(const Rect& r) {
    return '[' + std::to_string(r.left) + ',' + std::to_string(r.top) + ',' +
           std::to_string(r.right) + ',' + std::to_string(r.bottom) + ']';
}

// 17 significant digits bring a finite double back exactly when parsed: 0.1 is written as
// 0.10000000000000001.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // JSON has no infinities or NaN.
    return std::isfinite(v) ? std::string(buf) : '"' + std::string(buf) + '"';
}

std::string world(const World* w) {
    if (!w) return "null";
    return "{\"width\":" + std::to_string(w->width) + ",\"height\":" + std::to_string(w->height) +
           ",\"origin\":[" + std::to_string(w->originX) + ',' + std::to_string(w->originY) +
           "],\"extent\":" + rect(w->extentRect) + ",\"rowBytes\":" + std::to_string(w->rowBytes) + '}';
}

} // namespace trace

CallLog::~CallLog() {
    try {
        flush();
    } catch (...) {
        // A sink that fails has recorded why; nothing more to do while going away.
    }
}

void CallLog::streamTo(TraceSink* sink, std::optional<int64_t> frame, std::size_t chunkBytes) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
    frame_ = frame;
    // At least 1, so that a chunk size of 0 means a write for each record added.
    chunkBytes_ = std::max<std::size_t>(chunkBytes, 1);
    records_.clear();
}

void CallLog::flush() {
    std::lock_guard lock(mutex_);
    if (sink_ && !buffer_.empty()) {
        sink_->write(buffer_);
        // Cleared only once the write has returned: if the sink throws, the text stays buffered.
        buffer_.clear();
    }
}

std::vector<CallRecord> CallLog::records() const {
    std::vector<CallRecord> copy;
    {
        std::lock_guard lock(mutex_);
        copy = records_;
    }
    // Storage order is the order of add(), which between threads need not follow the sequence
    // numbers. The sort works on the copy, after the lock is released, so adding threads do not
    // wait for it.
    std::sort(copy.begin(), copy.end(),
              [](const CallRecord& a, const CallRecord& b) { return a.sequence < b.sequence; });
    return copy;
}

std::vector<CallRecord> CallLog::records(std::string_view operation) const {
    std::vector<CallRecord> all = records();
    std::erase_if(all, [&](const CallRecord& r) { return r.operation != operation; });
    return all;
}

std::size_t CallLog::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t CallLog::count(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(records_.begin(), records_.end(),
                                     [&](const CallRecord& r) { return r.operation == operation; }));
}

uint64_t CallLog::added() const {
    std::lock_guard lock(mutex_);
    return added_;
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void CallLog::writeJsonLines(std::ostream& out) const {
    for (const CallRecord& r : records()) out << r.toJson() << '\n';
}

uint64_t CallLog::begin() noexcept {
    std::lock_guard lock(mutex_);
    return next_++;
}

void CallLog::add(CallRecord record) {
    std::unique_lock lock(mutex_);
    // Counts kept and streamed records alike, and clear() does not reset it, unlike size().
    ++added_;
    if (!sink_) {
        records_.push_back(std::move(record));
        return;
    }
    const std::optional<int64_t> frame = frame_;
    // The text is composed without the lock so that threads do not queue for it; streamed lines
    // can therefore land out of sequence order.
    lock.unlock();
    std::string line = record.toJson(frame);
    line += '\n';
    lock.lock();
    buffer_ += line;
    // The sink is written under the log's lock so that chunks keep their order.
    if (buffer_.size() >= chunkBytes_) {
        sink_->write(buffer_);
        buffer_.clear();
    }
}

} // namespace simhost
