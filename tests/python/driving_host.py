"""A host program as a lesson writes it, for test_ending.py: it drives the
motor on port A at power 50 and then keeps the host running until the file
given as its second argument exists, and ends as its first argument says:

    raise    an exception inside `with Host()`
    return   the end of the `with` block
    atexit   a Host without `with` or close(): the program just ends
    signal   nothing of its own: the test sends it SIGINT or SIGTERM
"""

import os
import sys

import zuhost

ending, flag = sys.argv[1], sys.argv[2]


def drive(host: zuhost.Host) -> None:
    module = host.wait_for_module(timeout=60)
    motor = module.create("Ev3MotorControl", name="drive")
    motor.set("inValue", 50)
    print("driving as component", motor.id, flush=True)
    while not os.path.exists(flag):
        host.run(seconds=0.05)


if ending == "atexit":
    drive(zuhost.Host())
else:
    with zuhost.Host() as host:
        drive(host)
        if ending == "raise":
            raise RuntimeError("the lesson's program failed")
print("the end of the program", flush=True)
