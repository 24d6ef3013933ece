#!/usr/bin/env python3
"""Follows the inner edge of a black line counter-clockwise, with one colour
sensor (port 3) and the wheels on motors B (left) and C (right): on black it
turns left, off the line, and on the floor it turns right, back onto it.

Start this first, then the module (ev3-module); with a robot on the network,
or ev3-sim --world track. It runs until the time limit, or until it is
interrupted (Ctrl-C, SIGTERM); the motors stop either way. Exit code 0; 2
when no module came.
"""

import argparse
import signal
import sys

import zuhost


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=zuhost.DEFAULT_PORT, help="host port (8080)")
    parser.add_argument("--seconds", type=float, default=60, help="time limit in seconds (60)")
    parser.add_argument("--power", type=int, default=35, help="power of both wheels (35)")
    parser.add_argument("--turn", type=int, default=15,
                        help="power taken from one wheel and given to the other (15)")
    parser.add_argument("--sensor", type=int, default=3, help="the colour sensor's port (3)")
    args = parser.parse_args()
    # A stop by signal ends the program as the time limit does: through the
    # finally below, which stops the motors.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(0))

    with zuhost.Host(port=args.port) as host:
        try:
            module = host.wait_for_module(timeout=args.seconds)
        except zuhost.Timeout:
            print("no module connected", file=sys.stderr)
            return 2
        left = module.create("Ev3MotorControl", name="left")
        right = module.create("Ev3MotorControl", name="right")
        for motor, port in ((left, "portB"), (right, "portC")):
            motor.set("portA", False)
            motor.set(port, True)
            motor.set("revers", True)  # LEGO's forward drives the robot ahead
        eye = module.create("Ev3ColorSensor", name="eye")
        eye.set("port", args.sensor)
        eye.set("timeout", 0)  # as fast as the brick answers
        turns = 0

        def steer(on_line):
            nonlocal turns
            turns += 1
            inner, outer = args.power - args.turn, args.power + args.turn
            left.set("inValue", inner if on_line else outer)
            right.set("inValue", outer if on_line else inner)

        # Events come when the colour changes; black is the line.
        eye.on_event("colorBlack", lambda component, name, black: steer(black))
        steer(False)
        print(f"following the line at power {args.power} \u00b1 {args.turn}", flush=True)
        try:
            host.run(seconds=args.seconds)
        finally:
            if module.connected:
                left.set("inValue", 0)
                right.set("inValue", 0)
            print(f"stopped after {turns} turns", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
