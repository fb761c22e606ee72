// What the benchmarks share: a corpus cut from the real files of the machine, so that the
// figures reflect data of every kind rather than a synthetic pattern, and a monotonic clock.
#pragma once

#include <cstddef>
#include <string>

// The first `bytes` bytes of the non-empty regular files under /usr/lib (libraries: machine
// code), then /usr/share (data of every kind), walked without following links. Shorter when
// the machine has less.
std::string CollectCorpus(size_t bytes);

// Seconds on the monotonic clock.
double NowSeconds();
