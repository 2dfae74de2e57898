"""The stand-in's wire as real clients see it: Python's ssl and http.client, and Debian's
msgpack, lz4.frame, gzip and zlib as the independent codecs.

Run with /usr/bin/python3; MIRT_BIN_DIR names the directory of mirtconfd-standin.
"""

import base64
import gzip
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import zlib

import lz4.frame
import msgpack

BIN = os.path.join(os.environ.get("MIRT_BIN_DIR", "build/bin"), "mirtconfd-standin")
DEPOT = "depot.test.local"
DEPOT_KEY = "00112233445566778899aabbccddeeff"
FIXTURE = {
    "objects": [
        {"type": "MirtDepotserver", "id": DEPOT, "mirtHostKey": DEPOT_KEY, "isMasterDepot": True},
        {"type": "MirtDepotserver", "id": "depot2.test.local", "isMasterDepot": False},
        {"type": "MirtClient", "id": "pc1.test.local", "mirtHostKey": "0123456789abcdef0123456789abcdef",
         "description": "one"},
        {"type": "MirtClient", "id": "pc2.test.local", "description": "two"},
        {"type": "UnicodeConfig", "id": "clientconfig.depot.id", "defaultValues": [DEPOT]},
        {"type": "BoolConfig", "id": "netboot.x.quiet", "defaultValues": [True]},
        {"type": "UnicodeConfig", "id": "netboot.x.vga", "defaultValues": ["791"]},
        {"type": "ConfigState", "configId": "netboot.x.quiet", "objectId": "pc1.test.local",
         "values": [False]},
        {"type": "ConfigState", "configId": "clientconfig.depot.id", "objectId": "pc2.test.local",
         "values": ["depot2.test.local"]},
    ]
}


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


AUTH = {"Authorization": basic(DEPOT, DEPOT_KEY)}


