"""Tracing end to end: the real binary sends its spans over OTLP/gRPC to a fake collector on port
4317 of a loopback address of its own; the development peer shows the trace context that went out
with each peer call."""

import os
import re
import subprocess
import time
import uuid

import pytest

import stack
from conftest import free_port, minimal_config
from otlp_collector import Collector, unused_loopback_host
from stack import (  # noqa: F401 (fixtures are used by name)
    DEFAULT_APP, Service, add_record, devpeer_session, peer, s3, sample)

APP_NAME = "media-delivery-traced"
TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT = "00f067aa0ba902b7"
BATCH_WAIT = 12  # the service sends a batch every 5 s


def traceparent(trace=TRACE, parent=PARENT, sampled=True):
    return f"00-{trace}-{parent}-{'01' if sampled else '00'}"


def new_trace():
    return uuid.uuid4().hex


def tracing_section(host, ratio=1, enabled=True, app=APP_NAME):
    # The port is not read: the service always sends to 4317.
    return {"isEnabled": enabled, "host": host, "port": 4318, "applicationName": app,
            "samplerTraceIDRatioBased": ratio, "environment": "not-read"}


@pytest.fixture(scope="module")
def collector():
    c = Collector().start()
    yield c
    c.stop()


@pytest.fixture
def start(s3, devpeer_session, tmp_path):
    """start(tracing_section, env=None, **application) -> a running Service."""
    started = []

    def run(tracing, env=None, **application):
        cfg = stack.make_config(free_port(), s3, devpeer_session.port,
                                **dict(DEFAULT_APP, **application))
        cfg["infrastructure"]["tracing"] = {"main": tracing}
        svc = Service(tmp_path / f"svc{len(started)}", cfg, env=env)
        started.append(svc)
        return svc.start()

    yield run
    for svc in started:
        svc.stop()


@pytest.fixture(scope="module")
def traced(collector, s3, devpeer_session, tmp_path_factory):
    cfg = stack.make_config(free_port(), s3, devpeer_session.port,
                            **dict(DEFAULT_APP, grpc_server_enabled=True))
    cfg["infrastructure"]["tracing"] = {"main": tracing_section(collector.host)}
    svc = Service(tmp_path_factory.mktemp("traced"), cfg, env={"VERSION": "1.2.3"}).start()
    yield svc
    svc.stop()


def of_trace(spans, trace):
    return [s for s in spans if s.trace_id == trace]


def playlist(sample):
    return f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8"


def test_a_record_request_is_one_trace_under_the_incoming_parent(traced, collector, peer, sample):
    trace = new_trace()
    peer.reset(counters=True)
    r = traced.get(playlist(sample), headers={"traceparent": traceparent(trace),
                                              "tracestate": "vendor=1"})
    assert r.status_code == 200, r.text
    sent = {m: peer.last_metadata(m) for m in peer.calls}
    assert sent, "no peer was called"

    server_name = "GET /v2/records/:record_id/hls/:m3u8_file"
    spans = collector.wait_for(lambda ss: any(s.name == server_name and s.trace_id == trace
                                              for s in ss), BATCH_WAIT)
    spans = of_trace(spans, trace)
    by_id = {s.span_id: s for s in spans}
    [server] = [s for s in spans if s.kind == "server"]
    assert server.name == server_name
    assert server.parent_span_id == PARENT
    assert server.attributes["http.status_code"] == 200
    assert server.attributes["http.route"] == "/v2/records/:record_id/hls/:m3u8_file"
    assert server.attributes["net.host.name"] == "zelt_delivery"
    # Every other span hangs below the server span, and starts and ends within its parent.
    for s in spans:
        if s is server:
            continue
        assert s.parent_span_id in by_id, (s.name, s.parent_span_id)
        parent = by_id[s.parent_span_id]
        assert parent.start <= s.start <= s.end <= parent.end, s.name
    names = {s.name for s in spans}
    assert {"domain.GetFile", "repository.GetObject"} <= names, names
    assert all(s.scope == "domain" for s in spans if s.name.startswith(("domain.", "repository.")))
    repo = next(s for s in spans if s.name == "repository.GetObject")
    assert by_id[repo.parent_span_id].name == "domain.GetFile"
    # One client span per peer call, whose context is what the peer received.
    clients = [s for s in spans if s.kind == "client"]
    assert sorted(s.name.split("/")[1] for s in clients) == sorted(peer.calls.elements())
    for method, md in sent.items():
        [client] = [s for s in clients if s.name.endswith("/" + method)]
        assert md["traceparent"] == traceparent(trace, client.span_id), method
        assert md["tracestate"] == "vendor=1"
        assert client.attributes["rpc.system"] == "grpc"


def test_probes_are_not_traced_except_health_check(traced, collector):
    assert traced.get("/api/v1/health").status_code == 200
    assert traced.get("/metrics").status_code == 200
    assert traced.get("/api/v1/ready").status_code in (200, 500)
    assert traced.get("/").status_code == 404
    trace = new_trace()
    assert traced.get("/healthCheck", headers={"traceparent": traceparent(trace)}).status_code == 204
    spans = collector.wait_for(lambda ss: of_trace(ss, trace), BATCH_WAIT)
    assert [s.name for s in of_trace(spans, trace)] == ["GET /healthCheck"]
    names = {s.name for s in collector.spans()}
    assert not names & {"GET /api/v1/health", "GET /metrics", "GET /api/v1/ready", "GET /"}, names


def test_an_unmatched_path_is_named_by_its_method(traced, collector):
    trace = new_trace()
    traced.get("/no/such/path", headers={"traceparent": traceparent(trace)})
    spans = collector.wait_for(lambda ss: of_trace(ss, trace), BATCH_WAIT)
    assert [(s.name, s.attributes["http.status_code"]) for s in of_trace(spans, trace)] == [
        ("GET", 404)]


