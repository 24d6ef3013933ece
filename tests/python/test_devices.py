"""The device classes (Motor, the five sensors, Sound, Brick) against
ev3-module and ev3-sim serving at a brick's pace (one frame at a time, 5 ms
give or take 1): what reaches the brick, the values read, the bounds and
names refused before anything is sent, and what a failed wait says."""

import math
import pydoc
import time
import unittest

from fixture import HOST_PORT, ModuleProcess, SimProcess
import zuhost


class AtABricksPace(unittest.TestCase):
    """One simulator, one host and one module for the class."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess("--service", "5:1")
        cls.host = zuhost.Host(port=HOST_PORT)
        cls.module_process = ModuleProcess()
        cls.module = cls.host.wait_for_module(timeout=30)
        cls.brick = zuhost.Brick(cls.module)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.module_process.stop()
        cls.sim.stop()

    def device(self, device):
        self.addCleanup(device.close)
        return device

    def explain(self):
        return f"\n--- module:\n{self.module_process.text()}"


class Devices(AtABricksPace):
    def test_motor_forward_and_stop(self):
        cases = [("A", ["A"]), ("bc", ["B", "C"])]
        for port, outputs in cases:
            with self.subTest(port=port):
                with zuhost.Motor(self.module, port) as motor:
                    self.assertEqual(motor.port, port.upper())
                    motor.run(50)
                    self.assertIsNotNone(
                        self.sim.wait_event("command", timeout=30, op="OUTPUT_START"),
                        self.explain())
                    for output in outputs:
                        state = self.sim.output(output)
                        # LEGO's forward: polarity +1 with a positive power.
                        self.assertEqual((state["running"], state["value"], state["polarity"]),
                                         (True, 50, 1), state)
                    self.assertEqual(motor.power, 50)
                    motor.power = -30  # backward
                    self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_POWER",
                                                             power=-30))
                    motor.stop()
                    self.assertIsNotNone(self.sim.wait_event("command", op="OUTPUT_STOP"))
                    for output in outputs:
                        state = self.sim.output(output)
                        self.assertEqual((state["running"], state["brake"]), (False, True), state)
                self.assertFalse(motor.alive)
                self.assertNotIn(motor.component, self.module.components)

    def test_each_sensor_reads_its_port(self):
        cases = [
            (zuhost.DistanceSensor, 4, "sensor 4 30.5 ultrasonic", "distance", 30.5),
            (zuhost.DistanceSensor, 2, "sensor 2 0 ultrasonic", "distance", 0.0),  # 0 is a reading
            (zuhost.ColorSensor, 3, "sensor 3 2 color", "color", "blue"),
            (zuhost.ColorSensor, 3, "sensor 3 7 color", "color", "brown"),
            (zuhost.ColorSensor, 1, "sensor 1 0 color", "color", None),  # no colour
            (zuhost.TouchSensor, 1, "sensor 1 1 touch", "pressed", True),
            (zuhost.TouchSensor, 2, "sensor 2 0 touch", "pressed", False),
            (zuhost.ClickCounter, 2, "sensor 2 3 touch", "count", 3),
            (zuhost.RemoteSensor, 4, "sensor 4 330 ir", "buttons", (3,)),
            (zuhost.RemoteSensor, 1, "sensor 1 262 ir", "buttons", ()),
        ]
        for cls, port, line, attribute, expected in cases:
            with self.subTest(line=line, device=cls.__name__):
                self.sim.control(line)
                with cls(self.module, port=port, period=0.02) as sensor:
                    self.assertEqual(sensor.port, port)
                    value = sensor.wait(timeout=30)
                    self.assertEqual(value, expected, self.explain())
                    self.assertIs(type(value), type(expected))
                    self.assertTrue(sensor.has_reading)
                    self.assertEqual(getattr(sensor, attribute), expected)

    def test_a_port_change_never_yields_the_old_ports_reading(self):
        self.sim.control("sensor 1 5 ultrasonic")
        self.sim.control("sensor 4 30 ultrasonic")
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                sensor = self.device(zuhost.DistanceSensor(self.module, port=1, period=0))
                self.assertEqual(sensor.wait(timeout=30), 5.0)
                seen = []
                sensor.on_change(lambda s, cm: seen.append(cm))
                sensor.port = 4
                self.assertIsNone(sensor.distance)  # not yet read, not port 1's 5
                self.assertFalse(sensor.has_reading)
                self.assertEqual(sensor.wait(lambda cm: cm < 20 or cm == 30, timeout=30), 30.0)
                self.host.run(0.2)  # readings going on
                self.assertNotIn(5.0, seen)
                sensor.close()

    def test_a_tone(self):
        with zuhost.Sound(self.module, volume=30) as sound:
            before = self.sim.state()["tone_count"]
            started = time.monotonic()
            sound.tone(440, 150)
            self.assertGreaterEqual(time.monotonic() - started, 0.15)  # over before it returns
            sound.tone(440, 150)  # the same tone again plays again
            sound.beep()
            state = self.sim.state()
            self.assertEqual(state["tone_count"], before + 3, state)
            self.assertEqual([(t["frequency"], t["duration"], t["volume"])
                              for t in state["tones"][-3:]],
                             [(440, 150, 30), (440, 150, 30), (1000, 100, 30)])
            sound.tone(262, 50, volume=80, wait=False)
            self.assertEqual(sound.volume, 80.0)

    def test_bounds_are_refused_before_anything_is_sent(self):
        motor = self.device(zuhost.Motor(self.module, "A"))
        sensor = self.device(zuhost.DistanceSensor(self.module, port=4))
        sound = self.device(zuhost.Sound(self.module))
        components = list(self.module.components)
        cases = [
            ("power", lambda: motor.run(150), "power 150 % is outside -100 to 100 %"),
            ("power NaN", lambda: motor.run(math.nan), "outside -100 to 100"),
            ("volume", lambda: sound.component.set("volume", 150),
             "the Sound volume 150 is outside 0 to 100"),
            ("tone volume", lambda: sound.tone(440, 100, volume=-1),
             "volume -1 is outside 0 to 100"),
            ("frequency", lambda: sound.tone(70000, 100),
             "frequency 70000 Hz is outside 0 to 65535"),
            ("port", lambda: sensor.component.set("port", 5), "port 5 is outside 1 to 4"),
            ("port attribute", lambda: setattr(sensor, "port", 0), "port 0 is outside 1 to 4"),
            ("new sensor", lambda: zuhost.ColorSensor(self.module, port=5),
             "port 5 is outside 1 to 4"),
            ("new sound", lambda: zuhost.Sound(self.module, volume=101),
             "volume 101 is outside 0 to 100"),
            ("motor port", lambda: zuhost.Motor(self.module, "E"), "the output ports are A to D"),
        ]
        for what, call, text in cases:
            with self.subTest(what):
                with self.assertRaises(zuhost.OutOfRange) as caught:
                    call()
                self.assertIn(text, str(caught.exception))
                self.assertIsInstance(caught.exception, ValueError)
        self.assertEqual(self.module.components, components)  # nothing made
        self.assertEqual(sensor.port, 4)
        self.assertEqual(sensor.component.get("port"), 4)
        self.assertEqual(sound.component.get("volume"), 50.0)

    def test_a_misspelt_name_is_one_error_with_its_suggestion(self):
        sensor = self.device(zuhost.DistanceSensor(self.module, port=4, name="front"))
        eye = self.device(zuhost.ColorSensor(self.module, port=3))
        cases = [
            ("class", lambda: self.module.create("Ev3ColourSensor"), "'Ev3ColorSensor'"),
            ("get", lambda: sensor.component.get("distanse"), "'distance'"),
            ("set", lambda: sensor.component.set("timout", 5), "'timeout'"),
            ("value", lambda: sensor.component.value("Distance"), "'distance'"),
            ("wait_for", lambda: sensor.component.wait_for("distanse"), "'distance'"),
            ("on_event", lambda: eye.component.on_event("colour", print), "'colorRed'"),
            ("component", lambda: self.module.component("frnt"), "'front'"),
            ("colour name", lambda: eye.wait("bleu"), "'blue'"),
        ]
        for what, call, suggestion in cases:
            with self.subTest(what):
                with self.assertRaises(zuhost.UnknownName) as caught:
                    call()
                self.assertRegex(str(caught.exception), f"; did you mean .*{suggestion}")
        with self.assertRaises(zuhost.UnknownName) as caught:
            sensor.component.get("distanse")
        self.assertEqual(str(caught.exception), "'front' (DistanceSensor on port 4) has no "
                         "object 'distanse'; did you mean 'distance'?")
        with self.assertRaises(AttributeError):  # no attribute made by a slip
            sensor.distanse = 5
        sensor.close()
        with self.assertRaises(zuhost.ComponentGone) as caught:
            sensor.wait()
        self.assertIn("'front' (DistanceSensor on port 4) was destroyed", str(caught.exception))

    def test_a_wait_says_the_readings_it_saw(self):
        self.sim.control("sensor 4 40 ultrasonic")
        sensor = self.device(zuhost.DistanceSensor(self.module, port=4, period=0.02))
        self.assertEqual(sensor.wait(timeout=30), 40.0)
        started = time.monotonic()
        with self.assertRaises(zuhost.Timeout) as caught:
            sensor.wait(lambda cm: cm < 20, timeout=1)
        self.assertGreaterEqual(time.monotonic() - started, 1)
        error = caught.exception
        self.assertIn("waiting for the DistanceSensor on port 4: no reading matched within 1 s; "
                      "the last was 40 cm; the brick is Connected", str(error))
        self.assertEqual((error.last_value, error.brick_state), (40.0, "Connected"))
        self.assertIsInstance(error, TimeoutError)

    def test_a_wait_on_a_wrong_port_says_what_the_brick_sees_there(self):
        self.sim.control("sensor 2 1 touch")
        sensor = self.device(zuhost.DistanceSensor(self.module, port=2, period=0.02))
        self.brick.wait_connected(timeout=30)
        self.assertTrue(self.host.run(30, until=lambda: self.brick.ports.get("2") == "touch"))
        with self.assertRaises(zuhost.Timeout) as caught:
            sensor.wait(lambda cm: cm > 50, timeout=1)
        error = caught.exception
        self.assertIn("; the brick sees a touch sensor on port 2, not an ultrasonic sensor (its "
                      "ports: 1 ", str(error))
        self.assertIn("2 touch", error.ports)
        self.assertEqual(error.last_value, 1.0)
        self.sim.control("sensor 2 60 ultrasonic")  # the right sensor: no word of the ports
        self.assertTrue(self.host.run(30, until=lambda: self.brick.ports.get("2") == "ultrasonic"))
        with self.assertRaises(zuhost.Timeout) as caught:
            sensor.wait(lambda cm: cm > 100, timeout=1)
        self.assertNotIn("sees", str(caught.exception))
        self.assertIsNone(caught.exception.ports)

    def test_help_lists_each_attribute_with_its_unit_and_range(self):
        cases = [
            (zuhost.DistanceSensor, ["distance", "port", "period", "wait"],
             ["in cm, 0 to 255", "1 to 4", "in s"]),
            (zuhost.ColorSensor, ["color", "has_reading"], ['"blue"', "None for no colour"]),
            (zuhost.Motor, ["power", "run", "stop"], ["in percent, -100 to 100", "forward"]),
            (zuhost.Sound, ["tone", "beep", "volume"],
             ["Hz", "0 to 65535", "in percent, 0 to 100"]),
            (zuhost.TouchSensor, ["pressed"], ["True while pressed"]),
            (zuhost.ClickCounter, ["count"], ["presses", "0 and up"]),
            (zuhost.RemoteSensor, ["buttons"], ["by number 1 to 4"]),
            (zuhost.Brick, ["battery", "ports", "in_use", "state", "round_trip"],
             ["voltage, in V", "in ms"]),
        ]
        for cls, attributes, texts in cases:
            with self.subTest(cls.__name__):
                text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
                for needed in attributes + texts:
                    self.assertIn(needed, text)
                self.assertLessEqual(set(attributes), set(dir(cls)))  # tab completion

    def test_the_brick(self):
        with zuhost.TouchSensor(self.module):
            self.brick.wait_connected(timeout=30)
            self.assertTrue(self.brick.connected)
            self.assertTrue(self.brick.state.startswith("Connected"))
            self.assertTrue(self.host.run(30, until=lambda: self.brick.battery is not None
                                          and self.brick.battery > 0))
            self.assertAlmostEqual(self.brick.battery, 8.0, places=3)
            self.assertEqual(self.brick.battery_level, 100.0)
            self.assertIsNotNone(self.brick.round_trip)
            self.assertIn(("EV3", "0016534E7A31"), [b[:2] for b in self.brick.heard])
            self.assertEqual(self.brick.in_use, ("EV3", "0016534E7A31", "127.0.0.1"))
            self.assertEqual(self.brick.in_use.serial, "0016534E7A31")
            self.assertTrue(self.host.run(30, until=lambda: self.brick.ports))
            self.assertEqual(set(self.brick.ports), set("1234ABCD"))
            self.assertEqual(self.brick.ports["A"], "large motor")


class NoBrick(unittest.TestCase):
    """A module whose brick never comes: not yet read stays None, and a wait
    says that the brick is not there."""

    def setUp(self):
        self.host = zuhost.Host(port=HOST_PORT)
        self.addCleanup(self.host.close)
        process = ModuleProcess()
        self.addCleanup(process.stop)
        self.module = self.host.wait_for_module(timeout=30)

    def test_values_not_yet_read_and_the_timeout(self):
        brick = zuhost.Brick(self.module)
        with zuhost.DistanceSensor(self.module, port=4) as sensor:
            self.assertIsNone(sensor.distance)
            self.assertFalse(sensor.has_reading)
            self.assertIsNone(sensor.component.get("distance"))  # the module holds 0
            self.assertIsNone(brick.battery)
            self.assertIsNone(brick.round_trip)
            self.assertIsNone(self.module.module_component.get("battery"))
            self.assertIsNone(brick.in_use)
            with self.assertRaises(zuhost.Timeout) as caught:
                sensor.wait(lambda cm: cm < 20, timeout=2)
            error = caught.exception
            self.assertRegex(str(error), r"^waiting for the DistanceSensor on port 4: no reading "
                                         r"at all within 2 s; the brick is (Searching|Connecting)")
            self.assertIsNone(error.last_value)
            with self.assertRaises(zuhost.Timeout) as caught:
                zuhost.Sound(self.module).tone(440, 100, timeout=1)
            self.assertIn("not within 1 s; the brick is", str(caught.exception))

    def test_the_default_wait_outlasts_a_beacon_interval(self):
        self.assertGreater(zuhost.DEFAULT_TIMEOUT, 10)
        self.assertEqual(self.host.timeout, zuhost.DEFAULT_TIMEOUT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
