// Placeholder until the entry point lands.
#include "kestrix/KestrixHost.h"
