"""zuhost on its own: the byte layouts of the protocol page's worked exchange,
the stream cutter, values by kind, and the host against a fake module (a
plain socket in this test) for what a real module never does: answer late,
answer wrongly, send bytes that are not right, or vanish mid-request.
Listens on a free port of its own, so it needs no network namespace.
"""

import logging
import math
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest

import fixture  # noqa: F401  (puts python/ on the path)
import zuhost
from zuhost import protocol
from zuhost.protocol import Kind, Selector
from zuhost.values import bytes_to_value, value_to_bytes

MOTOR = 0xCE006BB2


def h(text: str) -> bytes:
    return bytes.fromhex(text)


class WorkedExchange(unittest.TestCase):
    """The bytes of docs/host-protocol.md, both ways."""

    def test_requests(self):
        self.assertEqual(protocol.encode_create(1, MOTOR, "left"),
                         h("0d000000 10 01000000 b26b00ce 6c656674"))
        self.assertEqual(
            protocol.encode_write(2, 1, 0, "inValue", value_to_bytes(Kind.FLOAT, 0, 50.0)),
            h("17000000 12 02000000 0100 00000000 07696e56616c7565 00004842"))
        self.assertEqual(protocol.encode_read(3, 1, 0, "portA"),
                         h("11000000 13 03000000 0100 00000000 05706f727441"))
        self.assertEqual(protocol.encode_destroy(4, 9), h("07000000 11 04000000 0900"))
        self.assertEqual(protocol.encode_ping(5), h("05000000 14 05000000"))

    def test_answers(self):
        reader = protocol.PacketReader()
        reader.feed(h("0b000000 81 01000000 0100 b26b00ce"
                      "05000000 80 02000000"
                      "13000000 82 03000000 0100 00000000 01 05706f727441 01"
                      "1b000000 ff 04000000 0400") + b"Unknown component 9.")
        packets = []
        while (packet := reader.next()) is not None:
            packets.append(protocol.decode(*packet))
        self.assertEqual(packets, [
            protocol.Created(1, 1, MOTOR),
            protocol.Ok(2),
            protocol.Value(3, 1, 0, True, "portA", b"\x01"),
            protocol.Error(4, 4, "Unknown component 9."),
        ])

    def test_malformed_answers(self):
        cases = [
            (protocol.PacketType.OK, h("0200")),  # shorter than the tag
            (protocol.PacketType.OK, h("0200000000")),  # a byte after the tag
            (protocol.PacketType.CREATED, h("01000000 0100")),
            (protocol.PacketType.VALUE, h("03000000 0100 00000000 02 00")),  # set byte 2
            (protocol.PacketType.VALUE, h("03000000 0100 00000000 01 09 6162")),  # name past end
            (protocol.PacketType.COMPONENT, h("0100 b26b00ce 0100 05 6e616d65 05 06 0500 6162")),
            (protocol.PacketType.HELLO, h("0100") + b"not json"),
            (protocol.PacketType.HELLO, h("0100") + b"[1, 2]"),
            (0x10, h("01000000")),  # a request type: no module sends it
        ]
        for packet_type, payload in cases:
            with self.subTest(type=packet_type, payload=payload.hex()):
                with self.assertRaises(protocol.MalformedPacket):
                    protocol.decode(packet_type, payload)

    def test_request_limits(self):
        with self.assertRaises(ValueError):
            protocol.encode_read(1, 1, 0, "x" * 256)
        protocol.encode_read(1, 1, 0, "x" * 255)
        with self.assertRaises(ValueError):
            protocol.encode_write(1, 1, 0, "text", b"x" * protocol.MAX_PACKET_SIZE)


class ErrorCodes(unittest.TestCase):
    """ErrorCode names every code of the protocol page's table of errors, so
    that a program can test `error.code` against a name for each of them."""

    def test_every_documented_code_has_a_name(self):
        page = (fixture.SOURCE_DIR / "docs" / "host-protocol.md").read_text()
        rows = re.findall(r'^\| (\d+) \| "([^"]+)" \|', page, re.MULTILINE)
        self.assertGreater(len(rows), 5, "the table of errors was not found")
        documented = {int(code): text for code, text in rows}
        self.assertEqual(sorted(documented), sorted(int(c) for c in protocol.ErrorCode))
        for code, text in documented.items():
            name = protocol.ErrorCode(code).name.replace("_", " ").lower()
            self.assertEqual(name, text.lower().replace("object is ", ""), code)


