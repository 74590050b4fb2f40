/* The host interface must compile as strict C, and a C compiler must lay its
 * records out as the C++ side does. */
#include "kestrix/KestrixHost.h"

#include <stddef.h>

#include "HeaderLayout.h"

size_t kxLayoutFromC(size_t* out, size_t capacity) {
    const size_t values[] = {KX_HEADER_LAYOUT};
    size_t n = sizeof values / sizeof values[0];
    size_t i;
    for (i = 0; i < n && i < capacity; ++i) out[i] = values[i];
    return n;
}
