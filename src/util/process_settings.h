#pragma once
// The two process-wide settings published by the entry point before the application starts and
// only read afterwards: the segment delivery mode and the video link base of audit payloads.

#include <string>

namespace md::settings {

void SetDeliveryMode(std::string mode);
// A copy of `application.delivery_mode`; "proxy" streams segments, anything else redirects.
const std::string& DeliveryMode();

void SetVideoLink(std::string link);
// A copy of `application.murn_video_link`.
const std::string& VideoLink();

}  // namespace md::settings