class Reader(unittest.TestCase):
    def test_pieces(self):
        stream = (protocol.frame(0x80, h("01000000")) + struct.pack("<I", 0)
                  + protocol.frame(0x03, h("0100 08 64697374616e6365 00004842")))
        reader = protocol.PacketReader()
        packets = []
        for byte in stream:  # one byte at a time: every cut falls somewhere
            reader.feed(bytes([byte]))
            while (packet := reader.next()) is not None:
                packets.append(packet)
        self.assertEqual(packets, [(0x80, h("01000000")),
                                   (0x03, h("0100 08 64697374616e6365 00004842"))])
        self.assertEqual(reader.empty_packets, 1)
        self.assertEqual(reader.buffered, 0)

    def test_too_large(self):
        reader = protocol.PacketReader()
        reader.feed(struct.pack("<I", protocol.MAX_PACKET_SIZE))
        self.assertIsNone(reader.next())  # the largest length is still a packet
        reader = protocol.PacketReader()
        reader.feed(struct.pack("<I", protocol.MAX_PACKET_SIZE + 1) + b"\x80")
        with self.assertRaises(protocol.MalformedPacket):
            reader.next()
        with self.assertRaises(protocol.MalformedPacket):  # and stays so
            reader.next()


class Values(unittest.TestCase):
    def test_round_trips(self):
        f32 = struct.unpack("<f", struct.pack("<f", 0.1))[0]
        cases = [
            (Kind.BOOL, 0, True, h("01"), True),
            (Kind.BOOL, 0, False, h("00"), False),
            (Kind.BOOL, 0, 1, h("01"), True),
            (Kind.INT, 0, -1, h("ffffffff"), -1),
            (Kind.INT, 0, 2**31 - 1, h("ffffff7f"), 2**31 - 1),
            (Kind.UINT, 0, 2**32 - 1, h("ffffffff"), 2**32 - 1),
            (Kind.FLOAT, 0, 50, h("00004842"), 50.0),
            (Kind.FLOAT, 0, 0.1, struct.pack("<f", 0.1), f32),
            (Kind.FLOAT, 0, -math.inf, h("000080ff"), -math.inf),
            (Kind.TEXT, 0, "Zügel", "Zügel".encode(), "Zügel"),
            (Kind.TEXT, 0, "", b"", ""),
            (Kind.INT, Selector.MIN, -5, h("fbffffff"), -5),
            (Kind.FLOAT, Selector.NUMBER, 7, h("07000000"), 7),  # Number is an int for any kind
            (Kind.BOOL, Selector.TEXT2, "on", b"on", "on"),
            (Kind.INT, Selector.LIST, ["a", "b"], b"a,b", ["a", "b"]),
            (Kind.INT, Selector.LIST, [], b"", []),
            (None, 0, 1.5, struct.pack("<f", 1.5), struct.pack("<f", 1.5)),  # unknown kind
            (Kind.FLOAT, 0, b"\x01\x02\x03", h("010203"), None),  # raw bytes go as they are
        ]
        for kind, selector, value, wire, back in cases:
            with self.subTest(kind=kind, selector=selector, value=value):
                self.assertEqual(value_to_bytes(kind, selector, value), wire)
                if back is not None:
                    self.assertEqual(bytes_to_value(kind, selector, wire), back)

    def test_nan(self):
        self.assertTrue(math.isnan(bytes_to_value(Kind.FLOAT, 0, value_to_bytes(Kind.FLOAT, 0,
                                                                                math.nan))))

    def test_refused(self):
        cases = [
            (Kind.BOOL, "yes", TypeError),  # a non-empty str would be true
            (Kind.BOOL, 2, TypeError),
            (Kind.INT, 1.5, TypeError),  # no silent truncation
            (Kind.INT, True, TypeError),
            (Kind.INT, 2**31, ValueError),
            (Kind.INT, -(2**31) - 1, ValueError),
            (Kind.UINT, -1, ValueError),
            (Kind.FLOAT, "1", TypeError),
            (Kind.FLOAT, 1e39, ValueError),  # would round to an infinity
            (Kind.TEXT, 5, TypeError),
            (None, object(), TypeError),
        ]
        for kind, value, error in cases:
            with self.subTest(kind=kind, value=value):
                with self.assertRaises(error):
                    value_to_bytes(kind, 0, value)
        with self.assertRaises(ValueError):
            value_to_bytes(Kind.TEXT, Selector.LIST, ["a,b"])

    def test_bytes_of_the_wrong_size(self):
        for kind, data in [(Kind.BOOL, h("0100")), (Kind.INT, h("010203")),
                           (Kind.FLOAT, h("0000484200"))]:
            with self.subTest(kind=kind, data=data.hex()):
                with self.assertRaises(ValueError):
                    bytes_to_value(kind, 0, data)
        self.assertIsNone(bytes_to_value(Kind.FLOAT, 0, b""))  # not readable

    def test_selectors(self):
        self.assertEqual(protocol.selector_of("Text1"), 5)
        self.assertEqual(protocol.selector_of(Selector.LIST), 10)
        self.assertEqual(protocol.selector_of(11), 11)  # sent as it is: the module answers
        with self.assertRaises(ValueError):
            protocol.selector_of("maximum")


