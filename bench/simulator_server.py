#!/usr/bin/env python3
"""The simulator's server under load, measured side by side in one run.

  bench/simulator_server.py BUILD_DIR [--slow N] [--queries N] [--rounds N] [--seconds S]
                            [--threads N] [--processes N] [--parts 1234]

The reference is nginx giving a fixed answer of the simulator's answer's size, with the same
number of workers as the simulator has server threads (default 2), the same keep-alive (1,000
requests, 5 s idle), the same 10 s deadline and a P-256 certificate like the simulator's.
The machine's load average is printed with each figure.

1. Slow clients: N (default 2,000) connections from 127.0.0.1 that send a request head a byte a
   second and connect again whenever the server drops one; while they are open, a normal client
   (curl) makes 20 order queries, one at a time, spread over one and a half deadlines so that they
   meet the connections dropped at their deadline and opened again. Prints the median and the worst of them, for
   the simulator and then for nginx under the same load, and the ratios.
2. Threads: how many the running paydesk-simulator has, all told.
3. One call: `paydesk-cli --demo orderquery` on its built-in gateway (started and stopped inside
   the command) against curl posting the same request to a running paydesk-simulator, each as a
   whole process, median of 20, and the ratio (when BUILD_DIR has the CLI); then the same for
   their CPU time, steadier on a busy machine (the CLI's includes its gateway's work).
4. Throughput: wrk (2 threads, 8 kept-alive connections) posting an order query, to the
   simulator and to nginx in alternating rounds (default 11 of 3 s), each round's figures, the
   medians and the ratio.

Setup for parts 1 and 4 (not needed by the build or the tests; without them the references are
left out): apt-get install -y nginx-light wrk
Standard library only; curl and openssl must be on the PATH.
"""

import argparse
import asyncio
import hashlib
import multiprocessing
import os
import re
import resource
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

DEADLINE = 10  # seconds, the simulator's and nginx's for a handshake, a head or a body
SLOW_HEAD = b"POST /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 400


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def signed_order_query(appid, mch_id, key, out_trade_no):
    fields = {"appid": appid, "mch_id": mch_id, "nonce_str": "bench", "out_trade_no": out_trade_no}
    text = "&".join(f"{k}={fields[k]}" for k in sorted(fields)) + "&key=" + key
    fields["sign"] = hashlib.md5(text.encode()).hexdigest().upper()
    return "<xml>" + "".join(f"<{k}>{v}</{k}>" for k, v in fields.items()) + "</xml>"


