#!/usr/bin/python3
"""The simulator's dashboard in a real browser (Chromium headless through chromedriver).

Starts its own simulator on a free port of 127.0.0.1, a merchant's notification receiver on
another, and chromedriver; stops all of them at the end. Exits 77 (skipped) when Chromium,
chromedriver or python3-selenium is missing.

Usage: dashboard_browser_test.py PATH-TO-paydesk-simulator
"""

import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SKIPPED = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

DEMO_APPID = "wx5e1a7b0c9d3f2a64"
DEMO_MCH_ID = "1900012345"
USERPAYING_CODE = "130000000000000001"
WAIT_SECONDS = 20


def sign(fields, key):
    text = "&".join(f"{k}={v}" for k, v in sorted(fields.items()) if v) + "&key=" + key
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


def xml_of(fields):
    # CDATA keeps "<script>" and the like as the value they are.
    return "<xml>" + "".join(f"<{k}><![CDATA[{v}]]></{k}>" for k, v in fields.items()) + "</xml>"


class Receiver(http.server.BaseHTTPRequestHandler):
    """A merchant that accepts every notification."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        answer = b"<xml><return_code><![CDATA[SUCCESS]]></return_code></xml>"
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class DashboardInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="paydesk-dashboard-")
        cls.key = subprocess.run([SIMULATOR, "--show-demo-key"], capture_output=True, text=True,
                                 check=True, timeout=30).stdout.strip()
        cls.simulator = subprocess.Popen(
            [SIMULATOR, "--port", "0", "--bind", "127.0.0.1", "--quiet",
             "--write-certs", cls.folder],
            stdout=subprocess.PIPE, text=True)
        cls.base = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = cls.simulator.stdout.readline()
            if not line:
                break
            if line.startswith("Dashboard: "):
                cls.dashboard = line.split(" ", 1)[1].strip()
                cls.base = cls.dashboard.rsplit("/simulator/", 1)[0]
                break
        if cls.base is None:
            cls.simulator.kill()
            raise RuntimeError("the simulator did not print its dashboard's address")
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.folder, "ca.pem"))

        cls.receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=cls.receiver.serve_forever, daemon=True).start()

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--window-size=1280,800", "--no-sandbox",
                         "--disable-gpu", "--ignore-certificate-errors"):
            options.add_argument(argument)
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()  # stops chromedriver too
        cls.receiver.shutdown()
        cls.receiver.server_close()
        cls.simulator.terminate()
        try:
            cls.simulator.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.simulator.kill()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def gateway(self, path, **fields):
        fields = {"appid": DEMO_APPID, "mch_id": DEMO_MCH_ID, "nonce_str": "n0nce", **fields}
        fields["sign"] = sign(fields, self.key)
        request = urllib.request.Request(self.base + path, data=xml_of(fields).encode("utf-8"),
                                         headers={"Content-Type": "text/xml"})
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as answer:
            return answer.read().decode("utf-8")

    def micropay(self, order, code, body="测试商品"):
        return self.gateway("/pay/micropay", body=body, out_trade_no=order, total_fee="1234",
                            spbill_create_ip="127.0.0.1", auth_code=code)

    def open_dashboard(self):
        self.driver.get(self.dashboard)

    def until(self, condition):
        # The dashboard redraws a part when its data change: an element read may be gone.
        return WebDriverWait(self.driver, WAIT_SECONDS,
                             ignored_exceptions=[StaleElementReferenceException]).until(condition)

    def row(self, order):
        """The order's row once the dashboard shows it."""
        selector = f'#order-rows tr[data-out-trade-no="{order}"]'
        return self.until(lambda d: (d.find_elements(By.CSS_SELECTOR, selector) or [None])[0])

    def wait_for_state(self, order, state):
        self.until(lambda d: self.row(order).get_attribute("data-state") == state)

    def test_an_order_paid_through_the_gateway_appears(self):
        self.open_dashboard()
        self.assertIn("SUCCESS", self.micropay("browser-paid-1", "134567890123456789"))
        self.wait_for_state("browser-paid-1", "SUCCESS")
        text = self.until(lambda d: self.row("browser-paid-1").text)
        self.assertIn("¥12.34", text)
        self.assertIn("134567890123456789", text)

    def test_the_confirm_button_ends_a_waiting_payment(self):
        self.open_dashboard()
        self.assertIn("USERPAYING", self.micropay("browser-wait-1", USERPAYING_CODE))
        self.wait_for_state("browser-wait-1", "USERPAYING")
        # By the keyboard, as a cashier without a mouse would.
        self.until(lambda d: self.row("browser-wait-1").find_element(
            By.CSS_SELECTOR, "button.confirm").send_keys("\n") or True)
        self.wait_for_state("browser-wait-1", "SUCCESS")
        self.until(lambda d: self.row("browser-wait-1").find_elements(By.CSS_SELECTOR,
                                                                      "button") == [])

    def test_a_notifications_attempts_are_listed(self):
        port = self.receiver.server_address[1]
        self.gateway("/pay/unifiedorder", body="QR", out_trade_no="browser-qr-1", total_fee="100",
                     spbill_create_ip="127.0.0.1", trade_type="NATIVE", product_id="P1",
                     notify_url=f"http://127.0.0.1:{port}/notify")
        self.open_dashboard()
        self.until(lambda d: self.row("browser-qr-1").find_element(
            By.CSS_SELECTOR, "button.scan").click() or True)
        self.wait_for_state("browser-qr-1", "SUCCESS")
        selector = '.notification[data-reference="browser-qr-1"] li.attempt'
        text = self.until(lambda d: " ".join(a.text for a in d.find_elements(By.CSS_SELECTOR,
                                                                             selector)))
        self.assertIn("SUCCESS", text)
        self.assertIn("HTTP 200", text)

    def test_a_value_holding_markup_is_shown_as_text(self):
        body = '<script>window.injected=1</script><img src=x onerror="window.injected=2">'
        self.micropay("browser-xss-1", "135678901234567890", body=body)
        self.open_dashboard()
        self.wait_for_state("browser-xss-1", "SUCCESS")
        texts = self.until(lambda d: [cell.text for cell in self.row("browser-xss-1")
                                      .find_elements(By.TAG_NAME, "td")])
        self.assertIn(body, texts)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#order-rows script"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#order-rows img"), [])
        self.assertIsNone(self.driver.execute_script("return window.injected"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SIMULATOR = sys.argv.pop(1)
    missing = [name for name, present in (("chromium", os.path.exists(CHROMIUM)),
                                          ("chromedriver", os.path.exists(CHROMEDRIVER)),
                                          ("python3-selenium", webdriver is not None))
               if not present]
    if missing:
        print("SKIPPED: " + ", ".join(missing) + " not installed (tools/install-deps installs "
              "them)")
        sys.exit(SKIPPED)
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