CATALOGUE = ('{"module":"FakeModule","protocol":1,"live":%d,"components":[{"classId":%d,'
             '"name":"Ev3MotorControl","description":"Motor","objects":['
             '{"name":"inValue","kind":4,"size":4,"flags":5,"meta":{"min":"0000c8c2"}},'
             '{"name":"portA","kind":1,"size":1,"flags":14,"meta":{}}]}]}')


def component_packet(component_id: int, port_a: bool = True) -> bytes:
    objects = [("name", 5, 6, b"m"), ("inValue", 4, 5, b""), ("portA", 1, 14, bytes([port_a]))]
    body = struct.pack("<HIH", component_id, MOTOR, len(objects))
    for name, kind, flags, value in objects:
        body += protocol.encode_name(name) + struct.pack("<BBH", kind, flags, len(value)) + value
    return protocol.frame(protocol.PacketType.COMPONENT, body)


class FakeModule:
    """A module written from the protocol page: connects, introduces itself
    with one live motor (component 1), then answers each request with what
    the test's answer function returns (bytes, or None for no answer)."""

    def __init__(self, port: int, answer, introduction: bytes = b"") -> None:
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.answer = answer
        self.requests = []
        self.sock.sendall(introduction or (
            protocol.frame(0x01, struct.pack("<H", 1) + (CATALOGUE % (1, MOTOR)).encode())
            + component_packet(1)))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        reader = protocol.PacketReader()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            reader.feed(data)
            while (packet := reader.next()) is not None:
                self.requests.append(packet)
                tag = struct.unpack_from("<I", packet[1])[0]
                reply = self.answer(packet[0], packet[1], tag)
                if reply:
                    try:
                        self.sock.sendall(reply)
                    except OSError:
                        return

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the serving thread
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


def version2_introduction(instance: str, motors: int) -> bytes:
    """Hello of version 2 with the instance id, the module's own objects as
    component 0, then that many motors (components 1 up)."""
    catalogue = (CATALOGUE % (1 + motors, MOTOR)).replace('"protocol":1', '"protocol":2')
    catalogue = catalogue[:-1] + ',"instance":"%s"}' % instance
    own = [("name", 5, 2, b"FakeModule"), ("brickState", 5, 3, b"Searching"),
           ("battery", 4, 3, struct.pack("<f", 7.5))]
    body = struct.pack("<HIH", 0, 0, len(own))
    for name, kind, flags, data in own:
        body += protocol.encode_name(name) + struct.pack("<BBH", kind, flags, len(data)) + data
    packets = protocol.frame(0x01, struct.pack("<H", 2) + catalogue.encode())
    packets += protocol.frame(protocol.PacketType.COMPONENT, body)
    for component_id in range(1, motors + 1):
        packets += component_packet(component_id)
    return packets


def ok(tag: int) -> bytes:
    return protocol.frame(0x80, struct.pack("<I", tag))


def value(tag: int, name: str, data: bytes, component_id: int = 1, is_set: int = 1) -> bytes:
    return protocol.frame(0x82, struct.pack("<IHIB", tag, component_id, 0, is_set)
                          + protocol.encode_name(name) + data)