class Simulator:
    """paydesk-simulator on an ephemeral port, with the demo merchant's files in a folder."""

    name = "paydesk-simulator"

    def __init__(self, program, folder, threads):
        self.process = subprocess.Popen(
            [program, "--quiet", "--threads", str(threads), "--write-certs", folder],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = None
        for line in self.process.stdout:
            found = re.search(r"serving (https://\S+)", line)
            if found:
                self.url = found.group(1)
                break
        if not self.url:
            raise SystemExit("paydesk-simulator did not start")
        self.port = int(self.url.rsplit(":", 1)[1])
        self.ca = os.path.join(folder, "ca.pem")
        key = subprocess.run([program, "--show-demo-key"], capture_output=True, text=True).stdout
        self.key = key.strip().rsplit(" ", 1)[-1]  # the key alone on standard output
        demo = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
        found = re.search(r"Demo merchant: appid (\S+), mch_id (\w+)", demo)
        self.appid, self.mch_id = found.group(1), found.group(2)

    def threads(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def curl_post_command(url, ca, body):
    """The curl command line of one POST, which prints the answer and then its time."""
    return ["curl", "-sS", "--max-time", "20", "--cacert", ca, "-H", "Content-Type: text/xml",
            "--data-binary", body, "-w", "\n%{time_total}", url]


def curl_post(url, ca, body):
    """One POST by curl; (seconds as curl measured them, answer)."""
    done = subprocess.run(curl_post_command(url, ca, body), capture_output=True, text=True)
    answer, _, seconds = done.stdout.rpartition("\n")
    return float(seconds or "nan"), answer


async def slow_client(port, context, stop, counts):
    """Sends a head a byte a second, connecting again whenever the server drops it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=context), timeout=10)
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            await asyncio.sleep(0.5)
            continue
        with counts["open"].get_lock():
            counts["open"].value += 1
        try:
            for byte in SLOW_HEAD:
                if stop.is_set():
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    closed = await asyncio.wait_for(reader.read(1), timeout=1.0)
                    if closed == b"":
                        break
                except asyncio.TimeoutError:
                    pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            with counts["open"].get_lock():
                counts["open"].value -= 1
            with counts["dropped"].get_lock():
                counts["dropped"].value += 1
            writer.close()


def slow_process(port, ca, connections, stop, counts):
    """One process's share of the slow connections (one Python process cannot re-open enough
    of them a second: the server drops each at its deadline)."""
    async def run():
        context = ssl.create_default_context(cafile=ca)
        tasks = []
        for _ in range(connections):  # at a steady pace, as a client program would open them
            tasks.append(asyncio.create_task(slow_client(port, context, stop, counts)))
            await asyncio.sleep(0.005)
        await asyncio.gather(*tasks, return_exceptions=True)
    asyncio.run(run())


async def timed_queries(sim, queries, counts=None, spread=0.0):
    """`queries` order queries one at a time, started `spread` seconds apart at the least."""
    body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
    times, held = [], []
    for turn in range(queries):
        if turn and spread:
            await asyncio.sleep(spread)
        held.append(counts["open"].value if counts else 0)
        seconds, answer = await asyncio.to_thread(
            curl_post, sim.url + "/pay/orderquery", sim.ca, body)
        if "<return_code><![CDATA[SUCCESS]]></return_code>" not in answer:
            print("  a query failed:", answer[:200])
            seconds = float("inf")
        times.append(seconds)
    return times, held


async def slow_clients_part(target, slow, queries, processes):
    """The order queries' times while the slow clients hold the server; (median, worst)."""
    alone, _ = await timed_queries(target, queries)
    stop = multiprocessing.Event()
    counts = {"open": multiprocessing.Value("i", 0), "dropped": multiprocessing.Value("i", 0)}
    workers = [multiprocessing.Process(target=slow_process,
                                       args=(target.port, target.ca, slow // processes, stop,
                                             counts))
               for _ in range(processes)]
    for worker in workers:
        worker.start()
    deadline = time.monotonic() + 90
    while counts["open"].value < slow * 0.95 and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    before = load()
    # Spread over more than a deadline and its stagger, so that the queries meet the storm of
    # connections dropped at their deadline and opened again, not only the calm before it.
    times, held = await timed_queries(target, queries, counts, spread=1.5 * DEADLINE / queries)
    stop.set()
    for worker in workers:
        worker.join(timeout=30)
    median, worst = statistics.median(times), max(times)
    print(f"   {target.name}: {min(held)}-{max(held)} slow-header connections open during the "
          f"queries (asked for {slow}; dropped at the deadline and opened again "
          f"{counts['dropped'].value} times); {before}")
    print(f"   {target.name}: {queries} order queries by curl: median {median * 1000:.1f} ms, "
          f"worst {worst * 1000:.1f} ms (without them: median "
          f"{statistics.median(alone) * 1000:.1f} ms, worst {max(alone) * 1000:.1f} ms)")
    return median, worst


def run_timed(command, environment=None):
    """Runs a program to its end; (wall seconds, CPU seconds of the process and its threads)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run(command, capture_output=True, env=environment)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def one_call_part(build, sim, rounds=41):
    cli = os.path.join(build, "cli", "paydesk-cli")
    if not os.access(cli, os.X_OK):
        print("3. skipped: no", cli)
        return
    body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
    environment = dict(os.environ, XDG_STATE_HOME=tempfile.mkdtemp(prefix="paydesk-bench-"))
    curl = curl_post_command(sim.url + "/pay/orderquery", sim.ca, body)
    cli_times, curl_times, cli_cpu, curl_cpu = [], [], [], []
    for _ in range(rounds):
        wall, cpu = run_timed([cli, "--demo", "orderquery", "--out-trade-no", "bench_none"],
                              environment)
        cli_times.append(wall)
        cli_cpu.append(cpu)
        wall, cpu = run_timed(curl)
        curl_times.append(wall)
        curl_cpu.append(cpu)
    c, u = statistics.median(cli_times), statistics.median(curl_times)
    print(f"3. paydesk-cli orderquery on its built-in gateway: median {c * 1000:.1f} ms; "
          f"curl POST to paydesk-simulator: median {u * 1000:.1f} ms; CLI/curl {c / u:.2f}x")
    # Steadier on a busy machine; the CLI's includes its gateway's work, curl's not the server's.
    c, u = statistics.median(cli_cpu), statistics.median(curl_cpu)
    print(f"   CPU time (user + system): CLI median {c * 1000:.1f} ms, curl {u * 1000:.1f} ms, "
          f"CLI/curl {c / u:.2f}x")


NGINX_CONF = """
worker_processes {workers};
worker_rlimit_nofile {files};
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  client_body_temp_path {folder}; proxy_temp_path {folder}; fastcgi_temp_path {folder};
  uwsgi_temp_path {folder}; scgi_temp_path {folder};
  keepalive_requests 1000;
  keepalive_timeout 5s;
  client_header_timeout {deadline}s;
  client_body_timeout {deadline}s;
  send_timeout {deadline}s;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {folder}/cert.pem;
    ssl_certificate_key {folder}/key.pem;
    location / {{ default_type text/xml; return 200 '{answer}'; }}
  }}
}}
"""

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[{body}]]
"""


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


