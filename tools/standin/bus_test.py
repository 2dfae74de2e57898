#!/usr/bin/python3
"""The stand-in's messagebus from outside our code: Debian's websockets, msgpack and lz4."""

import asyncio
import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest
import uuid

import lz4.frame
import msgpack
import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN_DIR = os.environ.get("MIRT_BIN_DIR", os.path.join(ROOT, "build", "bin"))
FIXTURE = os.path.join(ROOT, "tools", "standin", "fixtures", "demo.json")
DEPOT = "depot.demo.test"
DEPOT_KEY = "00112233445566778899aabbccddeeff"
TIMEOUT = 10


def auth(user=DEPOT, password=DEPOT_KEY):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": "Basic " + token}


def message(mtype, **fields):
    now = int(__import__("time").time() * 1000)
    m = {"type": mtype, "sender": "@", "channel": "service:messagebus",
         "id": str(uuid.uuid4()), "created": now, "expires": now + 60000}
    m.update(fields)
    return m


class Standin:
    def __init__(self):
        self.state = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen(
            [os.path.join(BIN_DIR, "mirtconfd-standin"), "--data", FIXTURE,
             "--state-dir", self.state.name, "--threads", "2"],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on https://"):
            self.proc.kill()
            raise RuntimeError("stand-in did not start: " + line)
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.ssl = ssl.create_default_context(cafile=os.path.join(self.state.name, "ca.pem"))
        self.ssl.check_hostname = False

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.state.cleanup()

    def admin(self, method, path, body=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ssl, timeout=TIMEOUT)
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        if response.status != 200:
            raise RuntimeError(f"{method} {path}: {response.status} {data!r}")
        return json.loads(data)

    def url(self, compression="lz4"):
        query = f"?compression={compression}" if compression else ""
        return f"wss://127.0.0.1:{self.port}/messagebus/v1{query}"


class Bus:
    """One connection speaking frames as the service's clients do."""

    def __init__(self, ws, compression):
        self.ws = ws
        self.compression = compression

    async def send(self, m):
        data = msgpack.packb(m, use_bin_type=True)
        if self.compression:
            data = lz4.frame.compress(data, compression_level=0, block_linked=True)
        await self.ws.send(data)

    async def receive(self):
        data = await asyncio.wait_for(self.ws.recv(), TIMEOUT)
        assert isinstance(data, bytes), "a text frame"
        if self.compression:
            data = lz4.frame.decompress(data)
        return msgpack.unpackb(data, raw=False)

    async def initial(self):
        """The subscription event that a new connection starts with: its session channel."""
        event = await self.receive()
        assert event["type"] == "channel_subscription_event", event
        assert [c.split(":")[0] for c in event["subscribed_channels"]] == ["session"], event
        return self

    async def subscribe(self, channels, operation="set"):
        request = message("channel_subscription_request", channels=channels, operation=operation)
        await self.send(request)
        answer = await self.receive()
        assert answer["type"] == "channel_subscription_event", answer
        assert answer["ref_id"] == request["id"]
        return answer["subscribed_channels"]


class BusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()

    @classmethod
    def tearDownClass(cls):
        cls.standin.close()

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 30))

    def connect(self, compression="lz4", headers=None, max_size=2**25):
        return websockets.connect(self.standin.url(compression), ssl=self.standin.ssl,
                                  extra_headers=headers or auth(), max_size=max_size)

    def test_subscriptions_set_add_remove(self):
        async def run():
            async with self.connect() as ws:
                bus = await Bus(ws, "lz4").initial()
                channels = await bus.subscribe(["event:test", "event:config_created"])
                self.assertIn("event:test", channels)
                self.assertIn("event:config_created", channels)
                self.assertEqual(len([c for c in channels if c.startswith("session:")]), 1)
                channels = await bus.subscribe(["event:host_created"], "add")
                self.assertEqual(len(channels), 4)
                channels = await bus.subscribe(["event:test"], "remove")
                self.assertNotIn("event:test", channels)
                channels = await bus.subscribe(["event:log_updated"])
                self.assertEqual(sorted(c.split(":")[0] for c in channels), ["event", "session"])
        self.run_async(run())

    def test_admin_event_reaches_subscribers_only(self):
        async def run():
            async with self.connect() as subscriber, self.connect(None) as plain, \
                    self.connect() as other:
                a = await Bus(subscriber, "lz4").initial()
                b = await Bus(plain, None).initial()
                c = await Bus(other, "lz4").initial()
                await a.subscribe(["event:test"])
                await b.subscribe(["event:test"])
                await c.subscribe(["event:host_created"])
                self.standin.admin("POST", "/admin/event", {"event": "test", "data": {"x": [1, "y"]}})
                for bus in (a, b):
                    event = await bus.receive()
                    self.assertEqual(event["type"], "event")
                    self.assertEqual(event["channel"], "event:test")
                    self.assertEqual(event["event"], "test")
                    self.assertEqual(event["data"], {"x": [1, "y"]})
                    self.assertEqual(event["expires"] - event["created"], 60000)
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(other.recv(), 0.3)
        self.run_async(run())

    def test_stored_configs_and_states_publish_events(self):
        config = {"type": "UnicodeConfig", "id": "netboot.bus-test", "possibleValues": ["a"],
                  "defaultValues": ["a"], "editable": True, "multiValue": False}
        state = {"type": "ConfigState", "configId": "netboot.bus-test", "objectId": DEPOT,
                 "values": ["a"]}

        async def run():
            async with self.connect() as ws:
                bus = await Bus(ws, "lz4").initial()
                await bus.subscribe(["event:config_created", "event:config_updated",
                                     "event:configState_created"])
                self.standin.admin("POST", "/admin/objects", [config])
                event = await bus.receive()
                self.assertEqual((event["event"], event["data"]),
                                 ("config_created", {"id": "netboot.bus-test"}))
                self.standin.admin("POST", "/admin/objects", [config])
                event = await bus.receive()
                self.assertEqual(event["event"], "config_updated")
                self.standin.admin("POST", "/admin/objects", [state])
                event = await bus.receive()
                self.assertEqual((event["event"], event["data"]),
                                 ("configState_created",
                                  {"configId": "netboot.bus-test", "objectId": DEPOT}))
        self.run_async(run())

    def test_jsonrpc_over_the_bus(self):
        async def run():
            async with self.connect() as ws:
                bus = await Bus(ws, "lz4").initial()
                request = message("jsonrpc_request", sender="*", channel="service:config:jsonrpc",
                                  rpc_id=str(uuid.uuid4()), method="host_getObjects",
                                  params=[[], {"id": DEPOT}], api_version="1")
                await bus.send(request)
                answer = await bus.receive()
                self.assertEqual(answer["type"], "jsonrpc_response")
                self.assertEqual(answer["rpc_id"], request["rpc_id"])
                self.assertEqual(answer["ref_id"], request["id"])
                self.assertEqual([h["id"] for h in answer["result"]], [DEPOT])
                self.assertNotIn("error", answer)
                request = message("jsonrpc_request", sender="*", channel="service:config:jsonrpc",
                                  rpc_id=7, method="no_such_method", params=[])
                await bus.send(request)
                answer = await bus.receive()
                self.assertEqual(answer["rpc_id"], 7)
                self.assertIn("message", answer["error"])
                self.assertIn("class", answer["error"]["data"])
        self.run_async(run())

    def test_bad_credentials_are_refused_at_the_handshake(self):
        async def run():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with self.connect(headers=auth(password="0" * 32)):
                    pass
            self.assertEqual(refused.exception.status_code, 401)
        self.run_async(run())

    def test_bad_frames(self):
        async def run():
            async with self.connect() as ws:
                bus = await Bus(ws, "lz4").initial()
                # Not LZ4, LZ4 of no MessagePack, a map failing validation: an error answer
                # each, and the connection stays.
                bad = [b"not lz4 at all", lz4.frame.compress(b"\xc1"),
                       lz4.frame.compress(msgpack.packb(message("event", event="e",
                                                                id=str(uuid.uuid4()).upper())))]
                for frame in bad:
                    await ws.send(frame)
                    answer = await bus.receive()
                    self.assertEqual(answer["type"], "general_error")
                    self.assertTrue(answer["error"]["message"])
                self.assertEqual(len(await bus.subscribe(["event:test"])), 2)
            async with self.connect() as ws:
                await Bus(ws, "lz4").initial()
                await ws.send("a text frame")
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual(closed.exception.code, 1003)
            async with self.connect() as ws:
                await Bus(ws, "lz4").initial()
                await ws.send(b"\0" * (17 * 1024 * 1024))
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual(closed.exception.code, 1009)
        self.run_async(run())

    def test_fault_closes_connections_and_refuses_handshakes(self):
        async def run():
            async with self.connect() as ws:
                await (await Bus(ws, "lz4").initial()).subscribe(["event:test"])
                self.standin.admin("POST", "/admin/fault",
                                   {"messagebus": {"close": {"code": 1013,
                                                             "reason": "retry-after: 2"}}})
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual((closed.exception.code, closed.exception.reason),
                                 (1013, "retry-after: 2"))
            self.standin.admin("POST", "/admin/fault",
                               {"messagebus": {"refuse": {"status": 503, "count": 1,
                                                          "headers": {"Retry-After": "7"}}}})
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with self.connect():
                    pass
            self.assertEqual(refused.exception.status_code, 503)
            async with self.connect() as ws:  # one refusal only
                await (await Bus(ws, "lz4").initial()).subscribe([])
        self.run_async(run())

    def test_record_of_received_messages(self):
        self.standin.admin("DELETE", "/admin/messagebus")

        async def run():
            async with self.connect() as ws:
                await (await Bus(ws, "lz4").initial()).subscribe(["event:test"], "add")
                self.assertGreaterEqual(self.standin.admin("GET", "/admin/messagebus")["connections"], 1)
        self.run_async(run())
        received = self.standin.admin("GET", "/admin/messagebus")["received"]
        self.assertEqual([(r["type"], r["channels"], r["operation"]) for r in received],
                         [("channel_subscription_request", ["event:test"], "add")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
