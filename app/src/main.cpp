// The entry point of "MORVEL Diredadi": everything happens in the application shell's run.
#include "app/src/app.h"
#include "base/src/heap.h"

namespace morvel_setlist_app {

int main() {
  // Every action frees and takes again blocks of megabytes (library text, state snapshot).
  (void)morvel_base::heap::keep_freed_blocks();
  morvel_setlist_app_lib::run();
  return 0;
}

}  // namespace morvel_setlist_app

int main() { return morvel_setlist_app::main(); }
