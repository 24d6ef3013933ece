#!/usr/bin/env python3
"""Prints the buttons of the infrared remote as they are pressed and
released (the IR sensor on port 1, the remote on channel 1).

Start this first, then the module (ev3-module); with a brick or ev3-sim on
the network (in ev3-sim, `sensor 1 287 ir` presses button 1, `sensor 1 262
ir` lets go). It ends after the time limit, or after --count changes.
Exit code 0; 2 when no module came.
"""

import argparse
import sys

import zuhost


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=zuhost.DEFAULT_PORT, help="host port (8080)")
    parser.add_argument("--seconds", type=float, default=60, help="time limit in seconds (60)")
    parser.add_argument("--count", type=int, default=0,
                        help="end after this many presses and releases (0: no end but the time)")
    args = parser.parse_args()

    with zuhost.Host(port=args.port) as host:
        try:
            module = host.wait_for_module(timeout=args.seconds)
        except zuhost.Timeout:
            print("no module connected", file=sys.stderr)
            return 2
        with zuhost.RemoteSensor(module, port=1, name="remote") as remote:
            held = set()
            changes = 0

            def on_buttons(sensor, buttons):
                nonlocal changes
                for number in range(1, 5):
                    down = number in buttons
                    if down != (number in held):
                        changes += 1
                        print(f"button{number} {'pressed' if down else 'released'}", flush=True)
                held.clear()
                held.update(buttons)
                if args.count and changes >= args.count:
                    host.stop()

            remote.on_change(on_buttons)
            print("listening to the remote", flush=True)
            host.run(seconds=args.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
