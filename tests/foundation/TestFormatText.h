// A formatText as the host interface defines it, for tests that play host:
// "%s" inserts a text, "%d" a signed 32-bit integer, every other character is
// copied; the result is cut to MessageTextSize - 1 characters and terminated.
#pragma once

#include "kestrix/KestrixHost.h"

#include <cstdarg>
#include <cstdint>
#include <string>

namespace testhost {

struct FormatTextLog {
    int calls = 0;
    std::string lastFormat;
};

// Tests that count calls read this; the effect has no part in it.
inline FormatTextLog& formatTextLog() {
    static FormatTextLog log;
    return log;
}

inline KxErr formatText(char* dest, const char* format, ...) {
    FormatTextLog& log = formatTextLog();
    ++log.calls;
    log.lastFormat = format;
    std::string text;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            text += va_arg(args, const char*);
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            text += std::to_string(va_arg(args, int32_t));
            ++p;
        } else {
            text += *p;
        }
    }
    va_end(args);
    text.resize(std::min<size_t>(text.size(), MessageTextSize - 1));
    text.copy(dest, text.size());
    dest[text.size()] = '\0';
    return 0;
}

} // namespace testhost
