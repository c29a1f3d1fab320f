"""The built-in page in headless Chromium against the real agent and real
labelled containers. Screenshots go to build/test-artifacts/browser (or
$ZEMBRIK_TEST_ARTIFACTS)."""

import base64
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from fakecloud import Reply, login_reply
from web_client import LOGO, WEB_PORT, png, request, wait_listening

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
REPO = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(os.environ.get("ZEMBRIK_TEST_ARTIFACTS", REPO / "build" / "test-artifacts")) / "browser"
PAGE = f"http://127.0.0.1:{WEB_PORT}/"

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture
def browser(tmp_path):
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip("Debian's chromium and chromium-driver are not installed")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1200,760", f"--user-data-dir={tmp_path / 'chromium'}", "--no-first-run"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(30)
    # Tests run in a network namespace with loopback alone, where Chromium
    # reports no network at all; the page would then always say offline.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
        "source": "Object.defineProperty(Navigator.prototype, 'onLine', {get: () => true});"})
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    yield driver
    driver.quit()


def shot(driver, name):
    driver.save_screenshot(str(ARTIFACTS / f"{name}.png"))


def wait(driver, cond, timeout=15, what="condition"):
    return WebDriverWait(driver, timeout).until(lambda d: cond(d), message=f"timed out waiting for {what}")


def settled(check, tries=10):
    """Runs `check` again when the page re-rendered the tiles under it: other
    test runs' containers come and go on the same engine, and every change of
    the app list rebuilds the tiles."""
    for attempt in range(tries):
        try:
            return check()
        except StaleElementReferenceException:
            if attempt == tries - 1:
                raise
            time.sleep(0.3)


def tile(driver, name):
    for t in driver.find_elements(By.CSS_SELECTOR, "#tiles .tile"):
        if t.find_element(By.CSS_SELECTOR, ".tile-name").text == name:
            return t
    raise KeyError(name)


