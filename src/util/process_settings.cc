/*
 * Keeps each setting in a function-local static, empty until set. Getters return references to
 * that storage without locking, so setting must finish before other threads read.
 */
#include "util/process_settings.h"

namespace md::settings {

namespace {
std::string& DeliveryModeSlot() {
  static std::string v;
  return v;
}
std::string& VideoLinkSlot() {
  static std::string v;
  return v;
}
}  // namespace

void SetDeliveryMode(std::string mode) {
  DeliveryModeSlot() = std::move(mode);
}
const std::string& DeliveryMode() {
  return DeliveryModeSlot();
}
void SetVideoLink(std::string link) {
  VideoLinkSlot() = std::move(link);
}
const std::string& VideoLink() {
  return VideoLinkSlot();
}

}  // namespace md::settings
