/*
 * Defines lazy_absent_fn, which returns the int it is given.
 */
#include "lazy_peer.h"

extern "C" int lazy_absent_fn(int x) { return x; }
