// The host's per-command state, shared by every callback source file.
#pragma once

#include "simhost/Host.h"
#include "AreaTable.h"
#include "WorkerPool.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The host's handle for one command; effectRef points at the one inside a State.
struct KxEffectInstance {
    uint64_t magic;
    simhost::Command::State* state;
};

namespace simhost {

inline constexpr uint64_t InstanceMagic = 0x4B58494E5354414Eull;

namespace detail {

// The fault plan, flattened when the command starts: `armed` tells which ops have
// a rule so the others pay nothing per call; `calls` counts the calls of each op
// that reached its injection point.
struct FaultCounters {
    std::array<bool, size_t(Op::Count)> armed{};
    std::array<std::atomic<uint32_t>, size_t(Op::Count)> calls{};
    // Arms the ops `rules` name and starts every count again; the rules must
    // outlive the command.
    void arm(const std::vector<FaultRule>& rules);
    // The injected code for this call of `op`, or 0.
    KxErr injected(Op op) noexcept {
        if (!armed[size_t(op)]) return 0;
        return injectedSlow(op);
    }
    KxErr injectedSlow(Op op) noexcept;

private:
    const std::vector<FaultRule>* rules_ = nullptr;
};

struct SuiteBook {
    int32_t held = 0;
    int32_t grantedWithError = 0;
};

// What the effect holds and what it did wrong, under `mutex`: the balance a
// command reports when it ends.
struct Books {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, int32_t>, SuiteBook> suites;
    std::map<const ParamRecord*, OpenCheckout> checkouts;
    std::map<const ParamRecord*, int32_t> failedCheckouts;
    std::vector<TrapCall> traps;
    std::vector<std::string> violations;
    int32_t releasesAfterError = 0;
    int32_t checkinsAfterFailure = 0;
    std::vector<ParamRecord> added; // addParam during parameter setup

    // Neither throws: once memory is gone nothing more can be booked.
    void violation(std::string text) noexcept;
    void trap(const char* table, int32_t position) noexcept;
    BalanceReport balance() const;
};

// Summed-area tables per source buffer, built at the first areaSample on it: the
// samplers find a table through the slots without a lock.
struct AreaTableSlots {
    struct AreaTableSlot {
        std::atomic<const void*> data{nullptr};
        detail::AreaTableBase* table = nullptr;
    };
    std::array<AreaTableSlot, 8> areaTableSlots;
    std::atomic<int> areaTableCount{0};
    std::mutex areaTableMutex;
    std::vector<std::unique_ptr<detail::AreaTableBase>> areaTablesOwned;
};

} // namespace detail

// One command as the host serves it: what it was started with, its fault
// counters, its books, the area tables its samplers built and the layer parts it
// handed out. The parts are bases, so every callback file reaches their members
// by name (s->injected, s->mutex, s->areaTableSlots) whichever part holds them.
struct Command::State : detail::FaultCounters, detail::Books, detail::AreaTableSlots {
    explicit State(Command& c, int32_t cmd) : command(&c), commandCode(cmd) {
        ref.magic = InstanceMagic;
        ref.state = this;
    }
    ~State();

    Command* command;
    int32_t commandCode;
    Host::Impl* host = nullptr;
    RenderSettings settings;
    KxEffectInstance ref{};
    bool ran = false;

    std::map<int32_t, std::unique_ptr<Image>> layerPixels; // by checkout id, under `mutex`

    void arm() { FaultCounters::arm(command->faults.rules); }
};

namespace detail {

// The command the calling thread is serving, or null.
Command::State* currentState() noexcept;
void setCurrentState(Command::State* state) noexcept;

// The pixel a kernel call on this thread is for, for the call log.
struct KernelPixel {
    bool active = false;
    int32_t x = 0, y = 0;
    int32_t originX = 0, originY = 0;
};
KernelPixel& kernelPixel() noexcept;

// Small stable number of the calling thread, for the call log.
uint32_t threadNumber() noexcept;

// Validates an effect handle; records a violation against the current command when
// it is not one of the host's.
Command::State* stateOf(KxEffectRef ref) noexcept;

// Builds one call-log record when the command has a log; costs a null test when not.
class Trace {
public:
    Trace(Command::State* s, const char* op, bool sampler = false) noexcept;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    bool on() const noexcept { return log_ != nullptr; }
    // None of these throws: a record that cannot be built is dropped.
    template <class T>
        requires std::is_integral_v<T>
    Trace& arg(const char* name, T v) noexcept {
        return integer(name, int64_t(v));
    }
    Trace& integer(const char* name, int64_t v) noexcept;
    Trace& arg(const char* name, double v) noexcept;
    Trace& arg(const char* name, const char* text) noexcept;
    Trace& arg(const char* name, const Rect* r) noexcept;
    Trace& arg(const char* name, const World* w) noexcept;
    Trace& arg(const char* name, const void* p) noexcept;
    Trace& json(const char* name, std::string text) noexcept;
    Trace& pixel() noexcept;
    void result(KxErr code) noexcept;
    void resultValue(double v) noexcept;

private:
    template <class F>
    Trace& add(F&& build) noexcept {
        if (log_) {
            try {
                build(*rec_);
            } catch (...) {
                log_ = nullptr; // out of memory: this record is given up
            }
        }
        return *this;
    }
    CallLog* log_ = nullptr;
    CallRecord* rec_ = nullptr;
    std::unique_ptr<CallRecord> owned_;
};

// Runs a host callback body; no C++ exception gets past it into the effect.
template <class F>
KxErr guarded(Command::State* s, const char* op, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        if (s) s->violation(std::string(op) + ": out of memory in the host");
        return ErrOutOfMemory;
    } catch (const std::exception& e) {
        if (s) s->violation(std::string(op) + ": host exception: " + e.what());
        return ErrHostException;
    } catch (...) {
        if (s) s->violation(std::string(op) + ": unknown host exception");
        return ErrHostException;
    }
}

// The host's tables, shared by every command, one source file each.
const ParamCallbacks& paramCallbacks() noexcept;
const UtilityTable& utilityTable() noexcept;
const SuiteBroker& suiteBroker() noexcept;
const PreRenderCallbacks& preRenderCallbacks() noexcept;
const SmartRenderCallbacks& smartRenderCallbacks() noexcept;
const WorldSuite& worldSuite() noexcept;
// The table the broker knows for name and version, or null.
const void* findSuite(const char* name, int32_t version) noexcept;

// Per-depth suites, defined with the iterate and sampling code.
const void* iterateSuite(Depth depth) noexcept;
const void* samplingSuite(Depth depth) noexcept;
KxReservedFn samplingTrap(Depth depth) noexcept;

// The depth of a world the host allocated; false for foreign worlds.
bool worldDepth(const World* world, Depth& depth) noexcept;

// Parameter values as the checkout writes them (host-side, shared with prepare).
void writeParamValue(Command::State& s, int32_t index, int32_t time, uint32_t scale,
                     ParamRecord& record);

WorkerPool& pool(Command::State& s) noexcept;
AreaTableBuffers& areaTableBuffers(Command::State& s) noexcept;

} // namespace detail
} // namespace simhost
