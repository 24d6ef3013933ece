"""The examples in python/examples as a user runs them: the example listens,
ev3-module connects to it, ev3-sim is the brick, and the test plays the
world through the simulator's control lines (a distance, a remote's button).
"""

import unittest

from fixture import HOST_PORT, SOURCE_DIR, ModuleProcess, ScriptProcess, SimProcess

EXAMPLES = SOURCE_DIR / "python" / "examples"


class Examples(unittest.TestCase):
    # The Python that runs them; None: this one, with the source tree's zuhost.
    python = None

    def setUp(self):
        self.sim = SimProcess()
        self.addCleanup(self.sim.stop)

    def start(self, example, *args):
        script = ScriptProcess([str(EXAMPLES / example), "--port", str(HOST_PORT), *args],
                               python=self.python)
        self.addCleanup(script.stop)
        module = ModuleProcess()  # connects once the example listens
        self.addCleanup(module.stop)
        self.script, self.module = script, module
        return script

    def explain(self):
        return f"\n--- example:\n{self.script.text()}\n--- module:\n{self.module.text()}"

    def test_drive_until_close(self):
        self.sim.control("sensor 1 80 ultrasonic")  # nothing near, before the brick is found
        script = self.start("drive_until_close.py", "--seconds", "60", "--power", "40")
        self.assertIsNotNone(self.sim.wait_event("command", timeout=30, op="OUTPUT_START"),
                             self.explain())
        self.assertIsNotNone(script.wait_line("driving at power 40"), self.explain())
        # Readings of 80 cm come and go; the motor keeps running.
        self.assertIsNotNone(self.sim.wait_event("command", op="INPUT_DEVICE"))
        self.assertIsNotNone(self.sim.wait_event("command", op="INPUT_DEVICE"))
        output = self.sim.output("A")
        self.assertEqual((output["running"], output["value"]), (True, 40), output)
        self.assertIsNone(script.process.poll(), self.explain())

        self.sim.control("sensor 1 12.5 ultrasonic")
        self.assertEqual(script.wait(30), 0, self.explain())
        self.assertIn("obstacle at 12.5 cm: stopping", script.text())
        output = self.sim.output("A")
        self.assertEqual((output["running"], output["brake"]), (False, True), output)

    def test_drive_until_close_time_limit(self):
        self.sim.control("sensor 1 80 ultrasonic")
        script = self.start("drive_until_close.py", "--seconds", "3")
        self.assertEqual(script.wait(30), 1, self.explain())
        self.assertIn("no obstacle within 3 s: stopping", script.text())
        self.assertFalse(self.sim.output("A")["running"])

    def test_remote_buttons(self):
        self.sim.control("sensor 1 262 ir")  # no button pressed
        script = self.start("remote_buttons.py", "--seconds", "60", "--count", "4")
        self.assertIsNotNone(script.wait_line("listening to the remote"), self.explain())
        self.assertIsNotNone(self.sim.wait_event("command", timeout=30, op="INPUT_DEVICE"),
                             self.explain())
        for line, expected in [("sensor 1 287 ir", "button1 pressed"),
                               ("sensor 1 262 ir", "button1 released"),
                               ("sensor 1 330 ir", "button3 pressed"),
                               ("sensor 1 398 ir", "button4 pressed")]:
            self.sim.control(line)
            self.assertIsNotNone(script.wait_line(expected), self.explain())
        self.assertEqual(script.wait(30), 0, self.explain())
        lines = [l for l in script.text().splitlines() if l.startswith("button")]
        self.assertEqual(lines, ["button1 pressed", "button1 released", "button3 pressed",
                                 "button4 pressed"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
