"""A sensor moved to another port, at a brick's pace: no wait ever returns
the old port's reading, also one that came in before the port was written."""

import unittest

from fixture import HOST_PORT, ModuleProcess, SimProcess
import zuhost


class PortChange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess("--service", "5:2")
        cls.sim.control("sensor 1 1 touch")
        cls.sim.control("sensor 4 30 ultrasonic")
        cls.host = zuhost.Host(port=HOST_PORT, timeout=10)
        cls.module_process = ModuleProcess()
        cls.module = cls.host.wait_for_module(timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.module_process.stop()
        cls.sim.stop()

    def test_wait_after_a_port_change_never_takes_the_old_port(self):
        for round_ in range(5):
            with self.subTest(round=round_):
                sensor = self.module.create("Ev3DistanceSensor")
                try:
                    # Port 1's reading arrives as an event nobody waits for.
                    self.assertTrue(self.host.run(15, until=lambda: sensor.value("distance") == 1.0))
                    sensor.set("port", 4)
                    self.assertEqual(sensor.wait_for("distance", timeout=15), 30.0)
                finally:
                    sensor.destroy()


if __name__ == "__main__":
    unittest.main()
