"""However a Python host program ends, the components it created are gone
and the motor it drove has stopped: ev3-module and ev3-sim at a brick's pace
(one frame at a time, 5 ms give or take 1), the program a child process
(driving_host.py) that drives port A at power 50.

What is checked is zuhost's own doing, not the module's: the module keeps
its components when its host goes, so a host that connects afterwards must
find none left; and the destroy of the motor is what stops the brick's port.
"""

import os
import signal
import tempfile
import unittest
from pathlib import Path

from fixture import HOST_PORT, ModuleProcess, ScriptProcess, SimProcess
import zuhost

PROGRAM = Path(__file__).resolve().parent / "driving_host.py"


def _default_sigint() -> None:
    # As in a terminal: a test run in the background may have SIGINT ignored,
    # and Python leaves an ignored SIGINT ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Ending(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess("--service", "5:1")
        cls.module_process = ModuleProcess()

    @classmethod
    def tearDownClass(cls):
        cls.module_process.stop()
        cls.sim.stop()

    def test_every_ending_destroys_and_stops(self):
        cases = [
            # ending, signal sent, exit code
            ("raise", None, 1),
            ("return", None, 0),
            ("atexit", None, 0),
            ("signal", signal.SIGTERM, 128 + signal.SIGTERM),
            ("signal", signal.SIGINT, -signal.SIGINT),  # KeyboardInterrupt, not caught
        ]
        for ending, signum, code in cases:
            with self.subTest(ending=ending, signal=signum):
                self.end_a_driving_program(ending, signum, code)

    def end_a_driving_program(self, ending, signum, code):
        with tempfile.TemporaryDirectory(prefix="zuhost-ending.") as work:
            flag = Path(work) / "end"
            script = ScriptProcess([str(PROGRAM), ending, str(flag)], preexec=_default_sigint)
            self.addCleanup(script.stop)
            explain = lambda: (f"\n--- program:\n{script.text()}"  # noqa: E731
                               f"\n--- module:\n{self.module_process.text()}")
            self.assertIsNotNone(script.wait_line("driving as component", timeout=60), explain())
            started = self.sim.wait_event("command", timeout=30, op="OUTPUT_START")
            self.assertIsNotNone(started, explain())
            self.assertEqual(self.sim.output("A")["value"], 50)
            self.assertTrue(self.sim.output("A")["running"])

            if signum is None:
                flag.touch()
            else:
                os.kill(script.process.pid, signum)
            self.assertEqual(script.wait(30), code, explain())
            if ending != "signal":
                self.assertIn("the end of the program" if code == 0 else "RuntimeError",
                              script.text())

        self.assertIsNotNone(self.sim.wait_event("command", timeout=10, op="OUTPUT_STOP"),
                             explain())
        self.assertFalse(self.sim.output("A")["running"])
        # The module introduces itself to the next host with what it still has.
        with zuhost.Host(port=HOST_PORT, timeout=10) as host:
            module = host.wait_for_module(timeout=30)
            self.assertEqual(module.components, [], explain())


if __name__ == "__main__":
    unittest.main(verbosity=2)
