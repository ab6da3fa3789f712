#!/usr/bin/env python3
"""Publishes plausible room climate readings of a few assets every second.

    demo-publisher.py --port PORT [--host 127.0.0.1] [--interval 1] UID...

Each asset gets one realtime data message a second on the MQTT topic
"data/<uid>": temperature (degrees Celsius), humidity (percent) and CO2 (ppm),
each drifting slowly around a level of its own. The messages go out through one
`mosquitto_pub -l` per asset, which ends when this program closes its input;
SIGTERM and SIGINT end the program that way.
"""

import argparse
import json
import random
import signal
import subprocess
import sys
import threading
import time


class Drift:
    """A value that wanders around `level` within `spread`."""

    def __init__(self, level, spread, step):
        self.level, self.spread, self.step = level, spread, step
        self.value = level + random.uniform(-spread, spread) / 2

    def next(self):
        pull = (self.level - self.value) * 0.1
        self.value += pull + random.uniform(-self.step, self.step)
        self.value = min(max(self.value, self.level - self.spread), self.level + self.spread)
        return round(self.value, 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("uids", nargs="+")
    args = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    assets = []
    for uid in args.uids:
        pub = subprocess.Popen(
            ["mosquitto_pub", "-h", args.host, "-p", str(args.port), "-q", "1",
             "-t", "data/" + uid, "-l"],
            stdin=subprocess.PIPE, text=True)
        sensors = {
            "temperature": Drift(random.uniform(20.5, 23.5), 2.0, 0.15),
            "humidity": Drift(random.uniform(38, 52), 8.0, 0.6),
            "co2": Drift(random.uniform(500, 800), 250.0, 15.0),
        }
        assets.append((uid, pub, sensors))

    try:
        while not stop.is_set():
            now = int(time.time() * 1000)
            for uid, pub, sensors in assets:
                message = {
                    "modelId": "m-room",
                    "nodeId": "n-" + uid,
                    "fields": {name: s.next() for name, s in sensors.items()},
                    "uid": uid,
                    "time": now,
                }
                pub.stdin.write(json.dumps(message) + "\n")
                pub.stdin.flush()
            stop.wait(args.interval)
    except BrokenPipeError:
        print("demo-publisher: mosquitto_pub ended", file=sys.stderr)
        return 1
    finally:
        for _, pub, _ in assets:
            try:
                pub.stdin.close()
            except BrokenPipeError:
                pass
        for _, pub, _ in assets:
            try:
                pub.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pub.kill()
                pub.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