class AgainstAFakeModule(unittest.TestCase):
    def setUp(self):
        self.host = zuhost.Host(port=0, timeout=2)
        self.addCleanup(self.host.close)
        self.answers = {}

    def connect(self, answer=None):
        fake = FakeModule(self.host.port, answer or (lambda t, p, tag: self.answers.get(t, ok)(tag)))
        self.addCleanup(fake.close)
        module = self.host.wait_for_module(timeout=5)
        return fake, module

    def test_introduction(self):
        _, module = self.connect()
        self.assertEqual(module.name, "FakeModule")
        self.assertEqual([c.name for c in module.classes], ["Ev3MotorControl"])
        self.assertEqual(module.find_class("ev3motorcontrol").class_id, MOTOR)
        self.assertEqual(module.classes[0].objects["inValue"].meta, {"min": -100.0})
        motor = module.component("m")
        self.assertIs(motor, module.component(1))
        self.assertEqual(motor.class_name, "Ev3MotorControl")
        self.assertIs(motor.value("portA"), True)
        self.assertIsNone(motor.value("inValue"))  # the host may not read it

    def test_late_answer_is_a_timeout_and_then_dropped(self):
        held = []

        def answer(packet_type, payload, tag):
            if packet_type == protocol.PacketType.READ and not held:
                held.append(tag)  # answered only with the next request
                return None
            return (value(held[0], "portA", b"\x01") if held else b"") + ok(tag)

        _, module = self.connect(answer)
        motor = module.component(1)
        started = time.monotonic()
        with self.assertRaises(zuhost.Timeout) as caught:
            motor.get("portA", timeout=0.3)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertIsInstance(caught.exception, TimeoutError)
        with self.assertLogs("zuhost", logging.WARNING) as logs:
            motor.set("portA", False)  # the late Value comes first; the Ok still counts
        self.assertIn("answers no request", logs.output[0])

    def test_answers_that_do_not_fit(self):
        cases = [
            (protocol.PacketType.READ, lambda tag: value(tag, "portB", b"\x01"), zuhost.ProtocolError),
            (protocol.PacketType.READ, lambda tag: value(tag, "portA", b"\x01\x00"), zuhost.ProtocolError),
            (protocol.PacketType.READ, ok, zuhost.ProtocolError),
            (protocol.PacketType.READ,
             lambda tag: protocol.frame(0xFF, struct.pack("<IH", tag, 5) + b"Unknown object"),
             zuhost.ModuleError),
        ]
        _, module = self.connect()
        motor = module.component(1)
        for packet_type, reply, error in cases:
            with self.subTest(reply=reply(7).hex()):
                self.answers[packet_type] = reply
                with self.assertRaises(error):
                    motor.get("portA")

    def test_bad_packets_are_dropped_and_the_stream_goes_on(self):
        fake, module = self.connect()
        motor = module.component(1)
        seen = []
        motor.on_event("portA", lambda component, name, v: seen.append(v))
        with self.assertLogs("zuhost", logging.WARNING) as logs:
            fake.send(struct.pack("<I", 0))  # empty: skipped
            fake.send(protocol.frame(0x80, b"\x01"))  # Ok too short
            fake.send(protocol.frame(0x03, h("0100 09 706f727441")))  # name past the end
            fake.send(protocol.frame(0x03, h("0100 05 706f727441 0203")))  # bool of 2 bytes
            fake.send(protocol.frame(0x03, h("0100 05 706f727441 00")))
            self.host.run(5, until=lambda: seen)
        self.assertEqual(seen, [False])
        self.assertEqual(len(logs.output), 3)
        self.assertIs(motor.value("portA"), False)
        self.assertTrue(module.connected)

    def test_a_read_since_an_event_outdates_it(self):
        fake, module = self.connect()
        self.answers[protocol.PacketType.READ] = lambda tag: value(tag, "portA", b"\x01")
        motor = module.component(1)
        event_false = protocol.frame(0x03, h("0100 05 706f727441 00"))
        fake.send(event_false)
        self.assertTrue(self.host.run(5, until=lambda: motor.value("portA") is False))
        self.assertIs(motor.get("portA"), True)  # newer than the event
        with self.assertRaises(zuhost.Timeout):
            motor.wait_for("portA", False, timeout=0.3)
        fake.send(event_false)
        self.assertIs(motor.wait_for("portA", False, timeout=5), False)

    def test_oversized_length_drops_the_connection(self):
        fake, module = self.connect(lambda t, p, tag: None)
        motor = module.component(1)

        def send_oversized(component, name, v):
            fake.send(struct.pack("<I", protocol.MAX_PACKET_SIZE + 1) + b"\x80" * 8)

        motor.on_event("portA", send_oversized)
        fake.send(protocol.frame(0x03, h("0100 05 706f727441 00")))
        with self.assertLogs("zuhost", logging.WARNING):
            with self.assertRaises(zuhost.ModuleLost) as caught:
                motor.get("portA", timeout=5)
        self.assertIsInstance(caught.exception, ConnectionError)
        self.assertFalse(module.connected)
        self.assertEqual(self.host.modules, [])
        with self.assertRaises(zuhost.ModuleLost):
            motor.set("portA", True)

    def test_module_that_closes_mid_request(self):
        fake, module = self.connect(lambda t, p, tag: None)
        motor = module.component(1)
        motor.on_event("portA", lambda *event: fake.sock.shutdown(socket.SHUT_RDWR))
        fake.send(protocol.frame(0x03, h("0100 05 706f727441 00")))
        started = time.monotonic()
        with self.assertRaises(zuhost.ModuleLost):
            motor.wait_for("portA", True, timeout=5)
        self.assertLess(time.monotonic() - started, 4)

    def test_module_that_comes_back_is_the_same_module(self):
        fake, module = self.connect()
        motor = module.component(1)
        fake.close()
        self.assertTrue(self.host.run(5, until=lambda: not module.connected))
        with self.assertRaises(zuhost.ModuleLost):
            motor.get("portA")
        again = FakeModule(self.host.port, lambda t, p, tag: value(tag, "portA", b"\x00"))
        self.addCleanup(again.close)
        module.wait_connected(timeout=5)
        self.assertIs(self.host.wait_for_module(), module)
        self.assertIs(module.component(1), motor)
        self.assertTrue(motor.alive)
        self.assertIs(motor.get("portA"), False)

    def test_module_that_reopened_twice_before_its_close_was_seen(self):
        first, module = self.connect()
        stale = FakeModule(self.host.port, lambda t, p, tag: ok(tag))
        live = FakeModule(self.host.port, lambda t, p, tag: ok(tag))
        self.addCleanup(stale.close)
        self.addCleanup(live.close)
        self.host.run(5, until=lambda: len(self.host.modules) == 3)
        old_peer = module.peer
        first.close()
        self.host.run(5, until=lambda: module.peer != old_peer)
        self.assertEqual(module.peer, live.sock.getsockname())  # the latest is the live one
        stale.close()
        self.host.run(5, until=lambda: len(self.host.modules) == 1)
        self.assertEqual(self.host.modules, [module])
        module.ping()
        self.assertEqual(live.requests[-1][0], protocol.PacketType.PING)

    def test_version_2_module_is_known_by_its_instance(self):
        instance = "5b0c3f9e-7d0a-4a43-9d55-1c2f6f0b7e21"
        first = FakeModule(self.host.port, lambda t, p, tag: ok(tag),
                           version2_introduction(instance, motors=1))
        self.addCleanup(first.close)
        module = self.host.wait_for_module(timeout=5)
        self.assertEqual((module.version, module.instance), (2, instance))
        own = module.module_component
        self.assertIsNotNone(own)
        self.assertEqual(own.id, 0)
        self.assertEqual(own.value("brickState"), "Searching")
        self.assertEqual(own.value("battery"), 7.5)
        self.assertEqual([c.id for c in module.components], [1])  # the module's own is apart
        fake_events = protocol.frame(0x03, h("0000 0a 627269636b5374617465") + b"Connected")
        first.send(fake_events)
        own.wait_for("brickState", "Connected", timeout=5)

        # It comes back with another set of components: the id says it is the same module.
        module.ping()
        first.close()
        self.assertTrue(self.host.run(5, until=lambda: not module.connected))
        again = FakeModule(self.host.port, lambda t, p, tag: ok(tag),
                           version2_introduction(instance, motors=2))
        self.addCleanup(again.close)
        module.wait_connected(timeout=5)
        self.assertEqual(self.host.modules, [module])
        self.assertEqual([c.id for c in module.components], [1, 2])
        self.assertIs(module.module_component, own)

        # Another instance is another module.
        other = FakeModule(self.host.port, lambda t, p, tag: ok(tag),
                           version2_introduction("0e4d8a51-3c6b-47f2-8a90-6d1e2b3c4f5a", motors=2))
        self.addCleanup(other.close)
        self.host.run(5, until=lambda: len(self.host.modules) == 2)
        self.assertEqual(len(self.host.modules), 2)
        self.assertEqual(self.host.modules[1].instance, "0e4d8a51-3c6b-47f2-8a90-6d1e2b3c4f5a")

    def test_callbacks_do_not_nest(self):
        fake, module = self.connect()
        motor = module.component(1)
        depth, calls = [0], []

        def callback(component, name, v):
            depth[0] += 1
            calls.append(depth[0])
            component.set("portA", v)  # waits, and so reads the next events
            depth[0] -= 1

        motor.on_event("portA", callback)
        for byte in (b"\x00", b"\x01", b"\x00"):
            fake.send(protocol.frame(0x03, h("0100 05 706f727441") + byte))
        self.host.run(5, until=lambda: len(calls) == 3)
        self.assertEqual(calls, [1, 1, 1])

    def test_component_id_given_again(self):
        def answer(packet_type, payload, tag):
            if packet_type == protocol.PacketType.CREATE:  # id 1 again
                fake.send(protocol.frame(0x81, struct.pack("<IHI", tag, 1, MOTOR)))
                time.sleep(0.05)  # so that the host reads the answer apart from the announcement
                return component_packet(1, port_a=False)
            return ok(tag)

        fake, module = self.connect(answer)
        old = module.component(1)
        self.assertIs(old.value("portA"), True)
        old.destroy()
        new = module.create("Ev3MotorControl")
        self.assertIsNot(new, old)
        self.assertEqual(new.id, 1)
        self.assertIs(new.value("portA"), False)
        self.assertFalse(old.alive)
        self.assertEqual(module.components, [new])

    def test_stop_outside_run_does_nothing(self):
        fake, module = self.connect()
        motor = module.component(1)
        stops = []

        def stop(component, name, v):
            stops.append(v)
            self.host.stop()

        motor.on_event("portA", stop)
        fake.send(protocol.frame(0x03, h("0100 05 706f727441 00"))
                  + protocol.frame(0x03, h("0100 05 706f727441 01")))
        motor.set("portA", True)  # the events come while this waits, outside run()
        module.ping()
        self.assertEqual(stops, [False, True])  # the first stop() held back nothing
        fake.send(protocol.frame(0x03, h("0100 05 706f727441 00")))
        started = time.monotonic()
        self.assertTrue(self.host.run(5))  # ended by stop(), not by a stale one at once
        self.assertEqual(stops, [False, True, False])
        self.assertLess(time.monotonic() - started, 4)

    def test_raising_callback_is_logged(self):
        fake, module = self.connect()
        motor = module.component(1)
        seen = []
        motor.on_event("portA", lambda *event: 1 / 0)
        motor.on_event(None, lambda component, name, v: seen.append(name))
        fake.send(protocol.frame(0x03, h("0100 05 706f727441 01")))
        with self.assertLogs("zuhost", logging.ERROR) as logs:
            self.host.run(5, until=lambda: seen)
        self.assertIn("ZeroDivisionError", "\n".join(logs.output))

    def test_port_taken(self):
        with self.assertRaises(OSError) as caught:
            zuhost.Host(port=self.host.port)
        self.assertIn(f"port {self.host.port}", str(caught.exception))


