"""The three TLS clients of the module (the WebSocket session, the control
plane, image fetches) start from one set of trust roots: the system's, where
SSL_CERT_FILE replaces the bundle and SSL_CERT_DIR the hashed directory, and a
variable set to nothing counts as unset. A bundle that cannot be read, does
not parse or holds no certificate costs only its warning: the system bundle
and the directory are trusted as with the variable unset. A certificate in
OpenSSL's trusted form counts as one, trusted for the uses it names. Each
client against a server of a private CA, for every way the variables can
stand; a bundle that is no regular file, in child interpreters."""

import asyncio
import os
import pty
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velmora_client
from control_plane_server import ControlPlane, RawListener, Reply, TestCA, graphql
from fake_model_server import FakeModelServer
from velmora_client import StringThread, VelmoraError

ROOT = Path(__file__).resolve().parents[2]
PNG = (ROOT / "tests" / "fixtures" / "images" / "png_rgb8.png").read_bytes()
SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
MODEL = {"id": SESSION, "key": "m", "velmoraUrl": "ws://srv", "computeConfig": None, "externalProviderData": None}
PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


def hashed_directory(ca, path: Path) -> Path:
    """A directory as OpenSSL looks certificates up in it: <subject hash>.0."""
    path.mkdir()
    subject_hash = subprocess.run(
        ["openssl", "x509", "-hash", "-noout", "-in", str(ca.bundle)], check=True, capture_output=True, text=True
    ).stdout.strip()
    shutil.copy(ca.bundle, path / f"{subject_hash}.0")
    return path


BROKEN_BLOCK = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"


def bundle_of(text):
    """A bundle file holding `text`, given the CA."""
    def write(ca, tmp: Path) -> str:
        path = tmp / "bundle.pem"
        path.write_text(text(ca))
        return str(path)
    return write


# Bundles that hold no certificate the client can take: the server's key
# alone, a broken block, a broken block after the CA itself.
NO_CERTIFICATE = bundle_of(lambda ca: ca.server_key.read_text())
BROKEN = bundle_of(lambda ca: BROKEN_BLOCK)
CA_THEN_BROKEN = bundle_of(lambda ca: ca.bundle.read_text() + BROKEN_BLOCK)


def trusted_form(ca, *settings):
    """The CA in OpenSSL's trusted form ("TRUSTED CERTIFICATE"), with trust settings such as -addtrust serverAuth."""
    return subprocess.run(["openssl", "x509", "-in", str(ca.bundle), "-trustout", *settings],
                          check=True, capture_output=True, text=True).stdout


# The CA in the trusted form, alone or after another CA: trusted for servers
# as the trusted form says, refused where it says otherwise.
TRUSTED = bundle_of(lambda ca: trusted_form(ca, "-addtrust", "serverAuth"))
REJECTED = bundle_of(lambda ca: trusted_form(ca, "-addreject", "serverAuth"))
TRUSTED_FOR_CLIENTS = bundle_of(lambda ca: trusted_form(ca, "-addtrust", "clientAuth"))


def after_another_ca(file):
    """The bundle by `file`, after a CA of no server here."""
    def write(ca, tmp: Path) -> str:
        path = Path(file(ca, tmp))
        path.write_text(TestCA(tmp / "another").bundle.read_text() + path.read_text())
        return str(path)
    return write


def with_dir(file):
    """SSL_CERT_FILE by `file` beside an SSL_CERT_DIR that holds the CA."""
    return lambda ca, tmp: {"SSL_CERT_FILE": file(ca, tmp), "SSL_CERT_DIR": str(hashed_directory(ca, tmp / "certs"))}


