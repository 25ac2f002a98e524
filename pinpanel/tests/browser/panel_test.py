"""The DIO web form and its live view in a real browser: Debian's chromium,
driven through its chromedriver by Selenium, against pinpanel.cgi and
pinstate.cgi behind busybox httpd on a simulated device.

Needs in the environment: DEVSIM_TOOL, DEVSIM_PRELOAD, PINPANEL_CGI,
PINPANEL_SERVE; optional CHROMIUM and CHROMEDRIVER (else found on PATH) and
PINPANEL_SCREENSHOT (where to save the page).
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def need(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run the test through ctest")
    return value


def find_program(env_name, *names):
    if os.environ.get(env_name):
        return os.environ[env_name]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError(f"none of {', '.join(names)} is on PATH: install Debian's chromium and "
                       f"chromium-driver, or name the program in {env_name}")


TOOL = need("DEVSIM_TOOL")
PRELOAD = need("DEVSIM_PRELOAD")
CGI = need("PINPANEL_CGI")
SERVE = need("PINPANEL_SERVE")
SCREENSHOT = os.environ.get("PINPANEL_SCREENSHOT") or os.path.abspath("pinpanel.png")

# Only the web server (and so the CGI program) runs on the simulated device.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
# The page lives on 127.0.0.1: no proxy may stand in between.
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def row(prefix, on):
    return [f"{prefix}{n} = {1 if n in on else 0}" for n in range(1, 9)]


class PanelInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pinpanel-browser-")
        cls.device_env = dict(PLAIN_ENV, DEVSIM_DIR=os.path.join(cls.tmp, "device"))
        cls.server = None
        cls.driver = None
        cls.devsim("up")
        for _ in range(5):
            port = free_port()
            cls.server = cls.start_server(port)
            if cls.server:
                cls.base = f"http://127.0.0.1:{port}"
                break
        if not cls.server:
            raise RuntimeError("busybox httpd did not come up")

        options = webdriver.ChromeOptions()
        options.binary_location = find_program("CHROMIUM", "chromium", "chromium-browser")
        for arg in ("--headless", "--disable-gpu", "--no-first-run", "--no-proxy-server",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage", "--window-size=1024,768",
                    f"--user-data-dir={os.path.join(cls.tmp, 'profile')}"):
            options.add_argument(arg)
        # Chromium's sandbox cannot run as root; elsewhere it stays on.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(find_program("CHROMEDRIVER", "chromedriver"), env=PLAIN_ENV)
        cls.driver = webdriver.Chrome(service=service, options=options)
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.server:
            cls.server.terminate()
            cls.server.wait(30)
        try:
            cls.devsim("down")
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def devsim(cls, *args):
        return subprocess.run([TOOL, *args], env=cls.device_env, check=True,
                              capture_output=True, text=True).stdout

    @classmethod
    def start_server(cls, port):
        """serve.sh on the device; None if it exits (its port was taken
        meanwhile) or does not answer within 20 s."""
        server = subprocess.Popen(["bash", SERVE, "-p", str(port), "-c", CGI, os.path.join(cls.tmp, "www")],
                                  env=dict(cls.device_env, LD_PRELOAD=PRELOAD), stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while server.poll() is None and time.monotonic() < deadline:
            try:
                # Its own front page, not another program that took the port.
                with NO_PROXY.open(f"http://127.0.0.1:{port}/index.html", timeout=5) as r:
                    if b"DIO panel" in r.read() and server.poll() is None:
                        return server
            except OSError:
                pass
            time.sleep(0.05)
        if server.poll() is None:
            server.kill()
        server.wait()
        return None

    def simulated_dos(self):
        """The DOs as the simulated driver holds them, DO1 first (a line each, the level last)."""
        return [int(line.split()[-1]) for line in self.devsim("do").split("\n") if line.strip()]

    def set_di(self, n, level):
        """Sets DI n (1 to 8, as on the page) on the simulated device."""
        self.devsim("di", str(n), "on" if level else "off")

    def set_dos(self, on):
        """Sets the DOs as a script would, with a plain request to the form."""
        query = "&".join(f"O{n}=on" for n in on) or "Submit%3Cbr=Submit"
        with NO_PROXY.open(f"{self.base}/cgi-bin/pinpanel.cgi?{query}", timeout=30) as r:
            r.read()
        self.assertEqual(self.simulated_dos(), [1 if n in on else 0 for n in range(1, 9)])

    def setUp(self):
        for n in range(1, 9):
            self.set_di(n, 0)
        self.set_dos([])

    def cells(self):
        return [td.text for td in self.driver.find_elements(By.TAG_NAME, "td")]

    def boxes(self):
        return [self.driver.find_element(By.CSS_SELECTOR, f"input[type=checkbox][name=O{n}]").is_selected()
                for n in range(1, 9)]

    def wait_for_url(self, pattern):
        WebDriverWait(self.driver, 30).until(lambda d: re.search(pattern, d.current_url))

    def lamp(self, name):
        return self.driver.find_element(By.ID, name)

    def lamp_classes(self, name):
        return (self.lamp(name).get_attribute("class") or "").split()

    def lit(self, kind):
        """The lamps of DI or DO that are lit, by number."""
        return [n for n in range(1, 9) if "on" in self.lamp_classes(f"{kind}{n}")]

    def open_live(self):
        d = self.driver
        d.get(f"{self.base}/live.html")
        self.assertEqual(d.title, "DIO live")
        # Painted from a first answer of pinpanel's state view.
        WebDriverWait(d, 30, poll_frequency=0.05).until(
            lambda _: self.lamp("DI1").get_attribute("data-state") in ("0", "1"))
        # Set on this page only: a reload would lose it.
        d.execute_script("window.notReloaded = true;")

    def assert_not_reloaded(self):
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true;"))

    def test_form_first_visit_only_looks_then_submit_and_see_a_di_change_on_reload(self):
        d = self.driver
        self.set_dos([4, 6])
        d.get(f"{self.base}/")  # the front page leads to the form and the live view
        self.assertEqual(d.title, "DIO panel")
        d.find_element(By.CSS_SELECTOR, 'a[href="live.html"]')
        d.find_element(By.CSS_SELECTOR, 'a[href="cgi-bin/pinpanel.cgi"]').click()
        self.wait_for_url(r"/cgi-bin/pinpanel\.cgi$")
        self.assertEqual(d.title, "DIO results")
        self.assertEqual(d.find_element(By.TAG_NAME, "h3").text, "DIO results")
        # Opening the form only looks: DO4 and DO6 stay on.
        self.assertNotIn("Set DO..", d.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(self.cells(), row("DI", []) + row("DO", [4, 6]))
        self.assertEqual(self.boxes(), [False] * 8)
        self.assertEqual(self.simulated_dos(), [0, 0, 0, 1, 0, 1, 0, 0])

        d.find_element(By.NAME, "O1").click()
        d.find_element(By.NAME, "O3").click()
        d.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        self.wait_for_url(r"O1=on&O3=on")
        self.assertRegex(urllib.parse.urlsplit(d.current_url).query, r"^O1=on&O3=on(&|$)")
        self.assertIn("Set DO..", d.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(self.cells(), row("DI", []) + row("DO", [1, 3]))
        self.assertEqual(self.boxes(), [True, False, True, False, False, False, False, False])
        self.assertEqual(self.simulated_dos(), [1, 0, 1, 0, 0, 0, 0, 0])

        self.set_di(5, 1)
        d.refresh()
        self.assertEqual(self.cells(), row("DI", [5]) + row("DO", [1, 3]))
        self.assertEqual(self.boxes(), [True, False, True, False, False, False, False, False])

        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        self.assertTrue(d.save_screenshot(SCREENSHOT))
        self.assertGreater(os.path.getsize(SCREENSHOT), 1000, "the screenshot is empty")

    def test_live_page_shows_a_di_change_within_1_s_without_reload(self):
        self.set_dos([7])
        self.open_live()
        self.assertEqual(self.lit("DI"), [])
        self.assertEqual(self.lit("DO"), [7])
        self.set_di(4, 1)
        changed = time.monotonic()
        WebDriverWait(self.driver, 10, poll_frequency=0.02).until(lambda _: self.lit("DI") == [4])
        self.assertLess(time.monotonic() - changed, 1.0, "DI4 took longer than 1 s to show")
        self.assert_not_reloaded()
        # Looking changed nothing.
        self.assertEqual(self.simulated_dos(), [0, 0, 0, 0, 0, 0, 1, 0])
        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(SCREENSHOT.replace(".png", "-live.png")))

    def test_live_page_lamp_click_and_apply_sets_exactly_that_do(self):
        d = self.driver
        self.set_dos([4, 6])
        self.open_live()
        WebDriverWait(d, 10, poll_frequency=0.05).until(lambda _: self.lit("DO") == [4, 6])
        apply = d.find_element(By.ID, "apply")
        self.assertFalse(apply.is_enabled())
        self.lamp("DO2").click()
        self.assertIn("pending", self.lamp_classes("DO2"))
        time.sleep(0.7)  # a poll in between sets nothing
        self.assertEqual(self.simulated_dos(), [0, 0, 0, 1, 0, 1, 0, 0])
        apply.click()
        WebDriverWait(d, 10, poll_frequency=0.05).until(
            lambda _: d.find_element(By.ID, "applied").text == "Applied.")
        self.assertEqual(self.simulated_dos(), [0, 1, 0, 1, 0, 1, 0, 0])
        self.assertEqual(self.lit("DO"), [2, 4, 6])
        self.assertNotIn("pending", self.lamp_classes("DO2"))
        self.assert_not_reloaded()

        # A lit lamp clicked and applied goes off, and only it.
        self.lamp("DO4").click()
        apply.click()
        WebDriverWait(d, 10, poll_frequency=0.05).until(lambda _: self.simulated_dos() == [0, 1, 0, 0, 0, 1, 0, 0])
        WebDriverWait(d, 10, poll_frequency=0.05).until(lambda _: self.lit("DO") == [2, 6])

    def test_live_page_marks_failed_reads(self):
        d = self.driver
        self.open_live()
        self.devsim("fault", "lcm", "missing", "on")
        try:
            WebDriverWait(d, 10, poll_frequency=0.05).until(
                lambda _: all("failed" in self.lamp_classes(f"{k}{n}") for k in ("DI", "DO") for n in range(1, 9)))
            self.assertIn("Read failed", d.find_element(By.ID, "status").text)
            self.assertEqual(self.lamp("DI3").get_attribute("data-state"), "-1")
        finally:
            self.devsim("fault", "lcm", "missing", "off")
        WebDriverWait(d, 10, poll_frequency=0.05).until(
            lambda _: not any("failed" in self.lamp_classes(f"{k}{n}") for k in ("DI", "DO") for n in range(1, 9)))
        self.assertEqual(d.find_element(By.ID, "status").text, "")
        self.assert_not_reloaded()


if __name__ == "__main__":
    unittest.main(verbosity=2)