class Standin:
    """One stand-in process on a fresh state directory."""

    def __init__(self, *args, fixture=FIXTURE):
        self.dir = tempfile.mkdtemp(prefix="standin-wire-")
        path = os.path.join(self.dir, "fixture.json")
        with open(path, "w") as f:
            json.dump(fixture, f)
        self.proc = subprocess.Popen(
            [BIN, "--data", path, "--listen", "127.0.0.1:0", "--state-dir", self.dir, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on https://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("no listening line: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca_file)

    def connection(self, timeout=10, context=None):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=context or self.context)

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp, resp.read()
        finally:
            conn.close()

    def admin(self, method, path, value=None):
        body = None if value is None else json.dumps(value)
        resp, data = self.request(method, path, body, {"Content-Type": "application/json"})
        assert resp.status == 200, (resp.status, data)
        return json.loads(data) if data else None

    def rpc(self, method, params, headers=None):
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": method, "params": params})
        resp, data = self.request("POST", "/rpc", body,
                                  {**AUTH, "Content-Type": "application/json", **(headers or {})})
        return resp, json.loads(data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode


def decode_body(resp, data):
    encoding = resp.getheader("Content-Encoding", "")
    if encoding == "lz4":
        data = lz4.frame.decompress(data)
    elif encoding == "gzip":
        data = gzip.decompress(data)
    elif encoding == "deflate":
        data = zlib.decompress(data)
    else:
        assert encoding == "", encoding
    if resp.getheader("Content-Type") == "application/msgpack":
        return msgpack.unpackb(data, raw=False)
    return json.loads(data)


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = Standin("--read-timeout", "1")

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        self.standin.admin("DELETE", "/admin/fault")

    def test_handshake_table(self):
        cases = [
            ({**AUTH}, 200, True),
            ({"Authorization": basic(DEPOT, "wrong")}, 401, False),
            ({"Authorization": basic("nobody.test.local", DEPOT_KEY)}, 401, False),
            ({}, 401, False),
            ({"Authorization": basic("pc1.test.local", "0123456789abcdef0123456789abcdef")}, 403,
             False),
        ]
        for headers, status, cookie in cases:
            with self.subTest(headers=headers):
                resp, _ = self.standin.request("HEAD", "/rpc", headers=headers)
                self.assertEqual(resp.status, status)
                self.assertEqual(resp.getheader("Server"), "mirtconfd 4.3.41.1")
                self.assertEqual(resp.getheader("Set-Cookie") is not None, cookie)

    def test_cookie_replaces_credentials_until_logout(self):
        resp, _ = self.standin.request("HEAD", "/rpc", headers=AUTH)
        cookie = resp.getheader("Set-Cookie").split(";")[0]
        self.assertTrue(cookie.startswith("mirtconfd-session="))
        resp, _ = self.standin.request("GET", "/rpc", headers={"Cookie": cookie})
        self.assertEqual(resp.status, 200)
        resp, _ = self.standin.request("POST", "/session/logout", headers={"Cookie": cookie})
        self.assertEqual(resp.status, 200)
        resp, _ = self.standin.request("GET", "/rpc", headers={"Cookie": cookie})
        self.assertEqual(resp.status, 401)

    def test_every_wire_variant_in_and_out(self):
        call = {"jsonrpc": "2.0", "id": "v", "method": "host_getObjects",
                "params": [[], {"id": "pc1.test.local"}]}
        as_json = json.dumps(call).encode()
        as_msgpack = msgpack.packb(call)
        cases = [
            # content type, content encoding, body, accept, accept encoding -> answer type, encoding
            ("application/json", None, as_json, "application/json", None, "application/json", ""),
            ("application/json", "gzip", gzip.compress(as_json), "application/json", "gzip",
             "application/json", "gzip"),
            ("application/json", "deflate", zlib.compress(as_json), "application/json", "deflate",
             "application/json", "deflate"),
            ("application/msgpack", "lz4", lz4.frame.compress(as_msgpack), "application/msgpack",
             "lz4", "application/msgpack", "lz4"),
            ("application/msgpack", None, as_msgpack, "application/msgpack", None,
             "application/msgpack", ""),
            ("application/json", None, as_json, "application/json", "deflate, gzip, lz4",
             "application/json", "lz4"),
        ]
        for ctype, cenc, body, accept, aenc, rtype, renc in cases:
            with self.subTest(ctype=ctype, cenc=cenc, aenc=aenc):
                headers = {**AUTH, "Content-Type": ctype, "Accept": accept}
                if cenc:
                    headers["Content-Encoding"] = cenc
                if aenc:
                    headers["Accept-Encoding"] = aenc
                resp, data = self.standin.request("POST", "/rpc", body, headers)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Type"), rtype)
                self.assertEqual(resp.getheader("Content-Encoding", ""), renc)
                answer = decode_body(resp, data)
                self.assertIsNone(answer["error"])
                self.assertEqual([h["id"] for h in answer["result"]], ["pc1.test.local"])
        variants = [c["wire"]["variant"] for c in self.standin.admin("GET", "/admin/calls")
                    if c["id"] == "v"]
        self.assertEqual(variants[-6:], ["json", "json+gzip", "json+deflate", "msgpack+lz4",
                                         "msgpack", "json"])

    def test_queries(self):
        cases = [
            ("host_getObjects", [[], {"id": "pc*"}], lambda r: [h["id"] for h in r],
             ["pc1.test.local", "pc2.test.local"]),
            ("host_getObjects", [[], {"isMasterDepot": False}], lambda r: [h["id"] for h in r],
             ["depot2.test.local"]),
            ("host_getObjects", [[], {"id": ["x.test.local"]}], lambda r: r, []),
            ("configState_getValues", [["netboot.x.*"], ["pc1.test.local", "pc2.test.local"]],
             lambda r: r, {"pc1.test.local": {"netboot.x.quiet": [False], "netboot.x.vga": ["791"]},
                           "pc2.test.local": {"netboot.x.quiet": [True], "netboot.x.vga": ["791"]}}),
            ("configState_getClientToDepotserver", [[DEPOT]], lambda r: [e["clientId"] for e in r],
             ["pc1.test.local"]),
        ]
        for method, params, pick, expected in cases:
            with self.subTest(method=method, params=params):
                resp, answer = self.standin.rpc(method, params)
                self.assertEqual(resp.status, 200)
                self.assertIsNone(answer["error"])
                self.assertEqual(pick(answer["result"]), expected)

    def test_update_stores_only_non_null_attributes(self):
        resp, answer = self.standin.rpc("host_updateObjects", [[
            {"type": "MirtClient", "id": "pc2.test.local", "description": None,
             "notes": "updated"}]])
        self.assertIsNone(answer["error"])
        host = [o for o in self.standin.admin("GET", "/admin/objects")
                if o.get("id") == "pc2.test.local"][0]
        self.assertEqual((host["description"], host["notes"]), ("two", "updated"))

    def test_error_answer_shape(self):
        resp, answer = self.standin.rpc("nothing_here", [])
        self.assertEqual(resp.status, 200)
        self.assertIsNone(answer["result"])
        self.assertEqual(answer["error"]["message"], "Invalid method 'nothing_here'")
        self.assertEqual(answer["error"]["data"]["class"], "ValueError")

    def test_bad_bodies_get_an_error_answer(self):
        cases = [
            ({"Content-Type": "application/json"}, b'{"method": ', 400, "Invalid JSON body"),
            ({"Content-Type": "application/json", "Content-Encoding": "gzip"}, b'{"method": 1}',
             400, "Failed to decompress gzip body"),
            ({"Content-Type": "application/msgpack", "Content-Encoding": "lz4"},
             lz4.frame.compress(b'{"json": "not msgpack"}'), 400, "Invalid MessagePack body"),
            ({"Content-Type": "application/json", "Content-Encoding": "br"}, b"{}", 415,
             "Unsupported Content-Encoding 'br'"),
        ]
        for headers, body, status, message in cases:
            with self.subTest(headers=headers):
                resp, data = self.standin.request("POST", "/rpc", body, {**AUTH, **headers})
                self.assertEqual(resp.status, status)
                self.assertIn(message, json.loads(data)["error"]["message"])

    def test_oversized_body_is_413(self):
        conn = self.standin.connection()
        conn.putrequest("POST", "/rpc")
        conn.putheader("Authorization", AUTH["Authorization"])
        conn.putheader("Content-Length", str(65 * 1024 * 1024))
        conn.endheaders()
        resp = conn.getresponse()
        self.assertEqual(resp.status, 413)
        conn.close()

    def test_faults(self):
        self.standin.admin("POST", "/admin/fault",
                           {"count": 1, "status": 503, "headers": {"Retry-After": "5"}})
        resp, _ = self.standin.request("HEAD", "/rpc", headers=AUTH)
        self.assertEqual((resp.status, resp.getheader("Retry-After")), (503, "5"))
        resp, _ = self.standin.request("HEAD", "/rpc", headers=AUTH)
        self.assertEqual(resp.status, 200)

        self.standin.admin("POST", "/admin/fault", {"action": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.standin.request("HEAD", "/rpc", headers=AUTH)

        self.standin.admin("POST", "/admin/fault", {"action": "hang"})
        start = time.monotonic()
        with self.assertRaises(socket.timeout):
            self.standin.request("HEAD", "/rpc", headers=AUTH, timeout=0.5)
        self.assertLess(time.monotonic() - start, 5)

        self.standin.admin("POST", "/admin/fault", {"delay": 0.3})
        start = time.monotonic()
        resp, _ = self.standin.request("HEAD", "/rpc", headers=AUTH)
        self.assertEqual(resp.status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_slow_client_and_garbage_do_not_stop_the_others(self):
        before = self.standin.admin("GET", "/admin/stats")
        # Plain text on the TLS port.
        with socket.create_connection(("127.0.0.1", self.standin.port), timeout=5) as raw:
            raw.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(raw.recv(1024)[:1], (b"", b"\x15"))  # closed, or a TLS alert
        # A client that never finishes its header is cut off after the read timeout (1 s).
        slow = self.standin.context.wrap_socket(
            socket.create_connection(("127.0.0.1", self.standin.port), timeout=5),
            server_hostname="127.0.0.1")
        slow.sendall(b"POST /rpc HTTP/1.1\r\nHost: x\r\n")
        resp, _ = self.standin.request("HEAD", "/rpc", headers=AUTH)
        self.assertEqual(resp.status, 200)
        start = time.monotonic()
        try:
            self.assertEqual(slow.recv(1024), b"")
        except (ConnectionError, ssl.SSLError):
            pass
        self.assertLess(time.monotonic() - start, 4)
        slow.close()
        after = self.standin.admin("GET", "/admin/stats")
        self.assertGreaterEqual(after["tls_failures"], before["tls_failures"] + 1)

    def test_keep_alive_reuses_one_connection(self):
        before = self.standin.admin("GET", "/admin/stats")
        conn = self.standin.connection()
        for _ in range(3):
            conn.request("POST", "/rpc", json.dumps({"id": 1, "method": "backend_exit"}), AUTH)
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
        conn.close()
        after = self.standin.admin("GET", "/admin/stats")
        # One for the stats call itself, one for the three requests.
        self.assertEqual(after["connections"] - before["connections"], 2)
        self.assertEqual(after["tls_handshakes"] - before["tls_handshakes"], 2)

    def test_ca_certificate_download(self):
        resp, data = self.standin.request("GET", "/ssl/ca-certs.pem")
        self.assertEqual(resp.status, 200)
        with open(self.standin.ca_file, "rb") as f:
            self.assertEqual(data, f.read())


class VersionTest(unittest.TestCase):
    def test_older_versions_offer_fewer_variants(self):
        cases = [
            ("4.2.0.170", "mirtconfd 4.2.0.170", "gzip", 404),
            ("4.1.0.0", "mirtconfd 4.1.0.0", "", 404),
            ("", "mirtconfd", "", 404),
        ]
        for version, server, answer_encoding, ca_certs_status in cases:
            with self.subTest(version=version):
                standin = Standin("--server-version", version)
                try:
                    resp, _ = standin.request("HEAD", "/rpc", headers=AUTH)
                    self.assertEqual(resp.getheader("Server"), server)
                    resp, data = standin.request(
                        "POST", "/rpc", json.dumps({"id": 1, "method": "backend_exit"}),
                        {**AUTH, "Accept": "application/msgpack",
                         "Accept-Encoding": "deflate, gzip, lz4"})
                    self.assertEqual(resp.getheader("Content-Type"), "application/json")
                    self.assertEqual(resp.getheader("Content-Encoding", ""), answer_encoding)
                    self.assertIsNone(decode_body(resp, data)["error"])
                    resp, _ = standin.request(
                        "POST", "/rpc", msgpack.packb({"id": 1, "method": "backend_exit"}),
                        {**AUTH, "Content-Type": "application/msgpack"})
                    self.assertEqual(resp.status, 415)
                    resp, _ = standin.request("GET", "/ssl/ca-certs.pem")
                    self.assertEqual(resp.status, ca_certs_status)
                finally:
                    standin.stop()


class ProcessTest(unittest.TestCase):
    def test_bad_fixtures_and_options_exit_2(self):
        tmp = tempfile.mkdtemp(prefix="standin-bad-")
        try:
            bad_fixture = os.path.join(tmp, "bad.json")
            with open(bad_fixture, "w") as f:
                json.dump({"objects": [{"type": "MirtClient", "id": "not a host"}]}, f)
            not_json = os.path.join(tmp, "text.json")
            with open(not_json, "w") as f:
                f.write("{")
            cases = [
                (["--data", bad_fixture, "--state-dir", tmp], "objects[0]: Invalid object"),
                (["--data", not_json, "--state-dir", tmp], "not JSON"),
                (["--data", os.path.join(tmp, "missing.json"), "--state-dir", tmp], "cannot read"),
                (["--state-dir", tmp], "--data is required"),
                (["--data", bad_fixture, "--state-dir", tmp, "--threads", "x"], "--threads"),
                (["--data", bad_fixture, "--state-dir", tmp, "--bogus", "1"], "unknown option"),
                (["--data", bad_fixture, "--state-dir", tmp, "--listen", "1.2.3.4:99999"],
                 "invalid --listen"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    proc = subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30)
                    self.assertEqual(proc.returncode, 2)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn(message, proc.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_sigterm_ends_with_status_0_and_the_ca_is_reused(self):
        standin = Standin()
        with open(standin.ca_file) as f:
            ca = f.read()
        standin.proc.send_signal(signal.SIGTERM)
        self.assertEqual(standin.proc.wait(10), 0)
        standin.proc.stdout.close()
        standin.proc.stderr.close()
        again = subprocess.Popen(
            [BIN, "--data", os.path.join(standin.dir, "fixture.json"), "--state-dir", standin.dir],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(again.stdout.readline().startswith("listening on https://127.0.0.1:"))
            with open(standin.ca_file) as f:
                self.assertEqual(f.read(), ca)
        finally:
            again.send_signal(signal.SIGINT)
            self.assertEqual(again.wait(10), 0)
            again.stdout.close()
            shutil.rmtree(standin.dir, ignore_errors=True)

    def test_required_client_certificate(self):
        first = Standin()
        key = os.path.join(first.dir, "client.key")
        csr = os.path.join(first.dir, "client.csr")
        cert = os.path.join(first.dir, "client.pem")
        ca_key = os.path.join(first.dir, "ca.key")
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", csr, "-subj", "/CN=client"], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", first.ca_file, "-CAkey",
                        ca_key, "-CAcreateserial", "-out", cert, "-days", "2"], check=True,
                       capture_output=True)
        strict = Standin("--require-client-cert", first.ca_file)
        try:
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                strict.request("HEAD", "/rpc", headers=AUTH)
            context = ssl.create_default_context(cafile=strict.ca_file)
            context.load_cert_chain(cert, key)
            conn = strict.connection(context=context)
            conn.request("HEAD", "/rpc", headers=AUTH)
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            strict.stop()
            first.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