def test_a_call_of_the_own_api_is_a_server_span_under_the_callers_context(traced, collector):
    import grpc
    from test_media_gate import METHODS, GateClient, grpc_port, wait_grpc

    wait_grpc(traced)
    client = GateClient(f"127.0.0.1:{grpc_port(traced)}")
    trace = new_trace()
    try:
        client.call("GetSummary", record_id=str(uuid.uuid4()),
                    metadata=[("traceparent", traceparent(trace))])
    except grpc.RpcError:
        pass  # an unknown record: the answer does not matter here
    finally:
        client.close()
    assert "GetSummary" in METHODS
    spans = collector.wait_for(lambda ss: any(s.kind == "server" for s in of_trace(ss, trace)),
                               BATCH_WAIT)
    spans = of_trace(spans, trace)
    [server] = [s for s in spans if s.kind == "server"]
    assert server.name == "media_gate.MediaGate/GetSummary"
    assert server.parent_span_id == PARENT
    assert server.attributes["rpc.service"] == "media_gate.MediaGate"
    clients = [s for s in spans if s.kind == "client"]
    assert clients and all(s.trace_id == trace for s in clients)


def stamped_version():
    """The version stamped into the binary ("media-delivery <version> (commit <hash>)")."""
    out = subprocess.run([str(stack.BINARY), "-version"], capture_output=True, text=True, check=True)
    return out.stdout.split()[1]


@pytest.mark.parametrize("version", ["1.2.3", ""])
def test_the_resource_names_the_service_and_its_version(start, collector, sample, version):
    # Without "VERSION" the resource carries the version stamped into the binary.
    expected = version or stamped_version()
    svc = start(tracing_section(collector.host), env={"VERSION": version})
    trace = new_trace()
    svc.get("/healthCheck", headers={"traceparent": traceparent(trace)})
    [span] = of_trace(collector.wait_for(lambda ss: of_trace(ss, trace), BATCH_WAIT), trace)
    assert span.resource == {"service.environment": expected, "service.version": expected,
                             "service.name": APP_NAME}
    assert "Tracing enabled" in svc.log_text()


def test_ratio_zero_starts_no_trace_but_follows_a_sampled_parent(start, collector, peer, sample):
    svc = start(tracing_section(collector.host, ratio=0, app="ratio-zero"))
    peer.reset(counters=True)
    assert svc.get(playlist(sample)).status_code == 200
    # A new trace is not sampled, but its context still travels (not sampled) to the peers.
    sent = [peer.last_metadata(m)["traceparent"] for m in list(peer.calls)]
    assert sent and all(re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-00", tp) for tp in sent), sent
    peer.reset(counters=True)
    unsampled = new_trace()
    svc.get(playlist(sample), headers={"traceparent": traceparent(unsampled, sampled=False)})
    sent = [peer.last_metadata(m)["traceparent"] for m in list(peer.calls)]
    assert sent and all(tp.startswith(f"00-{unsampled}-") and tp.endswith("-00") for tp in sent)

    trace = new_trace()
    assert svc.get(playlist(sample), headers={"traceparent": traceparent(trace)}).status_code == 200
    spans = collector.wait_for(lambda ss: any(s.kind == "server" for s in of_trace(ss, trace)),
                               BATCH_WAIT)
    # The earlier requests ended first: had they been sampled, their spans would be here too.
    ours = [s for s in spans if s.resource["service.name"] == "ratio-zero"]
    assert {s.trace_id for s in ours} == {trace}
    assert len(ours) > 2


def test_disabled_tracing_sends_and_propagates_nothing(start, collector, peer, sample):
    before = len(collector.requests)
    svc = start(tracing_section(collector.host, enabled=False))
    peer.reset(counters=True)
    r = svc.get(playlist(sample), headers={"traceparent": traceparent(new_trace())})
    assert r.status_code == 200
    assert peer.calls and all("traceparent" not in peer.last_metadata(m) for m in peer.calls)
    time.sleep(6)  # longer than a batch
    assert len(collector.requests) == before
    assert "Tracing enabled" not in svc.log_text()


def test_a_dead_collector_costs_requests_nothing(start, sample):
    svc = start(tracing_section(unused_loopback_host()))  # nothing listens there
    for _ in range(20):
        started = time.monotonic()
        r = svc.get(playlist(sample), headers={"traceparent": traceparent(new_trace())})
        assert r.status_code == 200
        assert time.monotonic() - started < 2
    deadline = time.monotonic() + BATCH_WAIT
    while "traces export failed" not in svc.log_text() and time.monotonic() < deadline:
        time.sleep(0.2)
    failures = [l for l in svc.log_text().splitlines() if "traces export failed" in l]
    assert len(failures) == 1, failures  # logged at a bounded rate
    assert svc.alive()


@pytest.mark.parametrize("tracing,env,message", [
    (dict(applicationName=""), {"VERSION": ""}, "validating config: empty service name"),
    (dict(applicationName=""), {"VERSION": "1.0"}, "validating config: empty service name"),
    (dict(host=""), {}, "validating config: empty host"),
    (dict(host="bad host"), {}, "creating gRPC connection to collector: "),
])
def test_tracing_that_cannot_start_ends_start_up(run_service, tracing, env, message):
    section = dict(tracing_section("127.0.0.1"), **tracing)
    cfg = minimal_config(infrastructure={"tracing": {"main": section}})
    run = run_service(cfg, env=dict(env, ASAN_OPTIONS="detect_leaks=0"), timeout=60)
    assert run.returncode == 1, run.stderr[-2000:]
    assert message in run.stderr, run.stderr[-2000:]
    assert "Tracing enabled" not in run.stderr
