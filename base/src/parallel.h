// Work split over the processor's cores for the few long passes of one caller: checking every
// revision of a library as it opens. The caller waits for the whole pass; what the parts
// touch must be safe to read from several threads, and each part writes only its own slots.
// The desktop build runs the parts on threads of its own; a build without threads may run
// them one after the other behind this same header, so nothing here names a thread type.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/src/result.h"

namespace morvel_base::parallel {

// Below this many parts a pass runs on the calling thread: starting threads would cost more.
inline constexpr std::size_t kSerialBelow = 512;

// Runs `part(i)` for every i in [0, count), each exactly once, spread over the cores in short
// contiguous runs that each thread claims in ascending order as it comes free, and returns
// when all have run. `part` must not throw.
void for_each(std::size_t count, const std::function<void(std::size_t)>& part);

// Runs `check(i)` for i in [0, count) and answers the error of the lowest i that fails, so
// the answer is the one a loop from 0 that stops at its first error gives; after a failure
// later parts may or may not have run. `check` must not throw.
Result<void> first_error(std::size_t count, const std::function<Result<void>(std::size_t)>& check);

}  // namespace morvel_base::parallel