class Nginx:
    """nginx giving a fixed answer, the simulator's own to the benchmark's query, with the same
    worker count, keep-alive and deadline, over TLS with a P-256 certificate like the
    simulator's (so that both pay the same for a handshake)."""

    name = "nginx"

    def __init__(self, sim, folder, workers, files):
        self.program = shutil.which("nginx") or "/usr/sbin/nginx"
        self.folder = os.path.join(folder, "nginx")
        os.makedirs(self.folder)
        body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
        _, answer = curl_post(sim.url + "/pay/orderquery", sim.ca, body)
        if "'" in answer or "\\" in answer or "$" in answer:
            raise SystemExit("the simulator's answer cannot be put into nginx.conf as it is")
        self.answer_size = len(answer.encode())
        key, cert = os.path.join(self.folder, "key.pem"), os.path.join(self.folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       capture_output=True, check=True)
        self.ca = cert
        self.port = sim.port + 1 if sim.port < 65535 else sim.port - 1
        self.url = f"https://127.0.0.1:{self.port}"
        self.appid, self.mch_id, self.key = sim.appid, sim.mch_id, sim.key
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as file:
            file.write(NGINX_CONF.format(folder=self.folder, port=self.port, workers=workers,
                                         files=files, connections=min(16384, max(1024, files // workers)),
                                         deadline=DEADLINE, answer=answer))
        subprocess.run([self.program, "-c", conf, "-e", os.path.join(self.folder, "error.log")],
                       check=True)

    def stop(self):
        with open(os.path.join(self.folder, "nginx.pid")) as pid:
            os.kill(int(pid.read()), 15)


def wrk_rate(url, script, seconds):
    done = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", "-s", script, url],
                          capture_output=True, text=True)
    found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if not found or errors:
        raise SystemExit("wrk failed against " + url + ":\n" + done.stdout + done.stderr)
    return float(found.group(1))


def throughput_part(sim, nginx, folder, seconds, rounds, workers):
    body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
    script = os.path.join(folder, "post.lua")
    with open(script, "w") as file:
        file.write(WRK_SCRIPT.format(body=body))
    print(f"4. wrk, 2 threads, 8 kept-alive connections, {rounds} alternating rounds of "
          f"{seconds} s; {load()}")
    ours, theirs, ratios = [], [], []
    for turn in range(rounds):  # in turn, so that both see the same machine
        pair = [lambda: wrk_rate(sim.url + "/pay/orderquery", script, seconds),
                lambda: wrk_rate(nginx.url + "/pay/orderquery", script, seconds)]
        if turn % 2:
            t, o = pair[1](), pair[0]()
        else:
            o, t = pair[0](), pair[1]()
        ours.append(o)
        theirs.append(t)
        ratios.append(o / t)
        print(f"   round {turn + 1}: simulator {o:.0f}/s, nginx {t:.0f}/s, {o / t:.2f}x; {load()}")
    o, t = statistics.median(ours), statistics.median(theirs)
    print(f"   median: paydesk-simulator {o:.0f} requests/s, nginx (fixed answer of "
          f"{nginx.answer_size} bytes) {t:.0f} requests/s, {workers} threads/workers each; "
          f"simulator/nginx {o / t:.2f}x (median of the rounds' ratios "
          f"{statistics.median(ratios):.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--slow", type=int, default=2000)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=3, help="of each wrk round")
    parser.add_argument("--rounds", type=int, default=11, help="of wrk, alternating")
    parser.add_argument("--threads", type=int, default=2,
                        help="the simulator's server threads and nginx's workers")
    parser.add_argument("--processes", type=int, default=4, help="holding the slow connections")
    parser.add_argument("--parts", default="1234", help="which parts to run, e.g. 14")
    arguments = parser.parse_args()
    program = os.path.join(arguments.build, "simulator", "paydesk-simulator")
    files = raise_file_limit()
    if files < arguments.slow + 100:
        sys.exit("the hard limit on open files is too low for that many connections")
    with_nginx = shutil.which("wrk") and os.access(shutil.which("nginx") or "/usr/sbin/nginx",
                                                   os.X_OK)
    if not with_nginx:
        print("nginx or wrk missing (apt-get install -y nginx-light wrk): parts 1 and 4 run "
              "without their reference")
    with tempfile.TemporaryDirectory(prefix="paydesk-bench-") as folder:
        sim = Simulator(program, os.path.join(folder, "certs"), arguments.threads)
        nginx = None
        try:
            if with_nginx:
                nginx = Nginx(sim, folder, arguments.threads, files)
            if "1" in arguments.parts:
                print(f"1. slow-header clients beside an order query, deadline 10 s each; {load()}")
                ours = asyncio.run(slow_clients_part(sim, arguments.slow, arguments.queries,
                                                     arguments.processes))
                if nginx:
                    theirs = asyncio.run(slow_clients_part(nginx, arguments.slow,
                                                           arguments.queries, arguments.processes))
                    print(f"   simulator/nginx: median {ours[0] / theirs[0]:.2f}x, worst "
                          f"{ours[1] / theirs[1]:.2f}x")
            if "2" in arguments.parts:
                print(f"2. paydesk-simulator runs {sim.threads()} threads in all")
            if "3" in arguments.parts:
                one_call_part(arguments.build, sim)
            if "4" in arguments.parts and nginx:
                throughput_part(sim, nginx, folder, arguments.seconds, arguments.rounds,
                                arguments.threads)
        finally:
            if nginx:
                nginx.stop()
            sim.stop()


if __name__ == "__main__":
    main()
