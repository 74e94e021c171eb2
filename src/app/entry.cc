#include "app/entry.h"

namespace md::app {

int Main(int, char**) {
  return 1;
}

}  // namespace md::app
