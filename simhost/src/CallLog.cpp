#include "simhost/CallLog.h"

#include <algorithm>
#include <ostream>

namespace simhost {

const std::string* CallRecord::arg(std::string_view name) const {
    for (const CallArg& a : args)
        if (a.name == name) return &a.json;
    return nullptr;
}

std::string CallRecord::toJson() const {
    std::string out;
    out.reserve(128);
    out += "{\"seq\":" + std::to_string(sequence) + ",\"thread\":" + std::to_string(thread) +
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

std::vector<CallRecord> CallLog::records() const {
    std::vector<CallRecord> copy;
    {
        std::lock_guard lock(mutex_);
        copy = records_;
    }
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
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

} // namespace simhost
