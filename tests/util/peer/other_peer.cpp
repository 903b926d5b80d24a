/*
 * Defines lazy_other_fn, which returns its int argument unchanged.
 */
#include "lazy_peer.h"

extern "C" int lazy_other_fn(int x) { return x; }