class Closing(unittest.TestCase):
    """close() destroys what this host created, within its bound, and keeps
    the program's own signal handlers."""

    def setUp(self):
        self.host = zuhost.Host(port=0, timeout=2)
        self.addCleanup(self.host.close)
        self.next_id = 2  # component 1 is the module's before this host came

    def answer(self, packet_type, payload, tag):
        if packet_type == protocol.PacketType.CREATE:
            component_id, self.next_id = self.next_id, self.next_id + 1
            return (protocol.frame(0x81, struct.pack("<IHI", tag, component_id, MOTOR))
                    + component_packet(component_id))
        return ok(tag)

    def connect(self, answer):
        fake = FakeModule(self.host.port, answer)
        self.addCleanup(fake.close)
        return fake, self.host.wait_for_module(timeout=5)

    @staticmethod
    def destroyed(fake):
        return [struct.unpack_from("<H", payload, 4)[0] for packet_type, payload in fake.requests
                if packet_type == protocol.PacketType.DESTROY]

    def test_close_destroys_what_this_host_created(self):
        fake, module = self.connect(self.answer)
        before = module.component(1)
        first, second = module.create("Ev3MotorControl"), module.create("Ev3MotorControl")
        gone = module.create("Ev3MotorControl")
        gone.destroy()  # by the program: not destroyed again
        self.host.close()
        fake.thread.join(5)  # the host's close ends the fake's connection
        self.assertEqual(self.destroyed(fake), [gone.id, second.id, first.id])  # newest first
        self.assertEqual((first.alive, second.alive, before.alive), (False, False, True))

    def test_a_create_left_before_its_answer_is_destroyed_too(self):
        held = []

        def answer(packet_type, payload, tag):
            if packet_type == protocol.PacketType.CREATE:
                held.append(tag)  # answered with the next request: the Destroy of close()
                return None
            if held:
                create = held.pop()
                return ok(tag) + self.answer(protocol.PacketType.CREATE, b"", create)
            return ok(tag)

        fake, module = self.connect(answer)
        with self.assertRaises(zuhost.Timeout):
            module.create("Ev3MotorControl", timeout=0.2)
        with self.assertLogs("zuhost", logging.WARNING):  # the late answer is dropped
            module.ping()  # brings the late Created, which was this host's create
        self.assertEqual([c.id for c in module.components], [1, 2])
        self.host.close()
        fake.thread.join(5)
        self.assertEqual(self.destroyed(fake), [2])

    def test_close_is_bounded_for_a_module_that_does_not_answer(self):
        fake, module = self.connect(
            lambda packet_type, payload, tag: None if packet_type == protocol.PacketType.DESTROY
            else self.answer(packet_type, payload, tag))
        motor = module.create("Ev3MotorControl")
        started = time.monotonic()
        with self.assertLogs("zuhost", logging.WARNING) as logs:
            self.host.close(timeout=0.5)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 0.5)
        self.assertLess(took, 3)
        self.assertIn(f"keeps component {motor.id} that this host created: no answer within 0.5 s",
                      "\n".join(logs.output))
        self.assertTrue(motor.alive)

    def test_ctrl_c_during_close_waits_for_the_end_of_it(self):
        def answer(packet_type, payload, tag):
            if packet_type == protocol.PacketType.DESTROY:
                os.kill(os.getpid(), signal.SIGINT)  # a second Ctrl-C, say
                time.sleep(0.2)  # answered after the host has seen it
            return self.answer(packet_type, payload, tag)

        fake, module = self.connect(answer)
        motors = [module.create("Ev3MotorControl") for _ in range(2)]
        with self.assertRaises(KeyboardInterrupt):
            self.host.close()
        self.assertEqual([m.alive for m in motors], [False, False])  # both answers came first
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)

    def test_sigterm_handler(self):
        def own(signum, frame):
            pass

        cases = [("default", signal.SIG_DFL, True), ("the program's own", own, False),
                 ("ignored", signal.SIG_IGN, False)]
        self.host.close()  # the one of setUp
        for what, before, taken in cases:
            with self.subTest(what):
                previous = signal.signal(signal.SIGTERM, before)
                self.addCleanup(signal.signal, signal.SIGTERM, previous)
                first, second = zuhost.Host(port=0), zuhost.Host(port=0)
                self.assertEqual(signal.getsignal(signal.SIGTERM) is not before, taken)
                first.close()
                self.assertEqual(signal.getsignal(signal.SIGTERM) is not before, taken)
                second.close()  # the last open host gives it back
                self.assertIs(signal.getsignal(signal.SIGTERM), before)

    def test_sigterm_ends_the_program_by_unwinding(self):
        self.host.close()
        previous = signal.signal(signal.SIGTERM, signal.SIG_DFL)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        with zuhost.Host(port=0) as host:
            with self.assertRaises(SystemExit) as caught:
                os.kill(os.getpid(), signal.SIGTERM)
                host.run(5)
            self.assertEqual(caught.exception.code, 128 + signal.SIGTERM)
        self.assertIs(signal.getsignal(signal.SIGTERM), signal.SIG_DFL)


