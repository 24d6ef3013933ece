"""zuhost against the real ev3-module, with ev3-sim as the brick, in a
private network (the module always connects to 127.0.0.1 port 8080)."""

import math
import struct
import time
import unittest
import uuid

from fixture import HOST_PORT, ModuleProcess, SimProcess
import zuhost


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


class WithModule(unittest.TestCase):
    """One simulator, one host and one module for the class; each test
    creates its own components and destroys them."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess()
        cls.host = zuhost.Host(port=HOST_PORT, timeout=10)
        cls.module_process = ModuleProcess()
        cls.module = cls.host.wait_for_module(timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.module_process.stop()
        cls.sim.stop()

    def create(self, component_class, name=""):
        component = self.module.create(component_class, name=name)
        self.addCleanup(lambda: component.alive and self.module.connected and component.destroy())
        return component

    def sensor(self, component_class="Ev3DistanceSensor", timeout=20):
        sensor = self.create(component_class)
        sensor.set("timeout", timeout)
        return sensor


class Components(WithModule):
    def test_catalogue(self):
        self.assertEqual(self.module.name, "Ev3LegoModule")
        self.assertEqual(self.module.version, 2)
        uuid.UUID(self.module.instance)  # an id for the module's life
        own = self.module.module_component
        self.assertEqual(own.id, 0)
        self.assertIn("brickState", own.objects)
        self.assertNotIn(own, self.module.components)
        motor = self.module.find_class("Ev3MotorControl")
        self.assertEqual(motor.class_id, 0xCE006BB2)
        self.assertEqual(motor.objects["inValue"].kind, zuhost.Kind.FLOAT)
        self.assertTrue(motor.objects["inValue"].writable)
        self.assertFalse(motor.objects["inValue"].readable)
        port = self.module.find_class("Ev3DistanceSensor").objects["port"]
        self.assertEqual((port.meta["min"], port.meta["max"]), (1, 4))

    def test_create_set_get_destroy(self):
        motor = self.create("Ev3MotorControl", name="left")
        self.assertEqual((motor.name, motor.class_name), ("left", "Ev3MotorControl"))
        self.assertIs(self.module.component("left"), motor)
        self.assertIn(motor, self.module.components)
        self.assertIs(motor.get("portA"), True)

        motor.set("inValue", 40)
        self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_POWER", power=40))
        self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_START"))
        self.assertTrue(self.sim.output("A")["running"])
        motor["inValue"] = 0
        self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_STOP"))
        self.assertFalse(self.sim.output("A")["running"])

        motor.set("portB", True)
        self.assertIs(motor["portB"], True)
        self.assertIs(motor.value("portB"), True)

        by_id = self.create(0xCE006BB2)  # by class id, without a name
        self.assertEqual((by_id.class_name, by_id.name), ("Ev3MotorControl", ""))
        self.assertNotEqual(by_id.id, motor.id)

        motor.destroy()
        self.assertFalse(motor.alive)
        self.assertNotIn(motor, self.module.components)
        for use in (lambda: motor.get("portA"), lambda: motor.set("inValue", 5), motor.destroy,
                    lambda: motor.on_event("portA", print), lambda: motor.value("portA")):
            with self.assertRaises(zuhost.ComponentGone) as caught:
                use()
            self.assertEqual(str(caught.exception), "'left' (Ev3MotorControl) was destroyed")
        again = self.create("Ev3Sound")  # may be given the id the motor had
        self.assertIsNot(again, motor)
        self.assertEqual(again.class_name, "Ev3Sound")
        self.assertIn("volume", again.objects)

    def test_unknown_class_name_is_refused_here(self):
        with self.assertRaises(zuhost.UnknownName) as caught:
            self.module.create("Ev3Teleporter")
        self.assertIn("Ev3MotorControl", str(caught.exception))  # says what there is
        self.assertIsInstance(caught.exception, LookupError)

    def test_module_errors(self):
        sound = self.create("Ev3Sound")
        sensor = self.sensor()
        cases = [
            ("create an unknown class id", lambda: self.module.create(0x12345678), 3,
             "Unknown class"),
            ("unknown component", lambda: zuhost.Component(self.module, 999, 0).destroy(), 4,
             "Unknown component"),
            ("unknown selector", lambda: sensor.get("port", 11), 6, "Unknown selector"),
            ("not writable", lambda: sensor.set("distance", 5.0), 8, "Object is not writable"),
            ("wrong size", lambda: sound.set("volume", b"\x00\x00\x48"), 9, "Wrong value size"),
        ]
        for what, call, code, text in cases:
            with self.subTest(what):
                with self.assertRaises(zuhost.ModuleError) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(caught.exception.text.startswith(text), caught.exception.text)
                self.assertIn(caught.exception.text, str(caught.exception))
        # An error answer changes nothing, and the module goes on.
        self.assertEqual(sound.get("volume"), sound.value("volume"))
        self.assertGreater(self.module.ping(), 0)


class Kinds(WithModule):
    def test_values_by_kind(self):
        sound = self.create("Ev3Sound", name="horn")
        sensor = self.sensor()
        cases = [
            (sound, "volume", 12.5, 12.5),  # float
            (sound, "volume", 7, 7.0),  # an int for a float
            (sound, "duration", 0.1, f32(0.1)),  # what a 32-bit float holds
            (sound, "duration", math.inf, math.inf),
            (sensor, "timeout", -1, -1),  # int
            (sensor, "timeout", 2**31 - 1, 2**31 - 1),
            (sensor, "port", 3, 3),
            (sound, "name", "Zügel", "Zügel"),  # text
            (sound, "flag", True, True),  # bool
            (sound, "flag", False, False),
        ]
        for component, name, value, back in cases:
            with self.subTest(object=name, value=value):
                component.set(name, value)
                got = component.get(name)
                self.assertEqual(got, back)
                self.assertIs(type(got), type(back))
                self.assertEqual(component.value(name), back)

    def test_values_refused_before_sending(self):
        sensor = self.sensor()
        sensor.set("timeout", 20)
        cases = [
            ("timeout", 1.5, TypeError),
            ("timeout", "20", TypeError),
            ("timeout", 2**31, ValueError),
            ("flag", "false", TypeError),  # would be true as a bool
            ("name", 5, TypeError),
        ]
        for name, value, error in cases:
            with self.subTest(object=name, value=value):
                with self.assertRaises(error):
                    sensor.set(name, value)
        self.assertEqual(sensor.get("timeout"), 20)

    def test_meta_values(self):
        sensor = self.sensor()
        self.assertEqual([sensor.get("port", s) for s in ("min", "max", "default")], [1, 4, 1])
        self.assertEqual(sensor.read("port", zuhost.Selector.MAX).raw, b"\x04\x00\x00\x00")
        for selector, nothing in [("number", None), ("max", None), ("text2", ""), ("list", [])]:
            with self.subTest(unset=selector):
                unset = sensor.read("timeout", selector)
                self.assertEqual((unset.value, unset.set), (nothing, False))
        cases = [
            ("text1", "milliseconds"),
            ("text4", "Zeit"),
            ("number", -42),
            ("list", ["slow", "fast", "off"]),
            ("min", 0),
        ]
        for selector, value in cases:
            with self.subTest(selector=selector):
                sensor.set("timeout", value, selector)
                reading = sensor.read("timeout", selector)
                self.assertEqual(reading.value, value)
                self.assertTrue(reading.set)


class Events(WithModule):
    def test_wait_for_and_callbacks(self):
        # A module sends an event only for a change: the first reading may come
        # in before a wait starts, so the waits take the last known value too
        # (the 0 a sensor has before its first reading matches none of them).
        self.sim.control("sensor 1 42.5 ultrasonic")
        sensor = self.sensor()
        self.assertEqual(sensor.wait_for("distance", lambda cm: cm > 40, current=True), 42.5)

        seen = []
        subscription = sensor.on_event("distance",
                                       lambda component, name, cm: seen.append((component, name, cm)))
        everything = []
        sensor.on_event(None, lambda component, name, value: everything.append(name))
        self.sim.control("sensor 1 12 ultrasonic")
        self.assertEqual(sensor.wait_for("distance", 12.0, current=True), 12.0)  # equal to a value
        self.assertTrue(self.host.run(10, until=lambda: (sensor, "distance", 12.0) in seen))
        self.assertTrue(all(component is sensor and name == "distance" for component, name, _ in seen))
        self.assertIn("distance", everything)
        self.assertEqual(sensor.value("distance"), 12.0)

        subscription.cancel()
        count = len(seen)
        total = len(everything)
        for cm in (13, 14, 15):  # three changes, three events
            self.sim.control(f"sensor 1 {cm} ultrasonic")
            sensor.wait_for("distance", float(cm), current=True)
        self.assertTrue(self.host.run(10, until=lambda: len(everything) >= total + 3))
        self.assertEqual(len(seen), count)

    def test_an_event_before_the_wait_counts_once(self):
        # The reading comes in while nobody waits; the value stays, so no
        # second event follows: the wait has to take that one.
        self.sim.control("sensor 1 42.5 ultrasonic")
        sensor = self.sensor()
        self.assertTrue(self.host.run(10, until=lambda: sensor.value("distance") == 42.5))
        self.assertEqual(sensor.wait_for("distance", lambda cm: cm < 50, timeout=0), 42.5)
        with self.assertRaises(zuhost.Timeout):  # returned once
            sensor.wait_for("distance", lambda cm: cm < 50, timeout=0.5)
        # An event a wait did not match stays the latest for the next wait.
        self.sim.control("sensor 1 61 ultrasonic")
        with self.assertRaises(zuhost.Timeout):
            sensor.wait_for("distance", lambda cm: cm < 50, timeout=2)
        self.assertEqual(sensor.value("distance"), 61.0)
        self.assertEqual(sensor.wait_for("distance", 61.0, timeout=0), 61.0)

    def test_a_taken_event_is_not_taken_again(self):
        self.sim.control("sensor 1 30 ultrasonic")
        sensor = self.sensor()
        self.assertEqual(sensor.wait_for("distance", 30.0, current=True), 30.0)
        sensor.set("timeout", -1)  # no more readings
        self.host.run(0.2)  # let a reading already under way come in
        self.assertEqual(sensor.wait_for("distance", 30.0, current=True, timeout=0), 30.0)
        started = time.monotonic()
        with self.assertRaises(zuhost.Timeout) as caught:
            sensor.wait_for("distance", 30.0, timeout=0.5)
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertIn("distance", str(caught.exception))
        self.assertIsInstance(caught.exception, TimeoutError)

    def test_remote_buttons(self):
        remote = self.sensor("Ev3RemoteSensor")
        for code, button in [(287, "button1"), (300, "button2"), (330, "button3"), (398, "button4")]:
            with self.subTest(code=code):
                self.sim.control(f"sensor 1 {code} ir")
                self.assertIs(remote.wait_for(button, True, current=True), True)
                self.sim.control("sensor 1 262 ir")
                self.assertIs(remote.wait_for(button, False, current=True), False)


class ComingAndGoing(unittest.TestCase):
    """Modules that come, leave, come back, and come two at a time."""

    def setUp(self):
        self.sim = SimProcess()
        self.addCleanup(self.sim.stop)
        self.host = zuhost.Host(port=HOST_PORT, timeout=10)
        self.addCleanup(self.host.close)

    def start_module(self):
        process = ModuleProcess()
        self.addCleanup(process.stop)
        return process

    def test_lost_module(self):
        # A reading other than the 0 the sensor starts with: an event.
        self.sim.control("sensor 1 25 ultrasonic")
        process = self.start_module()
        module = self.host.wait_for_module(timeout=30)
        motor = module.create("Ev3MotorControl")
        sensor = module.create("Ev3DistanceSensor")
        sensor.set("timeout", -1)
        sensor.on_event("distance", lambda *event: process.process.kill())
        sensor.set("timeout", 20)  # the first reading kills the module
        started = time.monotonic()
        with self.assertRaises(zuhost.ModuleLost) as caught:
            sensor.wait_for("distance", lambda cm: cm < 0, timeout=30)
        self.assertLess(time.monotonic() - started, 25)
        self.assertIsInstance(caught.exception, ConnectionError)
        self.assertFalse(module.connected)
        self.assertEqual(self.host.modules, [])
        for call in (lambda: motor.set("inValue", 10), lambda: module.create("Ev3Sound"),
                     module.ping):
            with self.assertRaises(zuhost.ModuleLost):
                call()

        # A new module process has none of the old components: a new module.
        self.start_module()
        fresh = self.host.wait_for_module(timeout=30)
        self.assertIsNot(fresh, module)
        self.assertEqual(fresh.components, [])
        self.assertFalse(module.connected)

    def test_module_that_reconnects_is_the_same(self):
        self.start_module()
        module = self.host.wait_for_module(timeout=30)
        motor = module.create("Ev3MotorControl", name="m")
        motor.set("portC", True)
        # A length the module cannot trust: it answers error 7, closes and
        # connects again, introducing itself with its components.
        module._connection.send(struct.pack("<I", 70000) + b"\x10")
        self.host.run(10, until=lambda: not module.connected)
        module.wait_connected(timeout=30)
        self.assertEqual(self.host.modules, [module])
        self.assertIs(module.component("m"), motor)
        self.assertIs(motor.get("portC"), True)
        motor.set("inValue", 30)
        self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_POWER", power=30))

    def test_two_modules(self):
        self.start_module()
        self.start_module()
        first, second = self.host.wait_for_modules(2, timeout=30)
        self.assertIsNot(first, second)
        a = first.create("Ev3MotorControl", name="a")
        b = second.create("Ev3MotorControl", name="b")
        self.assertEqual(first.components, [a])
        self.assertEqual(second.components, [b])
        self.assertEqual(a.id, b.id)  # each module counts its own
        b.set("portD", True)
        self.assertIs(a.get("portD"), False)
        a.destroy()
        self.assertIs(b.get("portD"), True)
        self.assertEqual(self.host.wait_for_module(), first)


if __name__ == "__main__":
    unittest.main(verbosity=2)