def tile_names(driver):
    return settled(lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#tiles .tile-name")])


def icon_b64(color):
    return base64.b64encode(png(48, 48, color=color)).decode()


def test_page_tiles_logo_and_cloud_state(cloud, start_agent, containers, browser, tmp_path):
    run_id = f"b{os.getpid()}"
    cloud.set_reply("POST", "/agent/authenticate", Reply(200, login_reply()))
    agent = start_agent(config=f'agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: {WEB_PORT}\n'
                               f'device_name: "Line 3 <b>press</b>"\n')
    wait_listening()
    containers.make("ui-grafana", labels={
        "zbk.app.appUrl": f"http://127.0.0.1:{WEB_PORT}/favicon-48x48.png?{run_id}", "zbk.app.isVisible": "true",
        "zbk.app.appName": f"Dashboards {run_id}", "zbk.app.appIcon": icon_b64((234, 88, 12))})
    containers.make("ui-markup", labels={
        "zbk.app.appUrl": f"newtab=1;https://example.invalid/{run_id}", "zbk.app.isVisible": "true",
        "zbk.app.appName": f"<img src=x onerror=alert(1)>{run_id}", "zbk.app.appIcon": "not base64!"})
    containers.make("ui-script", labels={
        "zbk.app.appUrl": f"javascript:alert('{run_id}')", "zbk.app.isVisible": "true",
        "zbk.app.appName": f"Script {run_id}"})
    containers.make("ui-hidden", labels={
        "zbk.app.appUrl": f"http://hidden/{run_id}", "zbk.app.isVisible": "false", "zbk.app.appName": f"Hidden {run_id}"})

    # Online first: the probe logs in.
    deadline = time.time() + 15
    while request("GET", "/state").body != b'{"state":"online"}':
        assert time.time() < deadline
        time.sleep(0.2)

    browser.get(PAGE)
    wait(browser, lambda d: sum(run_id in n for n in tile_names(d)) == 3, what="three tiles")
    names = [n for n in tile_names(browser) if run_id in n]
    assert sorted(names) == sorted([f"Dashboards {run_id}", f"<img src=x onerror=alert(1)>{run_id}", f"Script {run_id}"])
    assert not any("Hidden" in n for n in tile_names(browser))
    # Names and the device name are text, never markup.
    assert browser.find_element(By.ID, "device-name").text == "Line 3 <b>press</b>"
    assert browser.find_elements(By.CSS_SELECTOR, "#device-name b, #tiles img[src='x']") == []
    assert browser.execute_script("return navigator.onLine") is True
    wait(browser, lambda d: d.find_element(By.ID, "cloud-state").text == "Online", what="online shown")

    # A checked PNG icon is shown; a bad one becomes a placeholder.
    icon_src = settled(lambda: tile(browser, f"Dashboards {run_id}")
                       .find_element(By.CSS_SELECTOR, "img.tile-icon").get_attribute("src"))
    assert icon_src.startswith("data:image/png;base64,iVBORw")
    assert settled(lambda: tile(browser, f"<img src=x onerror=alert(1)>{run_id}")
                   .find_elements(By.CSS_SELECTOR, "img")) == []
    # A javascript: link is refused and never opened.
    assert "refused" in settled(lambda: tile(browser, f"Script {run_id}").get_attribute("class"))
    settled(lambda: tile(browser, f"Script {run_id}").click())
    assert browser.find_element(By.ID, "app-frame").get_attribute("src") == "about:blank"
    shot(browser, "1-tiles-online")

    # An http link opens inside the page.
    settled(lambda: tile(browser, f"Dashboards {run_id}").click())
    wait(browser, lambda d: run_id in d.find_element(By.ID, "app-frame").get_attribute("src"), what="frame")
    browser.find_element(By.CSS_SELECTOR, ".frame-bar button").click()

    # Upload: the page scales and re-encodes the image, the server stores it.
    picture = tmp_path / "logo.png"
    picture.write_bytes(png(3000, 600, color=(21, 128, 61)))
    browser.find_element(By.ID, "logo-input").send_keys(str(picture))
    wait(browser, lambda d: "has-logo" in d.find_element(By.CSS_SELECTOR, ".banner").get_attribute("class")
         and "?v=" in d.find_element(By.ID, "banner-logo").get_attribute("src"), timeout=30, what="logo shown")
    stored = json.loads((agent.workdir / "state" / "assets" / "assets.json").read_text())["header-logo"]
    assert stored["mime"] in ("image/webp", "image/png")
    assert browser.find_element(By.ID, "banner-logo").get_attribute("src").endswith("?v=" + stored["sha256"])
    assert browser.execute_script("return document.getElementById('banner-logo').naturalWidth") == 2048
    agent.wait_for(r"^Stored header logo: ")
    shot(browser, "2-logo-uploaded")

    # Removal asks first, then hides the logo.
    browser.find_element(By.ID, "logo-remove").click()
    wait(browser, lambda d: d.switch_to.alert, what="confirmation").accept()
    wait(browser, lambda d: "has-logo" not in d.find_element(By.CSS_SELECTOR, ".banner").get_attribute("class"),
         what="logo hidden")
    assert request("GET", LOGO).status == 404
    shot(browser, "3-logo-removed")

    # The cloud refuses logins: the agent turns autonomous and the page says so.
    cloud.set_reply("POST", "/agent/authenticate", Reply(401, {"message": "refused"}))
    deadline = time.time() + 20
    while request("GET", "/state").body != b'{"state":"offline"}':
        assert time.time() < deadline, "agent never went offline"
        time.sleep(0.2)
    browser.refresh()
    wait(browser, lambda d: d.find_element(By.ID, "cloud-state").text == "Cloud Offline", what="offline shown")
    wait(browser, lambda d: sum(run_id in n for n in tile_names(d)) == 3, what="tiles after reload")
    shot(browser, "4-cloud-offline")

    # A stopped app disappears from the page within a few polls.
    containers_left = [n for n in tile_names(browser) if n == f"Script {run_id}"]
    assert containers_left
    subprocess.run(["docker", "stop", "-t", "0", containers.name("ui-script")], check=True, capture_output=True)
    wait(browser, lambda d: f"Script {run_id}" not in tile_names(d), timeout=15, what="stopped app gone")


def test_upload_errors_reach_the_user(cloud, start_agent, browser, tmp_path):
    start_agent()
    wait_listening()
    browser.get(PAGE)
    wait(browser, lambda d: d.find_element(By.ID, "cloud-state").text == "Cloud Offline", what="page")
    gif = tmp_path / "logo.gif"
    gif.write_bytes(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
    browser.find_element(By.ID, "logo-input").send_keys(str(gif))
    wait(browser, lambda d: d.find_element(By.ID, "message").text != "", what="message")
    assert "PNG, JPEG or WebP" in browser.find_element(By.ID, "message").text
    assert request("GET", LOGO).status == 404


def on_screen(driver, element_id):
    """The element's box lies wholly within the viewport's width and is shown."""
    return driver.execute_script("""
        const e = document.getElementById(arguments[0]);
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= window.innerWidth
            && getComputedStyle(e).visibility !== 'hidden';""", element_id)


def test_phone_width_banner_and_error_message(cloud, start_agent, browser, tmp_path):
    """390 px wide, with a wide logo and a long device name: no sideways
    scrolling, name and buttons on screen; an error can be dismissed and goes
    away with the next successful action."""
    start_agent(config=f'agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: {WEB_PORT}\n'
                       f'device_name: "Packaging line 3, north hall"\n')
    wait_listening()
    assert request("POST", LOGO, body=png(1200, 200, color=(21, 128, 61))).status == 200
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    browser.get(PAGE)
    wait(browser, lambda d: d.find_element(By.ID, "device-name").text.startswith("Packaging"), what="device name")
    wait(browser, lambda d: "has-logo" in d.find_element(By.CSS_SELECTOR, ".banner").get_attribute("class"),
         what="logo shown")
    assert browser.execute_script("return window.innerWidth") == 390

    def fits():
        return browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"
            " && document.body.scrollWidth <= window.innerWidth")

    assert fits(), "the page scrolls sideways"
    for element_id in ("device-name", "logo-change", "logo-remove", "cloud-state", "banner-logo"):
        assert on_screen(browser, element_id), element_id
    shot(browser, "5-phone")

    # A refused file: the message shows, fits, and can be dismissed.
    gif = tmp_path / "logo.gif"
    gif.write_bytes(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
    browser.find_element(By.ID, "logo-input").send_keys(str(gif))
    wait(browser, lambda d: d.find_element(By.ID, "message").is_displayed(), what="message")
    assert "Choose a PNG, JPEG or WebP image." in browser.find_element(By.ID, "message").text
    assert fits() and on_screen(browser, "message-close")
    shot(browser, "6-phone-message")
    browser.find_element(By.ID, "message-close").click()
    wait(browser, lambda d: not d.find_element(By.ID, "message").is_displayed(), what="message dismissed")

    # The pixel count is read from the header, before any decoding: this PNG
    # holds no image data at all.
    huge = tmp_path / "huge.png"
    huge.write_bytes(png(12000, 12000))
    browser.find_element(By.ID, "logo-input").send_keys(str(huge))
    wait(browser, lambda d: d.find_element(By.ID, "message").is_displayed(), what="message")
    assert "The image has too many pixels." in browser.find_element(By.ID, "message").text

    # The next successful action clears it.
    picture = tmp_path / "logo.png"
    picture.write_bytes(png(300, 100, color=(234, 88, 12)))
    browser.find_element(By.ID, "logo-input").send_keys(str(picture))
    wait(browser, lambda d: not d.find_element(By.ID, "message").is_displayed(), timeout=30, what="message cleared")
    wait(browser, lambda d: "?v=" in d.find_element(By.ID, "banner-logo").get_attribute("src"), what="new logo")
    assert fits()
