#include "http/front.h"

#include <chrono>
#include <exception>
#include <string>

#include "http/gzip_writer.h"
#include "http/router.h"

namespace md::http {

Task<Status> RunFront(const FrontSteps& steps, Exchange& ex, RouteRun route) {
  const auto start = std::chrono::steady_clock::now();
  ResponseWriter& original = ex.Res();
  // Everything the steps keep for after the handler lives in this one frame.
  std::optional<GzipWriter> gz;
  std::optional<obs::Span> span;
  std::optional<RequestLogStep::Open> open;
  Status st;
  std::exception_ptr thrown;
  std::optional<std::string> fault;
  try {
    if (steps.tracing) span = steps.tracing->Begin(ex);
    if (steps.log) open = steps.log->Begin(ex);
    if (steps.cors && steps.cors->Apply(ex)) {
      st = co_await ex.NoContent(204);  // a preflight
    } else {
      if (steps.gzip) {
        if (AcceptsGzip(ex.Req().headers.Get("Accept-Encoding"))) {
          gz.emplace(original, ex.Req(), *steps.gzip);
          ex.SetWriter(*gz);
        } else {
          // Whether the answer varies with Accept-Encoding is known only once its Content-Type
          // is, which the connection's writer looks at as it writes the header.
          ex.Res().VaryOnCompressibleType();
        }
      }
      bool admitted = true;
      if (route.guard != nullptr && !route.guard->Admit(ex)) {
        st = co_await route.guard->Check(ex);
        admitted = st.ok() && !ex.Res().Committed();
      }
      if (admitted) st = co_await (*route.handler)(ex);
      // An error returned without an answer gets the framework's; a fault goes on to the recovery.
      if (!st.ok() && !st.error().IsInternal() && !ex.Res().Committed()) {
        st = co_await DefaultErrorAnswer(ex, st.error());
      }
      if (gz) {
        ex.SetWriter(original);
        ex.NoteBodySize(gz->Size());
        if (st.ok()) st = co_await gz->Finish();
      }
    }
    // A request aborted by a fault has no closing line.
    if (open && (st.ok() || !st.error().IsInternal())) steps.log->End(*open, ex);
    if (span) TracingStep::End(*span, ex, st);
  } catch (const std::exception& e) {
    thrown = std::current_exception();
    fault = e.what();
  } catch (...) {
    thrown = std::current_exception();
    fault = "unknown exception";
  }
  if (thrown) {
    ex.SetWriter(original);
    span.reset();  // ends as it is: the fault has no status of its own
  } else if (!st.ok() && st.error().IsInternal()) {
    fault = st.error().Text();
  }
  if (steps.metrics) steps.metrics->Record(ex, start, fault.has_value());
  if (fault) {
    if (steps.recover) {
      st = co_await RecoverFrom(ex, *steps.recover, *fault);
    } else if (thrown) {
      std::rethrow_exception(thrown);
    }
  }
  if (st.ok() || ex.Res().Committed()) co_return st;
  co_return co_await DefaultErrorAnswer(ex, st.error());
}

}  // namespace md::http
