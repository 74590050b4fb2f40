/*
 * Keeps the per-command records of a simulated host: injected failures, unbalanced acquisitions
 * and checkouts, violations, and a log of calls. A thread-local pointer ties each thread to the
 * command it is working for, and both handle checks and tracing fall back on it, so it has to be
 * set on a thread before calls there can be attributed. Recording runs in noexcept functions that
 * swallow allocation failures, so a lost record does not disturb the call being recorded.
 */
#include "State.h"

#include "HostImpl.h"
#include "AreaTable.h"

#include <sstream>

namespace simhost {

// The host must outlive the state, because its buffer store is used here; with no host, nothing is
// handed back.
Command::State::~State() {
    // The tables' buffers go back to the host for the next command.
    if (host)
        for (auto& table : areaTablesOwned)
            if (table) detail::areaTableBuffers(*this).give(std::move(table->sums), table->entries);
}

namespace detail {

// Keeps a pointer to the rules, not a copy, so the vector must outlive its use by injectedSlow.
// Call counts restart from zero.
void FaultCounters::arm(const std::vector<FaultRule>& rules) {
    rules_ = &rules;
    armed.fill(false);
    for (auto& c : calls) c.store(0, std::memory_order_relaxed);
    for (const FaultRule& r : rules)
        if (r.op != Op::Count) armed[size_t(r.op)] = true;
}

// Counts calls per operation from 1, across threads, and returns the code of the first matching
// rule. With nth 3, calls 1 and 2 return 0 and the third returns the code; nth 0 matches every
// call. The rules must have been armed first.
KxErr FaultCounters::injectedSlow(Op op) noexcept {
    const uint32_t n = calls[size_t(op)].fetch_add(1, std::memory_order_relaxed) + 1;
    for (const FaultRule& r : *rules_)
        if (r.op == op && (r.nth == 0 || r.nth == n)) return r.code;
    return 0;
}

void Books::violation(std::string text) noexcept {
    try {
        std::lock_guard lock(mutex);
        violations.push_back(std::move(text));
    } catch (...) {
        // Nothing can be recorded once memory is gone.
    }
}

void Books::trap(const char* table, int32_t position) noexcept {
    try {
        std::lock_guard lock(mutex);
        traps.push_back(TrapCall{table, position});
    } catch (...) {
    }
}

// Entries whose count has dropped to zero stay in the maps, so they are filtered out here. One
// lock covers the whole copy, which keeps the lists consistent with each other.
BalanceReport Books::balance() const {
    BalanceReport r;
    std::lock_guard lock(mutex);
    for (const auto& [key, book] : suites)
        if (book.held != 0) r.suitesHeld.push_back(HeldSuite{key.first, key.second, book.held});
    for (const auto& [record, open] : checkouts)
        if (open.count != 0) r.checkoutsOpen.push_back(open);
    r.traps = traps;
    r.violations = violations;
    r.releasesAfterError = releasesAfterError;
    return r;
}

} // namespace detail

// releasesAfterError is carried in the report but does not count against it.
bool BalanceReport::clean() const noexcept {
    return suitesHeld.empty() && checkoutsOpen.empty() && traps.empty() && violations.empty();
}

std::string BalanceReport::describe() const {
    std::ostringstream out;
    for (const HeldSuite& s : suitesHeld)
        out << "suite \"" << s.name << "\" version " << s.version << " still held ("
            << s.count << (s.count == 1 ? " acquisition" : " acquisitions") << " not released)\n";
    for (const OpenCheckout& c : checkoutsOpen)
        out << "parameter " << c.index << " checked out and not checked in (" << c.count
            << (c.count == 1 ? " time" : " times") << ")\n";
    for (const TrapCall& t : traps)
        out << "trap: entry " << t.position << " of " << t.table
            << " called; the interface names no service there\n";
    for (const std::string& v : violations) out << v << '\n';
    std::string s = out.str();
    // Each entry ends in a newline; the last one is dropped.
    if (!s.empty()) s.pop_back();
    return s;
}

namespace detail {

namespace {
// The library is linked into programs, never into shared objects: the faster
// TLS model is safe.
#if defined(__ELF__)
#define SIMHOST_TLS [[gnu::tls_model("initial-exec")]]
#else
#define SIMHOST_TLS
#endif
SIMHOST_TLS thread_local Command::State* tlsState = nullptr;
SIMHOST_TLS thread_local KernelPixel tlsPixel;
std::atomic<uint32_t> nextThreadNumber{0};
} // namespace

Command::State* currentState() noexcept { return tlsState; }
void setCurrentState(Command::State* state) noexcept { tlsState = state; }
KernelPixel& kernelPixel() noexcept { return tlsPixel; }

// Numbers start at 0 in the order threads first ask, and are not reused when a thread ends.
// Relaxed order is enough, since only uniqueness matters.
uint32_t threadNumber() noexcept {
    thread_local uint32_t number = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// A handle from another command is booked against the current one, yet its own state is still
// returned. Only a null handle or a wrong magic gives null.
Command::State* stateOf(KxEffectRef ref) noexcept {
    if (ref && ref->magic == InstanceMagic) {
        Command::State* s = ref->state;
        Command::State* cur = tlsState;
        if (cur && cur != s) cur->violation("an effect handle of another command was passed");
        return s;
    }
    if (Command::State* cur = tlsState)
        cur->violation(ref ? "an effect handle the host never issued was passed"
                           : "a null effect handle was passed");
    return nullptr;
}

Trace::Trace(Command::State* s, const char* op, bool sampler) noexcept {
    if (!s) s = tlsState;
    if (!s || !s->command->log) return;
    CallLog* log = s->command->log;
    if (sampler && !log->recordSamplers()) return;
    try {
        owned_ = std::make_unique<CallRecord>();
        rec_ = owned_.get();
        rec_->sequence = log->begin();
        rec_->thread = threadNumber();
        rec_->command = s->commandCode;
        rec_->operation = op;
        // Set last, so a throw above leaves the trace inactive and the destructor adds nothing.
        log_ = log;
    } catch (...) {
        log_ = nullptr;
    }
}

// The record is added when the call ends, so a nested call is added before its caller although its
// sequence was taken later.
Trace::~Trace() {
    if (!log_) return;
    try {
        log_->add(std::move(*owned_));
    } catch (...) {
    }
}

Trace& Trace::integer(const char* name, int64_t v) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, std::to_string(v)}); });
}

