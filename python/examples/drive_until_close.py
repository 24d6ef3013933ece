#!/usr/bin/env python3
"""Drives the motor on port A until the distance sensor on port 1 reads
under 20 cm, then stops it.

Start this first, then the module (ev3-module); with a brick or ev3-sim on
the network (in ev3-sim, `sensor 1 12 ultrasonic` puts something 12 cm
ahead). Exit code 0: stopped at an obstacle; 1: the time limit came first
(the motor is stopped then too); 2: no module came.
"""

import argparse
import sys
import time

import zuhost


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=zuhost.DEFAULT_PORT, help="host port (8080)")
    parser.add_argument("--seconds", type=float, default=60, help="time limit in seconds (60)")
    parser.add_argument("--power", type=float, default=40, help="motor power, -100 to 100 (40)")
    parser.add_argument("--stop-at", type=float, default=20, help="distance in cm to stop at (20)")
    args = parser.parse_args()
    end = time.monotonic() + args.seconds

    with zuhost.Host(port=args.port) as host:
        try:
            module = host.wait_for_module(timeout=args.seconds)
        except zuhost.Timeout:
            print("no module connected", file=sys.stderr)
            return 2
        # Both end with the block, the motor stopped, however the block ends.
        with zuhost.Motor(module, port="A", name="drive") as motor, \
                zuhost.DistanceSensor(module, port=1, name="front") as front:
            motor.run(args.power)
            print(f"driving at power {args.power:g}", flush=True)
            try:
                distance = front.wait(lambda cm: cm < args.stop_at,
                                      timeout=max(0.0, end - time.monotonic()))
            except zuhost.Timeout:
                print(f"no obstacle within {args.seconds:g} s: stopping", flush=True)
                return 1
            print(f"obstacle at {distance:.1f} cm: stopping", flush=True)
            motor.stop()
            return 0


if __name__ == "__main__":
    sys.exit(main())
