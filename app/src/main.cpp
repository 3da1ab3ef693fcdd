// The entry point of "MORVEL Diredadi": everything happens in the application shell's run.
#include "app/src/app.h"

namespace morvel_setlist_app {

int main() {
  morvel_setlist_app_lib::run();
  return 0;
}

}  // namespace morvel_setlist_app

int main() { return morvel_setlist_app::main(); }