Trace& Trace::arg(const char* name, double v) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, trace::number(v)}); });
}

Trace& Trace::arg(const char* name, const char* text) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, trace::text(text)}); });
}

Trace& Trace::arg(const char* name, const Rect* rect) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, rect ? trace::rect(*rect) : "null"}); });
}

Trace& Trace::arg(const char* name, const World* w) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, trace::world(w)}); });
}

// Logs only whether the pointer is set, which keeps addresses out of the log.
Trace& Trace::arg(const char* name, const void* p) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, p ? "\"set\"" : "null"}); });
}

// The text is stored as given, so the caller must have formatted it already.
Trace& Trace::json(const char* name, std::string text) noexcept {
    return add([&](CallRecord& r) { r.args.push_back(CallArg{name, std::move(text)}); });
}

// Adds nothing unless this thread has an active pixel. Layer position is output position plus
// origin: x 10 with originX -4 gives layerX 6.
Trace& Trace::pixel() noexcept {
    if (log_ && tlsPixel.active) {
        rec_->hasPixel = true;
        rec_->outX = tlsPixel.x;
        rec_->outY = tlsPixel.y;
        rec_->layerX = tlsPixel.x + tlsPixel.originX;
        rec_->layerY = tlsPixel.y + tlsPixel.originY;
    }
    return *this;
}

void Trace::result(KxErr code) noexcept {
    add([&](CallRecord& r) { r.result = std::to_string(code); });
}

void Trace::resultValue(double v) noexcept {
    add([&](CallRecord& r) { r.result = trace::number(v); });
}

WorkerPool& pool(Command::State& s) noexcept { return s.host->pool; }
AreaTableBuffers& areaTableBuffers(Command::State& s) noexcept { return s.host->areaTableBuffers; }

// On false, depth keeps its previous value.
bool worldDepth(const World* world, Depth& depth) noexcept {
    const std::optional<Depth> d = Image::depthOf(world);
    if (d) depth = *d;
    return d.has_value();
}

} // namespace detail
} // namespace simhost
