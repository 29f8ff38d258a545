"""The fixtures of the control-plane suites: a test CA given in SSL_CERT_FILE, a
loopback control plane (and a second origin), a client for it, and a guard that
turns a hang into a failure with every thread's stack. A suite imports them
into its own namespace; `hang_guard` then applies to each of its tests."""

import faulthandler

import pytest

import velmora_client
from control_plane_server import ControlPlane, TestCA

PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy", "REQUEST_METHOD")


@pytest.fixture(autouse=True)
def hang_guard():
    """A hang fails the run with every thread's stack instead of blocking it."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def env(monkeypatch, ca):
    for name in PROXY_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", str(ca.bundle))
    return monkeypatch


@pytest.fixture
def plane(env, ca):
    p = ControlPlane(ca).start()
    yield p
    p.stop()


@pytest.fixture
def other(env, ca):
    """A second origin: same host, another port."""
    p = ControlPlane(ca).start()
    yield p
    p.stop()


@pytest.fixture
def client(plane):
    return velmora_client.ControlPlaneClient(plane.origin, "tok", "proj")
