#!/usr/bin/env python3
"""Drives the robot (its wheels on motors B and C) toward the wall ahead and
stops it 20 cm from the wall by its distance sensor on port 1: at full power
while the wall is far, slower and slower as it comes near.

Start this first, then the module (ev3-module); with a robot on the network,
or ev3-sim --world arena. Exit code 0: it stopped within --tolerance of the
distance; 1: it did not, or the time limit came first (the motors are
stopped then too); 2: no module came.
"""

import argparse
import sys
import time

import zuhost


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=zuhost.DEFAULT_PORT, help="host port (8080)")
    parser.add_argument("--seconds", type=float, default=60, help="time limit in seconds (60)")
    parser.add_argument("--power", type=int, default=60, help="power while the wall is far (60)")
    parser.add_argument("--stop-at", type=float, default=20, help="distance in cm to stop at (20)")
    parser.add_argument("--tolerance", type=float, default=2, help="how near is good, in cm (2)")
    args = parser.parse_args()
    end = time.monotonic() + args.seconds

    with zuhost.Host(port=args.port) as host:
        try:
            module = host.wait_for_module(timeout=args.seconds)
        except zuhost.Timeout:
            print("no module connected", file=sys.stderr)
            return 2
        # One motor component drives both wheels; revers true is LEGO's
        # forward, which drives the robot ahead.
        wheels = module.create("Ev3MotorControl", name="wheels")
        wheels.set("portA", False)
        wheels.set("portB", True)
        wheels.set("portC", True)
        wheels.set("revers", True)
        front = module.create("Ev3DistanceSensor", name="front")
        front.set("port", 1)
        front.set("timeout", 0)  # a reading as soon as the brick has answered the last
        power = 0
        slowing = False
        stopped = False
        readings = 0

        def on_distance(component, name, cm):
            # Power in proportion to the way left, never below what still
            # moves the robot; a brake at the distance.
            nonlocal power, slowing, stopped, readings
            if stopped:
                return  # the readings while it comes to rest
            readings += 1
            left = cm - args.stop_at
            if left <= 0:
                wheels.set("inValue", 0)
                power = 0
                stopped = True
                host.stop()
                return
            wanted = max(10, min(args.power, round(4 * left)))
            if wanted < args.power and not slowing:
                slowing = True
                print(f"{cm:.1f} cm from the wall: slowing down", flush=True)
            if wanted != power:
                if power == 0:
                    print(f"driving toward the wall at power {wanted}", flush=True)
                wheels.set("inValue", wanted)
                power = wanted

        try:
            front.on_event("distance", on_distance)
            host.run(seconds=max(0.0, end - time.monotonic()))
            if not stopped:
                print(f"no wall within {args.seconds:g} s: stopping", flush=True)
                return 1
            host.run(seconds=0.5)  # the robot comes to rest; the readings settle
            final = front.value("distance")
            print(f"stopped {final:.1f} cm from the wall ({readings} readings)", flush=True)
            return 0 if abs(final - args.stop_at) <= args.tolerance else 1
        finally:
            if module.connected:
                wheels.set("inValue", 0)
                wheels.destroy()
                front.destroy()


if __name__ == "__main__":
    sys.exit(main())