SENSOR = 0x4C967E55
EV3_CATALOGUE = ('{"module":"Ev3LegoModule","protocol":2,"live":1,"instance":"i-1",'
                 '"components":[{"classId":%d,"name":"Ev3DistanceSensor","description":"",'
                 '"objects":[{"name":"distance","kind":4,"size":4,"flags":3,"meta":{}},'
                 '{"name":"timeout","kind":2,"size":4,"flags":14,"meta":{}},'
                 '{"name":"port","kind":2,"size":4,"flags":14,'
                 '"meta":{"min":"01000000","max":"04000000"}}]}]}' % SENSOR)


def sensor_packet(component_id: int, cm: float, port: int) -> bytes:
    objects = [("name", 5, 6, b""), ("distance", 4, 3, struct.pack("<f", cm)),
               ("timeout", 2, 14, struct.pack("<i", 0)), ("port", 2, 14, struct.pack("<i", port))]
    body = struct.pack("<HIH", component_id, SENSOR, len(objects))
    for name, kind, flags, data in objects:
        body += protocol.encode_name(name) + struct.pack("<BBH", kind, flags, len(data)) + data
    return protocol.frame(protocol.PacketType.COMPONENT, body)


def distance_event(component_id: int, cm: float) -> bytes:
    return protocol.frame(protocol.PacketType.EVENT, struct.pack("<H", component_id)
                          + protocol.encode_name("distance") + struct.pack("<f", cm))


