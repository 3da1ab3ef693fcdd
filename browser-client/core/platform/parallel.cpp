// The WebAssembly platform part of base/src/parallel.h: the page has no threads for the core,
// so every pass runs its parts one after the other, which gives the same answers.
#include "base/src/parallel.h"

namespace morvel_base::parallel {

void for_each(std::size_t count, const std::function<void(std::size_t)>& part) {
  for (std::size_t i = 0; i < count; ++i) {
    part(i);
  }
}

Result<void> first_error(std::size_t count, const std::function<Result<void>(std::size_t)>& check) {
  for (std::size_t i = 0; i < count; ++i) {
    TRY(check(i));
  }
  return {};
}

}  // namespace morvel_base::parallel
