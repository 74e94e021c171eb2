#pragma once
// The OTLP/gRPC trace exporter: batches of spans go to a collector's TraceService/Export over the
// peers' HTTP/2 gRPC client, driven by an io_context of the exporter's own, on the thread of the
// batch processor. The connection is made by the first export and made again after failures.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "obs/batch_processor.h"
#include "peers/connection.h"

namespace md::tracing {

// A resource attribute (all of this service's are strings).
using Tag = std::pair<std::string, std::string>;

// The request body of one export: one resource with `resource` as its attributes, one scope per
// tracer, spans in their order. Exposed for tests.
std::string EncodeExportRequest(const std::vector<Tag>& resource,
                                const std::vector<obs::SpanData>& spans);

class OtlpExporter final : public obs::SpanExporter {
 public:
  OtlpExporter(std::shared_ptr<peers::Connection> collector, std::vector<Tag> resource);
  ~OtlpExporter() override;

  Status Export(std::vector<obs::SpanData>& spans, std::chrono::nanoseconds timeout) override;
  void Shutdown() override;

 private:
  Status Send(std::vector<obs::SpanData>& spans, std::chrono::nanoseconds timeout);

  std::shared_ptr<peers::Connection> collector_;
  std::vector<Tag> resource_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::chrono::nanoseconds rest_{0};
  std::chrono::steady_clock::time_point rest_until_{};
  std::string last_error_;
};

}  // namespace md::tracing