# name: (the variables, whether the private CA is then trusted)
SETTINGS = {
    "file": (lambda ca, tmp: {"SSL_CERT_FILE": str(ca.bundle)}, True),
    "dir": (lambda ca, tmp: {"SSL_CERT_DIR": str(hashed_directory(ca, tmp / "certs"))}, True),
    "unset": (lambda ca, tmp: {}, False),
    "file is a directory": (lambda ca, tmp: {"SSL_CERT_FILE": str(hashed_directory(ca, tmp / "certs"))}, False),
    "file missing": (lambda ca, tmp: {"SSL_CERT_FILE": str(tmp / "missing.pem")}, False),
    "file, dir empty": (lambda ca, tmp: {"SSL_CERT_FILE": str(ca.bundle), "SSL_CERT_DIR": ""}, True),
    "file empty, dir": (lambda ca, tmp: {"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(hashed_directory(ca, tmp / "certs"))},
                        True),
    "both empty": (lambda ca, tmp: {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, False),
    # A bundle passed over leaves the directory (and the system bundle) in
    # force; a broken block costs the CA before it too.
    "file missing, dir": (with_dir(lambda ca, tmp: str(tmp / "missing.pem")), True),
    "no certificate, dir": (with_dir(NO_CERTIFICATE), True),
    "broken block, dir": (with_dir(BROKEN), True),
    "no certificate": (lambda ca, tmp: {"SSL_CERT_FILE": NO_CERTIFICATE(ca, tmp)}, False),
    "CA, then a broken block": (lambda ca, tmp: {"SSL_CERT_FILE": CA_THEN_BROKEN(ca, tmp)}, False),
    "trusted form": (lambda ca, tmp: {"SSL_CERT_FILE": TRUSTED(ca, tmp)}, True),
    "another CA, then the trusted form": (lambda ca, tmp: {"SSL_CERT_FILE": after_another_ca(TRUSTED)(ca, tmp)}, True),
    "trusted form, rejected for servers": (lambda ca, tmp: {"SSL_CERT_FILE": REJECTED(ca, tmp)}, False),
    "trusted form, trusted for clients only": (lambda ca, tmp: {"SSL_CERT_FILE": TRUSTED_FOR_CLIENTS(ca, tmp)}, False),
}


async def reach_session(ca, fingerprint):
    hello = {"hello_text": fingerprint, "session_events": [{"session_id": SESSION}], "events_when": "connect"}
    async with FakeModelServer(hello, ssl_context=ca.server_context()) as server:
        task = asyncio.ensure_future(velmora_client.get_client(server.url, 1))
        done = asyncio.ensure_future(server.wait_for(lambda s: s.tcp_connections >= 2, timeout=20))
        # An untrusted server never gets an upgrade: the channel tries again after its pause.
        await asyncio.wait([task, done], return_when=asyncio.FIRST_COMPLETED)
        if task.done():
            done.cancel()
            await asyncio.to_thread(task.result().close)
            return True
        await done
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return False


async def reach_control_plane(ca, fingerprint):
    plane = ControlPlane(ca).start()
    try:
        plane.graphql(graphql({"model": MODEL}))
        client = velmora_client.ControlPlaneClient(plane.origin, "t", "p")
        try:
            await client.get_model_config("m")
        except VelmoraError as e:
            assert "error sending request" in str(e)
            return False
        return True
    finally:
        plane.stop()


async def reach_image(ca, fingerprint):
    plane = ControlPlane(ca).start()
    try:
        plane.answer("GET", "/a.png", Reply(200, PNG, {"Content-Type": "image/png"}))
        try:
            await StringThread.from_fragments([("user", [{"type": "image", "url": plane.origin + "/a.png"}])])
        except VelmoraError as e:
            assert "error embedding image" in str(e)
            return False
        return True
    finally:
        plane.stop()


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("reach", [reach_session, reach_control_plane, reach_image], ids=["session", "control plane", "image"])
async def test_trust_roots(ca, fingerprint, monkeypatch, tmp_path, setting, reach):
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", *PROXY_VARS):
        monkeypatch.delenv(name, raising=False)
    variables, trusted = SETTINGS[setting]
    for name, value in variables(ca, tmp_path).items():
        monkeypatch.setenv(name, value)
    assert await asyncio.wait_for(reach(ca, fingerprint), 60) == trusted


# The event the control plane logs for a bundle: its level and its message,
# which for invalid PEM goes on with OpenSSL's reason.
@pytest.mark.parametrize("setting, level, message", [
    ("file is a directory", "WARN", 'SSL_CERT_FILE="{}" could not be read: Is a directory (os error 21)'),
    ("file missing", "WARN", 'SSL_CERT_FILE="{}" could not be read: No such file or directory (os error 2)'),
    ("file", "INFO", 'Loading 1 certificate(s) from SSL_CERT_FILE="{}"'),
    ("no certificate, dir", "INFO", 'Loading 0 certificate(s) from SSL_CERT_FILE="{}"'),
    ("broken block, dir", "WARN", 'SSL_CERT_FILE="{}" contains invalid PEM: '),
    ("CA, then a broken block", "WARN", 'SSL_CERT_FILE="{}" contains invalid PEM: '),
    ("trusted form", "INFO", 'Loading 1 certificate(s) from SSL_CERT_FILE="{}"'),
    ("another CA, then the trusted form", "INFO", 'Loading 2 certificate(s) from SSL_CERT_FILE="{}"'),
    ("trusted form, rejected for servers", "INFO", 'Loading 1 certificate(s) from SSL_CERT_FILE="{}"'),
])
def test_the_bundle_is_named(ca, monkeypatch, tmp_path, capfd, setting, level, message):
    variables, _ = SETTINGS[setting]
    path = variables(ca, tmp_path)["SSL_CERT_FILE"]
    monkeypatch.setenv("SSL_CERT_FILE", path)
    velmora_client.ControlPlaneClient("https://127.0.0.1:1/", "t", "p")
    (line,) = [line for line in capfd.readouterr().out.splitlines() if "SSL_CERT_FILE" in line]
    head, _, shown = line.partition(": ")
    assert level in head and "quenlith_client" in head
    expected = message.format(path)
    if expected.endswith(": "):  # OpenSSL's reason follows
        assert shown.startswith(expected) and len(shown) > len(expected), shown
    else:
        assert shown == expected


# A bundle that is no regular file: each client runs on without it, in a
# child interpreter, so that a client that blocks on it or reads it without end
# fails the test instead of hanging the run.
CHILD = """
import asyncio, resource, sys, time
import velmora_client
from velmora_client import StringThread, VelmoraError

async def main(origin, wss):
    client = velmora_client.ControlPlaneClient(origin, "t", "p")
    try:
        await client.get_model_config("m")
        print("control plane: reached")
    except VelmoraError as e:
        print("control plane:", e)
    try:
        await StringThread.from_fragments([("user", [{"type": "image", "url": origin + "/a.png"}])])
        print("image: fetched")
    except VelmoraError as e:
        print("image:", str(e).partition(":")[0])
    began = time.monotonic()
    try:
        await asyncio.wait_for(velmora_client.get_client(wss, 1), 3)
        print("session: opened")
    except TimeoutError:
        print("session: given up after", round(time.monotonic() - began))
    print("peak MB:", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.parametrize("bundle", ["fifo", "/dev/zero"])
def test_a_bundle_that_is_no_regular_file(ca, tmp_path, bundle):
    if bundle == "fifo":
        bundle = str(tmp_path / "fifo.pem")
        os.mkfifo(bundle)
    plane = ControlPlane(ca).start()
    try:
        plane.graphql(graphql({"model": MODEL}))
        plane.answer("GET", "/a.png", Reply(200, PNG, {"Content-Type": "image/png"}))
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", *PROXY_VARS)}
        with RawListener() as listener:
            # Three runs at once, and a fourth with the real bundle, whose
            # memory is the measure of the others'.
            children = [
                subprocess.Popen([sys.executable, "-c", CHILD, plane.origin, f"wss://127.0.0.1:{listener.port}/"],
                                 env={**env, "SSL_CERT_FILE": path}, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
                for path in (bundle, bundle, bundle, str(ca.bundle))
            ]
            began = time.monotonic()
            outs = []
            for child in children:
                try:
                    outs.append(child.communicate(timeout=60)[0])
                except subprocess.TimeoutExpired:
                    for c in children:
                        c.kill()
                    raise
            elapsed = time.monotonic() - began
    finally:
        plane.stop()
    def peak(out):
        (mb,) = [int(line.split()[-1]) for line in out.splitlines() if line.startswith("peak MB:")]
        return mb

    *runs, reference = outs
    assert children[-1].returncode == 0 and "control plane: reached" in reference, reference
    for child, out in zip(children, runs):
        assert child.returncode == 0, out
        lines = out.splitlines()
        (warning,) = [line for line in lines if "SSL_CERT_FILE" in line]
        assert "WARN" in warning and warning.endswith(f'SSL_CERT_FILE="{bundle}" could not be read: not a regular file')
        assert f"control plane: Failed to get model config: HTTP error: error sending request for url ({plane.origin}/api/graphql)" in lines
        assert "image: error embedding image" in lines
        assert "session: given up after 3" in lines
        assert peak(out) < peak(reference) + 100
    assert elapsed < 30


# A certificate block that says it is encrypted is invalid PEM, and nothing
# asks for a passphrase. The client runs in a child interpreter whose
# controlling terminal is a pseudo-terminal, where a prompt would show and
# leave the child waiting for an answer.
ON_A_TERMINAL = """
import fcntl, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
import velmora_client
velmora_client.ControlPlaneClient("https://127.0.0.1:1/", "t", "p")
print("built")
"""


def test_an_encrypted_certificate_block_asks_for_no_passphrase(ca, tmp_path):
    head, *rest = ca.bundle.read_text().splitlines(keepends=True)
    path = tmp_path / "encrypted.pem"
    path.write_text(head + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"
                    + "".join(rest))
    controller, terminal = pty.openpty()
    try:
        try:
            child = subprocess.Popen([sys.executable, "-c", ON_A_TERMINAL], stdin=terminal, stdout=terminal,
                                     stderr=terminal, start_new_session=True,
                                     env={**os.environ, "SSL_CERT_FILE": str(path)})
        finally:
            os.close(terminal)  # the child's alone: its end is the terminal's
        out = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if select.select([controller], [], [], 1)[0]:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the child is gone, and the terminal with it
                    break
                if not chunk:
                    break
                out += chunk
        child.kill()
        child.wait()
    finally:
        os.close(controller)
    text = out.decode(errors="replace")
    assert "pass phrase" not in text and "built" in text.splitlines()[-1], text
    assert f'SSL_CERT_FILE="{path}" contains invalid PEM: ' in text, text
