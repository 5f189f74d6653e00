#!/usr/bin/env python3
"""Gateway throughput with the dashboard open beside it, measured side by side in one run.

  bench/dashboard_load.py BUILD_DIR [--rounds N] [--seconds S] [--poll-ms MS]

wrk posts order queries to paydesk-simulator over 8 kept-alive connections, in rounds that take
turns: with nothing else, and with a client polling the control API as an open dashboard does
(merchants, orders, refunds, notifications, faults and the bill, every POLL-MS). Prints the
median of each (default 11 rounds of 3 s) and their ratio, and the machine's load.
Needs wrk (apt-get install -y wrk).
"""

import argparse
import os
import ssl
import statistics
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulator_server import (WRK_SCRIPT, Simulator, signed_order_query,  # noqa: E402
                              wrk_rate)

PARTS = ("merchants", "orders", "refunds", "notifications", "faults", "bill")


def poll(sim, stop, interval):
    context = ssl.create_default_context(cafile=sim.ca)
    while not stop.wait(interval):
        for part in PARTS:
            with urllib.request.urlopen(f"{sim.url}/simulator/api/{part}", context=context,
                                        timeout=10) as answer:
                answer.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--poll-ms", type=int, default=1500)
    arguments = parser.parse_args()
    program = os.path.join(arguments.build, "simulator", "paydesk-simulator")
    with tempfile.TemporaryDirectory(prefix="paydesk-bench-") as folder:
        sim = Simulator(program, os.path.join(folder, "certs"))
        try:
            script = os.path.join(folder, "post.lua")
            with open(script, "w") as file:
                file.write(WRK_SCRIPT.format(
                    body=signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")))
            alone, watched = [], []
            for _ in range(arguments.rounds):
                alone.append(wrk_rate(sim.url + "/pay/orderquery", script, arguments.seconds))
                stop = threading.Event()
                poller = threading.Thread(target=poll,
                                          args=(sim, stop, arguments.poll_ms / 1000))
                poller.start()
                try:
                    watched.append(
                        wrk_rate(sim.url + "/pay/orderquery", script, arguments.seconds))
                finally:
                    stop.set()
                    poller.join()
            a, w = statistics.median(alone), statistics.median(watched)
            print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
            print(f"order queries, median of {arguments.rounds} rounds of {arguments.seconds} s: "
                  f"alone {a:.0f}/s, with the dashboard polling every {arguments.poll_ms} ms "
                  f"{w:.0f}/s; with/alone {w / a:.2f}x")
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
