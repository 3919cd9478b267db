// The benchmark's one look behind the C interface: how many syncs a local
// handle's I/O runtime has made, so that it can print what a write costs.
// Nothing else of the library is reached this way.
#include "capi/capi.h"

extern "C" unsigned long long capi_bench_syncs(quendalog* db) {
    return quend::capi::fromC(db)->rt.syncCount();
}
