#!/usr/bin/env python3
"""The simulator's server under load, measured side by side in one run.

  bench/simulator_server.py BUILD_DIR [--slow N] [--queries N] [--seconds S] [--processes N]

1. Slow clients: N (default 2,000) connections from 127.0.0.1 that send a request head a byte a
   second and connect again whenever the server drops one; while they are open, a normal client
   (curl) makes 20 order queries, one at a time. Prints the median and the worst of them.
2. Threads: how many the running paydesk-simulator has, all told.
3. One call: `paydesk-cli --demo orderquery` on its built-in gateway (started and stopped inside
   the command) against curl posting the same request to a running paydesk-simulator, each as a
   whole process, median of 20, and the ratio (when BUILD_DIR has the CLI); then the same for
   their CPU time, steadier on a busy machine (the CLI's includes its gateway's work).
4. Throughput: wrk with 8 kept-alive connections posting an order query to paydesk-simulator,
   against nginx serving a small static file over TLS with keep-alive (a POST answered as a GET),
   each given one thread or worker, and the ratio.

Setup for part 4 (not needed by the build or the tests; the script skips the part without them):
  apt-get install -y nginx-light wrk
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

    def __init__(self, program, folder):
        self.process = subprocess.Popen(
            [program, "--quiet", "--write-certs", folder],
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


async def timed_queries(sim, queries, counts=None):
    body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
    times, held = [], []
    for _ in range(queries):
        held.append(counts["open"].value if counts else 0)
        seconds, answer = await asyncio.to_thread(
            curl_post, sim.url + "/pay/orderquery", sim.ca, body)
        if "<return_code><![CDATA[SUCCESS]]></return_code>" not in answer:
            print("  a query failed:", answer[:200])
            seconds = float("inf")
        times.append(seconds)
    return times, held


async def slow_clients_part(sim, slow, queries, processes):
    alone, _ = await timed_queries(sim, queries)
    stop = multiprocessing.Event()
    counts = {"open": multiprocessing.Value("i", 0), "dropped": multiprocessing.Value("i", 0)}
    workers = [multiprocessing.Process(target=slow_process,
                                       args=(sim.port, sim.ca, slow // processes, stop, counts))
               for _ in range(processes)]
    for worker in workers:
        worker.start()
    deadline = time.monotonic() + 90
    while counts["open"].value < slow * 0.95 and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    times, held = await timed_queries(sim, queries, counts)
    stop.set()
    for worker in workers:
        worker.join(timeout=30)
    print(f"1. {min(held)}-{max(held)} slow-header connections open during the queries (asked for "
          f"{slow}; the server drops each at its deadline and the client opens it again: "
          f"{counts['dropped'].value} times in this run)")
    print(f"   {queries} order queries by curl: median {statistics.median(times) * 1000:.1f} ms, "
          f"worst {max(times) * 1000:.1f} ms (without them: median "
          f"{statistics.median(alone) * 1000:.1f} ms, worst {max(alone) * 1000:.1f} ms)")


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
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}; proxy_temp_path {folder}; fastcgi_temp_path {folder};
  uwsgi_temp_path {folder}; scgi_temp_path {folder};
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {folder}/cert.pem;
    ssl_certificate_key {folder}/key.pem;
    root {folder}/www;
    location / {{ error_page 405 =200 $uri; }}
  }}
}}
"""

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[{body}]]
"""


def wrk_rate(url, script, seconds):
    done = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", "-s", script, url],
                          capture_output=True, text=True)
    found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if not found or errors:
        raise SystemExit("wrk failed against " + url + ":\n" + done.stdout + done.stderr)
    return float(found.group(1))


def throughput_part(sim, folder, seconds):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which("wrk") or not os.access(nginx, os.X_OK):
        print("4. skipped: needs wrk and nginx (apt-get install -y nginx-light wrk)")
        return
    os.makedirs(os.path.join(folder, "www"))
    body = signed_order_query(sim.appid, sim.mch_id, sim.key, "bench_none")
    with open(os.path.join(folder, "www", "answer.xml"), "w") as page:
        page.write(body)  # about as long as the simulator's answer
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(folder, "key.pem"),
                    "-out", os.path.join(folder, "cert.pem")], capture_output=True, check=True)
    port = sim.port + 1 if sim.port < 65535 else sim.port - 1
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as file:
        file.write(NGINX_CONF.format(folder=folder, port=port))
    subprocess.run([nginx, "-c", conf, "-e", os.path.join(folder, "error.log")], check=True)
    try:
        script = os.path.join(folder, "post.lua")
        with open(script, "w") as file:
            file.write(WRK_SCRIPT.format(body=body))
        ours, theirs = [], []
        for _ in range(3):  # in turn, so that both see the same machine
            ours.append(wrk_rate(sim.url + "/pay/orderquery", script, seconds))
            theirs.append(wrk_rate(f"https://127.0.0.1:{port}/answer.xml", script, seconds))
        o, t = statistics.median(ours), statistics.median(theirs)
        print(f"4. wrk, 8 kept-alive connections, median of 3 runs of {seconds} s: "
              f"paydesk-simulator {o:.0f} requests/s, nginx (static file) {t:.0f} requests/s; "
              f"simulator/nginx {o / t:.2f}x")
    finally:
        with open(os.path.join(folder, "nginx.pid")) as pid:
            os.kill(int(pid.read()), 15)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--slow", type=int, default=2000)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--processes", type=int, default=4, help="holding the slow connections")
    arguments = parser.parse_args()
    program = os.path.join(arguments.build, "simulator", "paydesk-simulator")
    if raise_file_limit() < arguments.slow + 100:
        sys.exit("the hard limit on open files is too low for that many connections")
    with tempfile.TemporaryDirectory(prefix="paydesk-bench-") as folder:
        sim = Simulator(program, os.path.join(folder, "certs"))
        try:
            asyncio.run(
                slow_clients_part(sim, arguments.slow, arguments.queries, arguments.processes))
            print(f"2. paydesk-simulator runs {sim.threads()} threads in all")
            one_call_part(arguments.build, sim)
            throughput_part(sim, folder, arguments.seconds)
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
