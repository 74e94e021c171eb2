/*
 * Holds one sentinel error, built on first use and shared afterwards.
 */
#include "obs/health.h"

namespace md::obs {

const Error& ErrComponentNotInitialized() {
  static const Error err = Error::Sentinel("component not initialized");
  return err;
}

}  // namespace md::obs
