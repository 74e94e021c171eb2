"""A fake OTLP/gRPC trace collector: a grpcio server of TraceService/Export built from the
repository's own OTLP subset (proto/otlp_trace.proto), keeping every request it receives.

It listens on port 4317 (the port the service always sends to) of its own loopback address
127.x.y.z, so that several collectors, and other programs' port 4317, never meet."""

import random
import threading
import time
from concurrent import futures
from dataclasses import dataclass

import grpc

from devpeer import stubs

PB = stubs.load()["otlp_trace"]
SERVICE = "opentelemetry.proto.collector.trace.v1.TraceService"
KINDS = {1: "internal", 2: "server", 3: "client"}


def unused_loopback_host():
    return "127.{}.{}.{}".format(random.randint(1, 254), random.randint(0, 255),
                                 random.randint(1, 254))


@dataclass
class Span:
    name: str
    kind: str
    scope: str
    trace_id: str
    span_id: str
    parent_span_id: str
    attributes: dict
    status_code: int
    start: int
    end: int
    resource: dict


def _value(any_value):
    field = any_value.WhichOneof("value")
    return getattr(any_value, field) if field else None


class Collector:
    def __init__(self):
        self.host = None
        self.requests = []
        self._lock = threading.Lock()
        self._server = None

    def start(self):
        handler = grpc.method_handlers_generic_handler(SERVICE, {
            "Export": grpc.unary_unary_rpc_method_handler(
                self._export, request_deserializer=PB.ExportTraceServiceRequest.FromString,
                response_serializer=PB.ExportTraceServiceResponse.SerializeToString)})
        for _ in range(20):
            host = unused_loopback_host()
            server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
            server.add_generic_rpc_handlers((handler,))
            try:
                if server.add_insecure_port(f"{host}:4317") == 4317:
                    server.start()
                    self.host, self._server = host, server
                    return self
            except RuntimeError:
                pass
            server.stop(None)
        raise RuntimeError("no free loopback address for port 4317")

    def stop(self):
        if self._server:
            self._server.stop(None)

    def _export(self, request, context):
        with self._lock:
            self.requests.append(request)
        return PB.ExportTraceServiceResponse()

    def spans(self):
        out = []
        with self._lock:
            requests = list(self.requests)
        for req in requests:
            for rs in req.resource_spans:
                resource = {kv.key: _value(kv.value) for kv in rs.resource.attributes}
                for ss in rs.scope_spans:
                    for s in ss.spans:
                        out.append(Span(
                            name=s.name, kind=KINDS.get(s.kind, str(s.kind)), scope=ss.scope.name,
                            trace_id=s.trace_id.hex(), span_id=s.span_id.hex(),
                            parent_span_id=s.parent_span_id.hex(),
                            attributes={kv.key: _value(kv.value) for kv in s.attributes},
                            status_code=s.status.code, start=s.start_time_unix_nano,
                            end=s.end_time_unix_nano, resource=resource))
        return out

    def wait_for(self, predicate, timeout=15):
        """Spans once predicate(spans) holds (the service sends a batch every 5 s); fails after
        `timeout` seconds with what arrived."""
        deadline = time.monotonic() + timeout
        while True:
            spans = self.spans()
            if predicate(spans):
                return spans
            if time.monotonic() > deadline:
                raise AssertionError("collector: condition not met; spans: "
                                     + ", ".join(f"{s.name}" for s in spans))
            time.sleep(0.1)
