#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into fuzz/seeds/<target>/.

Seeds are valid (and a few deliberately broken) streams that a fuzzer would
take long to guess, in each target's input format (see the comment at the top
of fuzz/<target>.cpp). Run it again after changing a format:
    fuzz/make_seeds.py
"""

import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# --- fuzz_hostpackets: records of [n][n bytes] -----------------------------

PROBE = struct.unpack(">I", hashlib.sha1(b"Probe").digest()[:4])[0]
CREATE, DESTROY, WRITE, READ, PING = 0x10, 0x11, 0x12, 0x13, 0x14


def packet(kind, payload):
    return struct.pack("<IB", len(payload) + 1, kind) + payload


def name(text):
    raw = text.encode()
    return bytes([len(raw)]) + raw


def create(tag, class_id, instance=b""):
    return packet(CREATE, struct.pack("<II", tag, class_id) + instance)


def destroy(tag, component):
    return packet(DESTROY, struct.pack("<IH", tag, component))


def write_value(tag, component, obj, value, selector=0):
    return packet(WRITE, struct.pack("<IHI", tag, component, selector) + name(obj) + value)


def read(tag, component, obj, selector=0):
    return packet(READ, struct.pack("<IHI", tag, component, selector) + name(obj))


def ping(tag):
    return packet(PING, struct.pack("<I", tag))


def pieces(stream, sizes):
    """The stream cut into pieces of the given sizes, the last size repeated."""
    out = b""
    at = 0
    i = 0
    while at < len(stream):
        size = min(sizes[min(i, len(sizes) - 1)], 255, len(stream) - at)
        out += bytes([size]) + stream[at:at + size]
        at += size
        i += 1
    return out


def host_seeds():
    t = "fuzz_hostpackets"
    session = (create(1, PROBE, b"second") + write_value(2, 2, "level", struct.pack("<i", 7))
               + write_value(3, 2, "label", b"hello") + read(4, 2, "level")
               + read(5, 2, "reading") + destroy(6, 2) + ping(7))
    write(t, "session", pieces(session, [255]))
    # The same, cut inside length fields, types and names.
    write(t, "session-cut", pieces(session, [3, 1, 7, 2, 11, 5]))
    write(t, "bytewise", pieces(create(1, PROBE) + write_value(2, 2, "level", b"\x05"), [1]))
    meta = b"".join(read(10 + s, 1, "level", s) for s in range(12))
    meta += write_value(30, 1, "level", struct.pack("<i", -3), 1)  # Min
    meta += write_value(31, 1, "level", struct.pack("<i", 40), 2)  # Max
    meta += write_value(32, 1, "level", b"unit", 5)  # Text1
    meta += write_value(33, 1, "level", struct.pack("<i", 9), 9)  # Number
    meta += write_value(34, 1, "level", b"a,b,c", 10)  # List
    meta += read(35, 1, "level", 10)
    write(t, "meta", pieces(meta, [200]))
    faults = (struct.pack("<I", 0)  # empty packet
              + packet(0x42, struct.pack("<I", 40))  # unknown type
              + packet(0x42, b"\x01")  # unknown type, no tag
              + packet(PING, b"\x01\x02")  # no tag
              + packet(WRITE, struct.pack("<IH", 41, 1))  # truncated
              + packet(READ, struct.pack("<IHI", 42, 1, 0) + b"\x09lev")  # name runs out
              + read(43, 1, "nothing") + read(44, 9, "level") + read(45, 1, "level", 11)
              + write_value(46, 1, "reading", struct.pack("<f", 1.0))  # not writable
              + write_value(47, 1, "enabled", b"\x01\x00")  # wrong size
              + write_value(48, 1, "level", b"\x01\x02\x03\x04\x05")  # long integer
              + create(49, 0x12345678) + destroy(50, 9) + destroy(51, 0)
              + packet(DESTROY, struct.pack("<I", 52)) + ping(53))
    write(t, "faults", pieces(faults, [255]))
    # The module's own objects.
    own = (read(60, 0, "brick") + write_value(61, 0, "brick", b"00165340e1f2")
           + read(62, 0, "brick") + read(63, 0, "name") + write_value(64, 0, "flag", b"\x01"))
    write(t, "module", pieces(own, [255]))
    # A length no packet may have: the stream is lost, what follows starts anew.
    lost = ping(70) + struct.pack("<I", 0x10001) + ping(71)
    write(t, "toolarge", pieces(lost, [len(ping(70)) + 4, 255]) + pieces(ping(72), [255]))
    many = b"".join(create(80 + i, PROBE, b"c%d" % i) for i in range(8))
    many += b"".join(write_value(90 + i, 2 + i, "level", struct.pack("<i", i)) for i in range(8))
    many += b"".join(destroy(100 + i, 2 + i) for i in range(0, 8, 2))
    write(t, "many", pieces(many, [97]))


# --- fuzz_replies: [max][control][n][n bytes]... ---------------------------

HOLD, CLEAR, ROOM3, ROOM256, ROOM4096 = 0x01, 0x02, 0x04, 0x08, 0x0C
GROW, APPEND, FRAMES, TAKE = 0x10, 0x20, 0x40, 0x80


def reply(counter, globals_, kind=0x02):
    return struct.pack("<HHB", len(globals_) + 3, counter, kind) + globals_


def sensor(counter, value):
    return reply(counter, struct.pack("<f", value))


def record(control, data):
    assert len(data) <= 255
    return bytes([control, len(data)]) + data


def cut(control, stream, size):
    return b"".join(record(control, stream[i:i + size]) for i in range(0, len(stream), size))


def reply_seeds():
    t = "fuzz_replies"
    # Sensors (4 globals) and the battery read (5): the longest asked is 8.
    steady = b"".join(sensor(i, i * 1.5) for i in range(1, 9))
    battery = reply(0x7fff, struct.pack("<fb", 7.9, 82))
    write(t, "steady", bytes([2]) + cut(ROOM256, steady + battery, 64))
    write(t, "bytewise", bytes([2]) + cut(0, steady[:24], 1))
    # Failed replies, replies without globals, several held back then taken.
    mixed = (reply(3, b"", 0x04) + reply(4, b"\x00\x00\x00\x00", 0x04) + reply(5, b"")
             + sensor(6, -1.0))
    write(t, "mixed", bytes([1]) + record(HOLD | ROOM3, mixed[:13]) + record(FRAMES, mixed[13:]))
    # The bytes after the unlock answer, then reads; then a reply of a type no
    # brick sends, and what follows it.
    write(t, "lost-type", bytes([1]) + record(APPEND, sensor(1, 2.0)[:5])
          + record(ROOM4096, sensor(1, 2.0)[5:] + reply(2, b"\x01", 0x03) + sensor(3, 3.0)))
    # A reply longer than asked for, allowed once the longest grows.
    long_reply = reply(9, bytes(range(40)))
    write(t, "longer", bytes([1]) + record(HOLD, long_reply[:3]) + record(GROW | HOLD, b"")
          + record(GROW | HOLD, b"")
          + record(0, long_reply[3:]) + record(0, long_reply))
    # Reconnects: a new stream starts clean, a pending tail is taken back.
    write(t, "sessions", bytes([1]) + record(TAKE, sensor(1, 1.0) + sensor(2, 2.0)[:3])
          + record(CLEAR, sensor(3, 3.0)) + record(HOLD, struct.pack("<H", 1))
          + record(CLEAR, sensor(4, 4.0)))
    # Many replies held back: the buffer compacts under them.
    held = b"".join(record(HOLD, b"".join(sensor(i * 28 + j, float(j)) for j in range(28)))
                    for i in range(24))
    write(t, "held", bytes([1]) + held + record(0, sensor(999, 9.0)))


# --- fuzz_bytecode: one direct-command frame ---------------------------------


def lc0(value):
    return bytes([value & 0x3F])


def lc1(value):
    return bytes([0x81, value & 0xFF])


def lc2(value):
    return b"\x82" + struct.pack("<h", value)


def gv0(index):
    return bytes([0x60 | index])


def command(counter, code, globals_=0, locals_=0, reply=True):
    body = struct.pack("<HBH", counter, 0x00 if reply else 0x80, globals_ | locals_ << 10) + code
    return struct.pack("<H", len(body)) + body


def bytecode_seeds():
    t = "fuzz_bytecode"
    # What the module sends: sensor reads, the battery read, motors, tones.
    write(t, "readsi", command(3, b"\x9d" + lc0(0) + lc0(1) + lc0(0) + lc0(0) + gv0(0), 4))
    write(t, "ready-si", command(4, b"\x99" + lc0(0x1D) + lc0(0) + lc0(2) + lc0(0) + lc0(0)
                                 + lc0(1) + gv0(0), 4))
    write(t, "battery", command(0x7FFF, b"\x81" + lc0(0x01) + gv0(0) + b"\x81" + lc0(0x12)
                                + gv0(4), 5))
    motor = (b"\xa7" + lc0(0) + lc0(1) + lc0(-1) + b"\xa4" + lc0(0) + lc0(1) + lc1(50)
             + b"\xa6" + lc0(0) + lc0(1) + b"\xa3" + lc0(0) + lc0(0x0F) + lc0(1))
    write(t, "motor", command(1, motor, reply=False))
    write(t, "tone", command(2, b"\x94" + lc0(0x01) + lc1(50) + lc2(440) + lc2(30), reply=False))
    write(t, "play", command(5, b"\x94" + lc0(0x02) + lc1(80) + b"\x84./ui/Startup\x00",
                             reply=False))
    write(t, "typemode", command(6, b"\x99" + lc0(0x05) + lc0(0) + lc0(0) + gv0(0) + gv0(1), 2))


# --- fuzz_modulepackets: records of [n][n bytes], from the module ------------

HELLO, COMPONENT, EVENT = 0x01, 0x02, 0x03
OK, CREATED, VALUE, ERROR = 0x80, 0x81, 0x82, 0xFF
PROBE_CLASS = 0x50726F62  # the class id ev3-host's session creates
KIND_BOOL, KIND_INT, KIND_FLOAT, KIND_TEXT = 1, 2, 4, 5
INSTANCE = "5b0d3a52-0e7c-4c1e-9a39-7f1f0c2d8e41"


def catalogue(live, instance=INSTANCE, version=2, module="FuzzModule"):
    import json
    doc = {"module": module, "protocol": version, "live": live, "components": [
        {"classId": PROBE_CLASS, "name": "Probe", "description": "a probe",
         "objects": [{"name": "level", "kind": KIND_INT, "size": 4, "flags": 7,
                      "meta": {"min": "00000000", "max": "64000000"}},
                     {"name": "reading", "kind": KIND_FLOAT, "size": 4, "flags": 3,
                      "meta": {}}]}]}
    if instance:
        doc["instance"] = instance
    return json.dumps(doc).encode()


def hello(live, instance=INSTANCE, version=2, module="FuzzModule"):
    return packet(HELLO, struct.pack("<H", version) + catalogue(live, instance, version, module))


def obj(name_, kind, flags, value):
    return name(name_) + struct.pack("<BBH", kind, flags, len(value)) + value


def component(cid, class_id, objects):
    return packet(COMPONENT, struct.pack("<HIH", cid, class_id, len(objects)) + b"".join(objects))


def builtins(instance_name):
    return [obj("name", KIND_TEXT, 2, instance_name), obj("description", KIND_TEXT, 2, b""),
            obj("flag", KIND_BOOL, 6, b"\x00")]


def module_component():
    return component(0, 0, builtins(b"FuzzModule") + [obj("brick", KIND_TEXT, 14, b"")])


def probe(cid, instance_name, level=0, reading=0.0):
    return component(cid, PROBE_CLASS, builtins(instance_name)
                     + [obj("level", KIND_INT, 7, struct.pack("<i", level)),
                        obj("reading", KIND_FLOAT, 3, struct.pack("<f", reading))])


def event(cid, object_name, value):
    return packet(EVENT, struct.pack("<H", cid) + name(object_name) + value)


def ok(tag):
    return packet(OK, struct.pack("<I", tag))


def created(tag, cid, class_id=PROBE_CLASS):
    return packet(CREATED, struct.pack("<IHI", tag, cid, class_id))


def value(tag, cid, selector, is_set, object_name, data):
    return packet(VALUE, struct.pack("<IHIB", tag, cid, selector, is_set) + name(object_name) + data)


def error(tag, code, text):
    return packet(ERROR, struct.pack("<IH", tag, code) + text)


def records(chunks, size=255):
    """Each chunk delivered on its own, in records of at most 'size' bytes."""
    out = b""
    for chunk in chunks:
        for at in range(0, len(chunk), size):
            out += bytes([len(chunk[at:at + size])]) + chunk[at:at + size]
    return out


def introduction(instance=INSTANCE):
    return [hello(2, instance), module_component(), probe(1, b"first")]


def module_seeds():
    t = "fuzz_modulepackets"
    # The session's requests in order: create (tag 1), set p level (2),
    # get p level (3), two waits, set module brick (4), get module
    # brick:text1 (5), ping (6), set p port (7), then destroy p (8).
    answers = [created(1, 2) + probe(2, b"p"), ok(2), value(3, 2, 0, 1, "level", struct.pack("<i", 5)),
               event(2, "reading", struct.pack("<f", 5.0)), ok(4),
               value(5, 0, 5, 0, "brick", b""), ok(6), ok(7), ok(8)]
    write(t, "session", records(introduction() + answers))
    write(t, "session-cut", records([b"".join(introduction())], 7) + records(answers, 3))
    # Answers with tags of no request, before the right ones.
    write(t, "wrong-tags", records(introduction() + [ok(9), created(1, 2)[:-1] + b"\x00",
                                                     created(1, 2), probe(2, b"p"), ok(2),
                                                     ok(2), value(4, 2, 0, 1, "level", b"")]))
    # Every request refused.
    write(t, "errors", records(introduction()
                               + [error(1, 3, b"Unknown class 1349675874."), error(0, 1, b"x")]))
    write(t, "created-wrong", records(introduction() + [created(1, 3, 0x1234), event(3, "x", b""),
                                                        probe(3, b"p"), value(2, 3, 0, 1, "level",
                                                                              b"\x01\x00\x00\x00")]))
    # A length above the limit: the connection goes; the module comes back.
    lost = introduction() + [struct.pack("<I", 0x10001) + ok(1)]
    # Tags go on counting on the new connection.
    write(t, "toolarge", records(lost) + records(introduction()
                                                 + [created(2, 2) + probe(2, b"p"), ok(3)]))
    # A zero record: the module connects again while its old connection is
    # still open. With the same instance id the new connection takes the old
    # one's place (and the request in flight on it fails); with another id
    # it is a second module, and the old connection stays.
    write(t, "again", records(introduction()) + b"\x00"
          + records(introduction() + [created(2, 2) + probe(2, b"p"), ok(3)]))
    other = "6b0d3a52-0e7c-4c1e-9a39-7f1f0c2d8e42"
    write(t, "again-other", records(introduction()) + b"\x00"
          + records(introduction(other) + [created(1, 2), ok(2)]))
    # The longest packet there may be, begun: the connection stays.
    write(t, "longest", records(introduction() + [struct.pack("<IB", 0x10000, OK) + b"\x01" * 300]))
    # The module leaves with a request in flight.
    write(t, "leave", records(introduction() + [created(1, 2)]))
    # Another module's Hello on the connection while a request waits.
    write(t, "rebind", records(introduction()
                               + [hello(1, "6b0d3a52-0e7c-4c1e-9a39-7f1f0c2d8e42"),
                                  module_component(), ok(1)]))
    # Version 1: no instance, no component 0.
    write(t, "version1", records([hello(1, None, 1), probe(1, b"first"), created(1, 2),
                                  probe(2, b"p"), ok(2)]))
    broken = [struct.pack("<I", 0),  # empty
              component(1, PROBE_CLASS, []), event(1, "level", b""),  # before Hello
              packet(HELLO, b"\x02"), packet(HELLO, b"\x02\x00{"),  # short, not JSON
              packet(0x42, b"\x00"), packet(0x10, b"\x01\x00\x00\x00")]  # not a module's
    broken += introduction()
    broken += [packet(OK, b"\x01\x00\x00"), packet(OK, b"\x01\x00\x00\x00\x00"),
               packet(CREATED, b"\x01"), packet(VALUE, struct.pack("<IHIB", 1, 1, 0, 2) + name("x")),
               packet(VALUE, struct.pack("<IHIB", 1, 1, 0, 1) + b"\x09ab"),
               packet(ERROR, b"\x01\x00\x00\x00\x01"), packet(EVENT, b"\x01\x00\x05ab"),
               packet(COMPONENT, struct.pack("<HIH", 1, PROBE_CLASS, 2) + obj("a", 1, 2, b"")),
               packet(COMPONENT, struct.pack("<HIH", 5, 0, 0) + b"\x00"),
               event(1, "level", b"\xff" * 4), event(7, "nothing", b""),
               packet(HELLO, struct.pack("<H", 9) + catalogue(0, "not-a-uuid", 3))]
    write(t, "broken", records(broken, 200))
    # The EV3 module's name brings its port rules: two components on one port.
    ports = [obj("level", KIND_INT, 7, struct.pack("<i", 0)), obj("port", KIND_INT, 15, struct.pack("<i", 2)),
             obj("portA", KIND_BOOL, 15, b"\x01")]
    ev3 = [hello(2, module="Ev3LegoModule"), module_component(),
           component(1, PROBE_CLASS, builtins(b"first") + ports)]
    write(t, "ports", records(ev3 + [created(1, 2), component(2, PROBE_CLASS, builtins(b"p") + ports),
                                     ok(2), value(3, 2, 0, 1, "level", struct.pack("<i", 5)),
                                     event(2, "reading", b"\x00\x00\x80\x3f"), ok(4), ok(5), ok(6),
                                     ok(7), ok(8)]))


# --- fuzz_unlock: [flags][n|settle][n bytes]... -----------------------------

MODULE_UNLOCK = b"GET /target?sn=0016535D7E2D VMTP1.0\nProtocol: EV3"
CRLF_UNLOCK = b"GET /target?sn=0016535D7E2D VMTP1.0\r\nProtocol: EV3\r\n\r\n"
SETTLE = 0x80


def unlock_pieces(flags, data, size, settle_last=False):
    out = bytes([flags])
    chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    for i, chunk in enumerate(chunks):
        last = i == len(chunks) - 1
        out += bytes([len(chunk) | (SETTLE if last and settle_last else 0)]) + chunk
    return out


def unlock_seeds():
    t = "fuzz_unlock"
    write(t, "module", unlock_pieces(0, MODULE_UNLOCK, 127))
    write(t, "module-strict", unlock_pieces(1, MODULE_UNLOCK, 7))
    write(t, "crlf-cut", unlock_pieces(0, CRLF_UNLOCK, 5))
    write(t, "crlf-unfinished", unlock_pieces(0, CRLF_UNLOCK[:-2], 127, settle_last=True))
    write(t, "retry", unlock_pieces(0, b"HELLO\r\n\r\n" + MODULE_UNLOCK, 127))
    # A request that never ends: past the size limit it is refused.
    write(t, "endless", unlock_pieces(0, b"GET /target\r\nProtocol:" + b" " * 1100, 127))


# --- fuzz_control: lines ------------------------------------------------------

def control_seeds():
    t = "fuzz_control"
    write(t, "all", b"\n".join([
        b"sensor 1 42.5 ultrasonic 0", b"sensor 4 1 touch", b"sensor 2 3 color 2",
        b"sensor 3 0 none", b"sensor 1 7 29 127", b"drop", b"close-after 3", b"split 5 20",
        b"coalesce 2", b"delay 100", b"beacon", b"state", b"service 2:1", b"service 0",
        b"stall", b"resume", b"battery 7.9 88", b"refuse-unlock", b"ignore-unlock",
        b"# a comment", b"", b"quit"]))
    write(t, "wrong", b"\n".join([
        b"sensor 5 1", b"sensor 1 x", b"sensor 1 1 lamp", b"sensor 1 1 touch 128",
        b"battery -1 50", b"battery nan 50", b"battery 7 101", b"split -1", b"service 1:2:3",
        b"delay", b"drop now", b"jump"]))


# --- fuzz_hostcommand: lines --------------------------------------------------

def hostcommand_seeds():
    t = "fuzz_hostcommand"
    write(t, "commands", b"\n".join([
        b"create Ev3MotorControl as left", b'create m2.Ev3DistanceSensor "front one" as front',
        b"set left inValue 50", b"set left inValue float -12.5", b"set left portA bool on",
        b"set left min int 0x7fffffff", b"set m1.left text1 text \"a b\"",
        b"set 3 raw hex \"de ad be ef\"", b"get left inValue", b"get #2 list",
        b"wait front distance < 20 2s", b"wait-value front distance >= 0.1 250ms",
        b"wait-module 5s", b"wait-modules 2 30s", b"modules", b"use m2", b"watch off",
        b"ping m1", b"sleep 100", b"echo hello", b"classes", b"components", b"destroy left",
        b"help", b"# comment", b"quit"]))
    write(t, "literals", b"\n".join([
        b"0", b"-1", b"4294967295", b"0xffffffff", b"2147483648", b"-2147483649", b"1e38",
        b"3.4028235e38", b"1e39", b"-0", b"nan", b"inf", b"0.1", b"true", b"off", b"00ff",
        b"0 f", b"\xc3\xa9t\xc3\xa9"]))


# --- fuzz_beacon: one datagram ------------------------------------------------

def beacon_seeds():
    t = "fuzz_beacon"
    write(t, "brick", b"Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\nProtocol: EV3\r\n")
    write(t, "lf", b"Serial-Number: 00165300000A\nName: Lf\nProtocol: EV3")
    write(t, "nul-name", b"Serial-Number: 00165300000A\r\nName: Ro\x00bot\r\nProtocol: EV3\r\n")
    write(t, "utf8-name", b"Serial-Number: 00165300000A\r\nName: K\xc3\xa4fer\r\nProtocol: EV3\r\n")
    write(t, "short-serial", b"Serial-Number: 0016\r\nProtocol:  EV3 \t\r\n")
    write(t, "no-protocol", b"Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n")
    write(t, "two-names", b"Serial-Number: 0016535D7E2D\r\nName: One\r\nName: Two\r\nProtocol: EV3")


if __name__ == "__main__":
    host_seeds()
    reply_seeds()
    bytecode_seeds()
    module_seeds()
    unlock_seeds()
    control_seeds()
    hostcommand_seeds()
    beacon_seeds()