class NotYetRead(unittest.TestCase):
    """An EV3 sensor's output against a fake EV3 module: None until a reading
    is told, and a port change starts that afresh exactly at the write's
    answer, whatever arrives in the same read."""

    def setUp(self):
        self.host = zuhost.Host(port=0, timeout=2)
        self.addCleanup(self.host.close)
        self.after_ok = b""  # what the fake sends right behind the Ok of a port change
        self.port = 1

    def answer(self, packet_type, payload, tag):
        if packet_type == protocol.PacketType.CREATE:
            self.port = 1
            return (protocol.frame(0x81, struct.pack("<IHI", tag, 1, SENSOR))
                    + sensor_packet(1, 0.0, 1))
        if packet_type == protocol.PacketType.WRITE and b"port" in payload:
            port = struct.unpack("<i", payload[-4:])[0]
            if port != self.port:
                self.port = port
                # A reading of the old port told just before the answer, in
                # the same write as the answer and what follows it.
                return distance_event(1, 5.0) + ok(tag) + self.after_ok
        return ok(tag)

    def connect(self):
        own = struct.pack("<HIH", 0, 0, 1) + protocol.encode_name("brickState") + struct.pack(
            "<BBH", 5, 2, 9) + b"Connected"
        introduction = (protocol.frame(0x01, struct.pack("<H", 2) + EV3_CATALOGUE.encode())
                        + protocol.frame(protocol.PacketType.COMPONENT, own))
        fake = FakeModule(self.host.port, self.answer, introduction)
        self.addCleanup(fake.close)
        return fake, self.host.wait_for_module(timeout=5)

    def test_a_created_sensor_has_no_reading_until_one_is_told(self):
        fake, module = self.connect()
        sensor = zuhost.DistanceSensor(module, port=1)
        self.assertIsNone(sensor.distance)  # the module holds 0
        self.assertIsNone(sensor.component.value("distance"))
        self.assertFalse(sensor.has_reading)
        fake.send(distance_event(1, 0.0))  # a first reading of 0 is a reading
        self.assertEqual(sensor.wait(timeout=5), 0.0)
        self.assertTrue(sensor.has_reading)

    def test_a_port_change_starts_afresh_at_its_answer(self):
        cases = [(b"", None), (distance_event(1, 30.0), 30.0)]
        for after_ok, expected in cases:
            with self.subTest(after_ok=after_ok.hex()):
                fake, module = self.connect()
                self.after_ok = after_ok
                sensor = zuhost.DistanceSensor(module, port=1)
                fake.send(distance_event(1, 12.0))
                self.assertEqual(sensor.wait(timeout=5), 12.0)
                sensor.port = 4
                self.assertEqual(sensor.distance, expected)  # never port 1's 5 or 12
                if expected is None:
                    with self.assertRaises(zuhost.Timeout) as caught:
                        sensor.component.wait_for("distance", timeout=0.2)
                    self.assertIn("no reading at all", str(caught.exception))
                else:
                    self.assertEqual(sensor.component.wait_for("distance", timeout=0), expected)
                fake.close()
                self.host.run(5, until=lambda: not module.connected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
