// The one wrapper around the host's callbacks. Every callback does the same
// before its own work: find the command it serves, log the call, check that the
// call belongs to that command, inject the fault the plan holds for it, and stop
// any C++ exception at the boundary. `serve` does all of that; a callback states
// its rule, the arguments it logs and its own work.
#pragma once

#include "State.h"

#include <string>

namespace simhost::detail {

// What the wrapper checks before a callback's work, in this order.
struct CallRule {
    const char* name; // as the call log and the violations name it
    Op op;            // where a fault plan injects
    // Answered when there is no command: a handle the host never issued, or no
    // command served on this thread.
    KxErr noCommand = ErrHostBadArgument;
    // The one command the call belongs to, or -1; a call from another command is
    // a violation: "<name> called outside <onlyInText>".
    int32_t onlyIn = -1;
    const char* onlyInText = nullptr;
    // False when the work injects the fault itself: some callbacks check their
    // arguments first, or must still book the call when it is refused, and the
    // fault counters count exactly the calls that reach the injection point.
    bool injectFirst = true;
};

// No arguments logged as the call comes in.
struct NoArgs {
    void operator()(Trace&) const noexcept {}
};

// Arguments logged after the call, from its result; none by default.
struct NoResultArgs {
    void operator()(Trace&, KxErr) const noexcept {}
};

// The frame of every served call: the call logged with its arguments, `body`
// run with no exception let out, then what it handed back logged.
template <class Args, class After, class Body>
KxErr traced(const CallRule& rule, Command::State* s, const Args& args, const After& after, Body&& body) noexcept {
    Trace t(s, rule.name);
    args(t);
    const KxErr code = guarded(s, rule.name, [&]() -> KxErr { return body(t); });
    after(t, code);
    t.result(code);
    return code;
}

// Serves a callback that needs a command (`s`, null when the handle is not one of
// the host's). `args(Trace&)` logs the arguments as the call came in (it must not
// throw); `work(Command::State&, Trace&)` is the callback's own work;
// `after(Trace&, KxErr)` logs what the call handed back.
template <class Args, class Work, class After = NoResultArgs>
KxErr serve(const CallRule& rule, Command::State* s, const Args& args, Work&& work,
            const After& after = {}) noexcept {
    return traced(rule, s, args, after, [&](Trace& t) -> KxErr {
        if (!s) return rule.noCommand;
        if (rule.onlyIn >= 0 && s->commandCode != rule.onlyIn) {
            s->violation(std::string(rule.name) + " called outside " + rule.onlyInText);
            return ErrHostWrongCommand;
        }
        if (rule.injectFirst)
            if (const KxErr f = s->injected(rule.op)) return f;
        return work(*s, t);
    });
}

// Serves a callback that works without a command too (the world suite's format
// query, formatText): `work(Command::State*, Trace&)` gets null then, and faults
// are injected only when there is a command to plan them.
template <class Args, class Work, class After = NoResultArgs>
KxErr serveAnyThread(const CallRule& rule, Command::State* s, const Args& args, Work&& work,
                     const After& after = {}) noexcept {
    return traced(rule, s, args, after, [&](Trace& t) -> KxErr {
        if (s)
            if (const KxErr f = s->injected(rule.op)) return f;
        return work(s, t);
    });
}

// Depth of any world: the host's own know theirs; for others the flags tell 8/16.
inline Depth depthOfAny(const World* w) noexcept {
    Depth d;
    if (worldDepth(w, d)) return d;
    return (w->worldFlags & WorldFlagDeep) ? Depth::Bits16 : Depth::Bits8;
}

} // namespace simhost::detail
