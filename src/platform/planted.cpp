/*
 * One relaxed atomic holds the single planted fault: set overwrites it and active compares against
 * it.
 */
#include "platform/planted.h"

#include <atomic>

namespace quend::planted {

namespace {

std::atomic<Fault> planted{Fault::none};

} // namespace

void set(Fault fault) { planted.store(fault, std::memory_order_relaxed); }

bool active(Fault fault) { return planted.load(std::memory_order_relaxed) == fault; }

} // namespace quend::planted
