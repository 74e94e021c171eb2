// Entry point: see app/entry.h.
#include "app/entry.h"

int main(int argc, char** argv) {
  return md::app::Main(argc, argv);
}
