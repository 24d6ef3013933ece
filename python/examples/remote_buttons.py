#!/usr/bin/env python3
"""Prints the buttons of the infrared remote as they are pressed and
released (the IR sensor on port 1, the remote on channel 1).

Start this first, then the module (ev3-module); with a brick or ev3-sim on
the network. It ends after the time limit, or after --count changes.
Exit code 0; 2 when no module came.
"""

import argparse
import sys

import zuhost

BUTTONS = ("button1", "button2", "button3", "button4")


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
        remote = module.create("Ev3RemoteSensor", name="remote")
        remote.set("timeout", 50)
        pressed = {name: False for name in BUTTONS}
        changes = 0

        def on_button(component, name, value):
            nonlocal changes
            if name not in pressed or value == pressed[name]:
                return  # a reading that changes nothing
            pressed[name] = value
            changes += 1
            print(f"{name} {'pressed' if value else 'released'}", flush=True)
            if args.count and changes >= args.count:
                host.stop()

        remote.on_event(None, on_button)
        print("listening to the remote", flush=True)
        host.run(seconds=args.seconds)
        if module.connected:
            remote.destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main())
