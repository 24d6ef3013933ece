"""The examples that drive a robot in the simulator's world, as a user runs
them: the example listens, ev3-module connects to it, and ev3-sim --world is
the robot in its room, serving one frame at a time as a brick does. The test
judges by the simulator's own pose events, not by what the example says.
"""

import json
import math
import unittest

from fixture import HOST_PORT, SOURCE_DIR, ModuleProcess, ScriptProcess, SimProcess

EXAMPLES = SOURCE_DIR / "python" / "examples"


def track_distance(x: float, y: float) -> float:
    """How far a point is from the middle of the track's tape: two straights
    along y = 25 and y = 85 from x 55 to 115, two half circles of radius 30
    round (55, 55) and (115, 55) (sim/worlds/track.world)."""
    if 55 <= x <= 115:
        return min(abs(y - 25), abs(y - 85))
    centre = 115 if x > 115 else 55
    return abs(math.hypot(x - centre, y - 55) - 30)


class WorldExamples(unittest.TestCase):
    def start(self, world, example, *args):
        self.sim = SimProcess("--world", world, "--service", "5", "--pose-interval", "100")
        self.addCleanup(self.sim.stop)
        script = ScriptProcess([str(EXAMPLES / example), "--port", str(HOST_PORT), *args])
        self.addCleanup(script.stop)
        module = ModuleProcess()  # connects once the example listens
        self.addCleanup(module.stop)
        self.script, self.module = script, module
        return script

    def explain(self):
        return f"\n--- example:\n{self.script.text()}\n--- module:\n{self.module.text()}"

    def poses(self):
        return [json.loads(line) for line in self.sim.events.lines
                if line is not None and line.startswith('{"event":"pose"')]

    def pose_now(self):
        """The pose the "pose" line prints: the last one before its answer."""
        self.sim.control("pose")
        return self.poses()[-1]

    def test_stop_at_wall(self):
        script = self.start("arena", "stop_at_wall.py", "--seconds", "60")
        self.assertEqual(script.wait(60), 0, self.explain())
        said = [line for line in script.text().splitlines() if line.startswith("stopped ")]
        self.assertEqual(len(said), 1, self.explain())
        told = float(said[0].split()[1])  # "stopped 19.9 cm from the wall (...)"

        pose = self.pose_now()
        self.assertFalse(pose["moving"], pose)
        measured = pose["sensors"]["1"]
        self.assertLessEqual(abs(measured - 20), 2, pose)
        self.assertAlmostEqual(measured, told, delta=0.2)
        # Straight ahead from the start, and stopped with the brake on.
        self.assertEqual((pose["y"], pose["heading"]), (50, 0), pose)
        for port in ("B", "C"):
            output = self.sim.output(port)
            self.assertEqual((output["running"], output["brake"]), (False, True), output)

    def test_line_follower(self):
        script = self.start("track", "line_follower.py", "--seconds", "60")
        self.assertIsNotNone(script.wait_line("following the line", 30), self.explain())
        # Round the first bend onto the upper straight, heading back.
        upper = self.sim.events.wait_for(
            lambda line: line.startswith('{"event":"pose"') and json.loads(line)["y"] > 80, 40)
        self.assertIsNotNone(upper, self.explain())
        poses = [p for p in self.poses() if p["moving"]]
        self.assertGreater(len(poses), 20)
        # The robot's middle stays by the tape (its sensor, 6 cm ahead, on
        # the tape's edge), and the sensor sees both the tape and the floor.
        worst = max(track_distance(p["x"], p["y"]) for p in poses)
        self.assertLess(worst, 6, worst)
        seen = {p["sensors"]["3"] for p in poses}
        self.assertTrue({1, 6} <= seen, seen)

        # Stopped by a signal, it stops the motors on its way out; the brick
        # executes the stops in their turn.
        script.process.terminate()
        self.assertEqual(script.wait(20), 0, self.explain())
        self.assertIn("stopped after", script.text())
        stopped = set()

        def both_stopped(line):
            if '"op":"OUTPUT_STOP"' in line:
                stopped.update(json.loads(line)["ports"])
            return {"B", "C"} <= stopped

        self.assertIsNotNone(self.sim.events.wait_for(both_stopped, 20), stopped)
        for port in ("B", "C"):
            self.assertFalse(self.sim.output(port)["running"])

if __name__ == "__main__":
    unittest.main(verbosity=2)
