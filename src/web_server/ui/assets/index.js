// The device's local page: app tiles, the cloud state and the banner logo.
// Plain DOM code; every text from the device is set as text, never as markup.

const LOGO_PATH = "/device-assets/header-logo";
const APPS_EVERY_MS = 3000;
const STATE_EVERY_MS = 5 * 60 * 1000;
const REQUEST_LIMIT_MS = 60000;
const MAX_FILE_BYTES = 40 * 1024 * 1024;
const MAX_PIXELS = 120000000;
const MAX_SIDE = 2048;
const ACCEPTED_TYPES = ["image/png", "image/jpeg", "image/webp"];

// ---- storage ----

function readJson(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the page works without it.
  }
}

function baseUrl() {
  const base = (localStorage.getItem("core_api_url") || "").trim();
  return base.replace(/\/+$/, "");
}

// ---- requests ----

async function request(path, options = {}) {
  const headers = { Accept: "application/json", "Content-Type": "application/json", ...(options.headers || {}) };
  const token = localStorage.getItem("auth_token");
  if (token) headers.Authorization = "Bearer " + token;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_LIMIT_MS);
  try {
    const res = await fetch(baseUrl() + path, {
      method: options.method || "GET",
      headers,
      body: options.body,
      signal: controller.signal,
    });
    if (!res.ok) {
      const text = await res.text().catch(() => "");
      throw new Error(text || res.status + " " + res.statusText);
    }
    return await res.json();
  } finally {
    clearTimeout(timer);
  }
}

// ---- safe values ----

// Only http(s) links, absolute or relative to this page.
function safeLink(text) {
  if (typeof text !== "string" || text.trim() === "") return null;
  try {
    const url = new URL(text.trim(), window.location.href);
    if (url.protocol === "http:" || url.protocol === "https:") return url.href;
  } catch {
    // not a URL
  }
  return null;
}

// "newtab=1;<url>" opens a new tab; anything else opens in the frame.
function parseAppLink(appUrl) {
  const text = typeof appUrl === "string" ? appUrl : "";
  const parts = text.split(";");
  if (parts[0] === "newtab=1" && parts.length > 1) {
    return { newTab: true, url: safeLink(parts.slice(1).join(";")) };
  }
  return { newTab: false, url: safeLink(text) };
}

// A base64 PNG, or nothing.
function safeIcon(icon) {
  if (typeof icon !== "string" || icon === "none" || icon.length === 0 || icon.length > 2000000) return null;
  const compact = icon.replace(/\s+/g, "");
  if (compact.length % 4 !== 0 || !/^[A-Za-z0-9+/]+={0,2}$/.test(compact)) return null;
  // A PNG starts with 89 50 4E 47, which base64 writes as "iVBORw".
  if (!compact.startsWith("iVBORw")) return null;
  return "data:image/png;base64," + compact;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- page ----

const root = document.getElementById("root");

const banner = el("header", "banner");
const logo = el("img", "banner-logo");
logo.id = "banner-logo";
logo.alt = "Header logo";
const title = el("h1", "device-name", "Zembrik");
title.id = "device-name";
const cloud = el("span", "cloud-state");
cloud.id = "cloud-state";
const cloudIcon = el("img");
cloudIcon.alt = "";
// The cloud icon, carried inline so that the banner needs no request for it.
cloudIcon.src =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="17" height="16" viewBox="0 0 17 16">' +
      '<path fill="#667085" d="M5 13h8a3.5 3.5 0 0 0 .4-7A5 5 0 0 0 3.6 7.2 3 3 0 0 0 5 13z"/></svg>'
  );
const cloudText = el("span", null, "Cloud Offline");
cloud.append(cloudIcon, cloudText);

const actions = el("div", "actions");
const fileInput = el("input", "visually-hidden");
fileInput.type = "file";
fileInput.id = "logo-input";
fileInput.accept = ACCEPTED_TYPES.join(",");
const pickButton = el("button", null, "Change logo");
pickButton.id = "logo-change";
pickButton.type = "button";
const removeButton = el("button", null, "Remove logo");
removeButton.id = "logo-remove";
removeButton.type = "button";
removeButton.disabled = true;
actions.append(fileInput, pickButton, removeButton);
banner.append(logo, title, cloud, actions);

const message = el("div", "message");
message.id = "message";
message.setAttribute("role", "alert");
const messageText = el("span", "message-text");
const messageClose = el("button", "message-close", "\u00d7");
messageClose.type = "button";
messageClose.id = "message-close";
messageClose.setAttribute("aria-label", "Dismiss");
message.append(messageText, messageClose);

const main = el("main");
const tiles = el("ul", "tiles");
tiles.id = "tiles";
main.append(tiles);

const framePanel = el("section", "frame-panel");
const frameBar = el("div", "frame-bar");
const frameBack = el("button", null, "Back to apps");
frameBack.type = "button";
const frameTitle = el("span", "frame-title");
frameBar.append(frameBack, frameTitle);
const frame = el("iframe", "app-frame");
frame.id = "app-frame";
frame.title = "App";
frame.src = "about:blank";
framePanel.append(frameBar, frame);

root.append(banner, message, main, framePanel);

function showMessage(text) {
  messageText.textContent = text;
  message.classList.toggle("shown", Boolean(text));
}

messageClose.addEventListener("click", () => showMessage(""));

// ---- banner logo ----

function loadLogo(version) {
  const suffix = version ? "?v=" + encodeURIComponent(version) : "";
  logo.src = baseUrl() + LOGO_PATH + suffix;
}

logo.addEventListener("load", () => {
  banner.classList.add("has-logo");
  removeButton.disabled = false;
});
logo.addEventListener("error", () => {
  banner.classList.remove("has-logo");
  removeButton.disabled = true;
});

// ---- cloud state ----

let cloudState = "offline";

function renderCloud() {
  const online = cloudState !== "offline" && navigator.onLine;
  cloud.classList.toggle("online", online);
  cloudText.textContent = online ? cloudState.charAt(0).toUpperCase() + cloudState.slice(1) : "Cloud Offline";
}

async function refreshState() {
  try {
    const answer = await request("/state");
    cloudState = typeof answer.state === "string" ? answer.state : "offline";
  } catch {
    cloudState = "offline";
  }
  renderCloud();
}

window.addEventListener("online", renderCloud);
window.addEventListener("offline", renderCloud);

// ---- apps ----

function tileKey(app) {
  return app.title + "|" + app.link;
}

function openApp(app) {
  const opened = readJson("zembrik_opened_ids", []);
  const key = tileKey(app);
  if (Array.isArray(opened) && !opened.includes(key)) writeJson("zembrik_opened_ids", [...opened, key].slice(-200));
  if (app.parsed.newTab) {
    window.open(app.parsed.url, "_blank", "noopener,noreferrer");
    return;
  }
  frame.src = app.parsed.url;
  frameTitle.textContent = app.title;
  main.style.display = "none";
  framePanel.classList.add("shown");
}

frameBack.addEventListener("click", () => {
  framePanel.classList.remove("shown");
  main.style.display = "";
  frame.src = "about:blank";
});

function ordered(apps) {
  const order = readJson("zembrik_app_order", []);
  if (!Array.isArray(order) || order.length === 0) return apps;
  const rank = new Map(order.map((key, i) => [key, i]));
  return [...apps].sort((a, b) => (rank.get(tileKey(a)) ?? 1e9) - (rank.get(tileKey(b)) ?? 1e9));
}

let dragged = null;

function renderApps(list, deviceName) {
  title.textContent = deviceName ? deviceName : "Zembrik";
  const apps = [];
  (Array.isArray(list) ? list : []).forEach((entry, i) => {
    if (!entry || entry.isVisible !== true) return;
    const name = typeof entry.name === "string" && entry.name !== "" ? entry.name : "App #" + (i + 1);
    const link = typeof entry.appUrl === "string" ? entry.appUrl : "";
    apps.push({ title: name, link, parsed: parseAppLink(link), icon: safeIcon(entry.appIcon) });
  });
  const opened = readJson("zembrik_opened_ids", []);
  tiles.replaceChildren();
  if (apps.length === 0) {
    tiles.append(el("li", "empty", "No apps on this device yet."));
    return;
  }
  for (const app of ordered(apps)) {
    const item = el("li");
    const tile = el("button", "tile");
    tile.type = "button";
    tile.draggable = true;
    tile.dataset.key = tileKey(app);
    if (Array.isArray(opened) && opened.includes(tileKey(app))) tile.classList.add("opened");
    if (app.icon) {
      const img = el("img", "tile-icon");
      img.alt = "";
      img.src = app.icon;
      tile.append(img);
    } else {
      tile.append(el("span", "tile-placeholder", app.title.charAt(0).toUpperCase()));
    }
    tile.append(el("span", "tile-name", app.title));
    if (app.parsed.url) {
      tile.addEventListener("click", () => openApp(app));
    } else {
      tile.classList.add("refused");
      tile.title = "This app's link is not an http or https address.";
    }
    tile.addEventListener("dragstart", () => {
      dragged = tileKey(app);
    });
    tile.addEventListener("dragover", (e) => e.preventDefault());
    tile.addEventListener("drop", (e) => {
      e.preventDefault();
      if (!dragged || dragged === tileKey(app)) return;
      const keys = ordered(apps).map(tileKey).filter((k) => k !== dragged);
      keys.splice(keys.indexOf(tileKey(app)), 0, dragged);
      writeJson("zembrik_app_order", keys);
      dragged = null;
      renderApps(list, deviceName);
    });
    item.append(tile);
    tiles.append(item);
  }
}

async function refreshApps() {
  try {
    const answer = await request("/apps");
    const apps = answer && answer.apps ? answer.apps : {};
    const list = Array.isArray(apps.list) ? apps.list : [];
    const deviceName = typeof apps.deviceName === "string" ? apps.deviceName : "";
    writeJson("zembrik_apps", { list, deviceName });
    renderApps(list, deviceName);
  } catch {
    // Keep the tiles already shown.
  }
}

// ---- logo upload ----

function u16be(b, i) { return (b[i] << 8) | b[i + 1]; }
function u32be(b, i) { return ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3]; }
function u16le(b, i) { return b[i] | (b[i + 1] << 8); }
function u24le(b, i) { return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16); }

// Width and height from the image header, or null.
function headerDimensions(b) {
  const ascii = (i, n) => String.fromCharCode(...b.subarray(i, i + n));
  if (b.length >= 24 && b[0] === 0x89 && ascii(1, 3) === "PNG" && ascii(12, 4) === "IHDR") {
    return { width: u32be(b, 16), height: u32be(b, 20) };
  }
  if (b.length >= 30 && ascii(0, 4) === "RIFF" && ascii(8, 4) === "WEBP" && ascii(12, 3) === "VP8") {
    const form = ascii(15, 1);
    if (form === " " && b[23] === 0x9d && b[24] === 0x01 && b[25] === 0x2a) {
      return { width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff };
    }
    if (form === "L" && b[20] === 0x2f) {
      const v = (b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24)) >>> 0;
      return { width: 1 + (v & 0x3fff), height: 1 + ((v >>> 14) & 0x3fff) };
    }
    if (form === "X") return { width: 1 + u24le(b, 24), height: 1 + u24le(b, 27) };
    return null;
  }
  if (b.length >= 6 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    let pos = 2;
    while (pos + 3 < b.length) {
      if (b[pos] !== 0xff) { pos++; continue; }
      let m = pos + 1;
      while (m < b.length && b[m] === 0xff) m++;
      if (m + 2 >= b.length) return null;
      const marker = b[m];
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd9)) { pos = m + 1; continue; }
      const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (sof) return m + 8 <= b.length ? { width: u16be(b, m + 6), height: u16be(b, m + 4) } : null;
      pos = m + 1 + u16be(b, m + 1);
    }
  }
  return null;
}

function canvasBlob(canvas, type) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, 0.9));
}

async function prepareUpload(file) {
  if (!ACCEPTED_TYPES.includes(file.type)) throw new Error("Choose a PNG, JPEG or WebP image.");
  if (file.size > MAX_FILE_BYTES) throw new Error("The image is larger than 40 MiB.");
  // The header's pixel count is checked before anything is decoded: decoding
  // a huge image first could exhaust the phone's memory.
  const tooMany = (d) => d.width * d.height > MAX_PIXELS;
  const head = new Uint8Array(await file.slice(0, 65536).arrayBuffer());
  const dims = headerDimensions(head);
  if (dims && tooMany(dims)) throw new Error("The image has too many pixels.");
  const bitmap = await createImageBitmap(file);
  if (!dims && tooMany(bitmap)) {
    bitmap.close();
    throw new Error("The image has too many pixels.");
  }
  const scale = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(bitmap.width * scale));
  canvas.height = Math.max(1, Math.round(bitmap.height * scale));
  canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close();
  let blob = await canvasBlob(canvas, "image/webp");
  if (!blob || blob.type !== "image/webp") blob = await canvasBlob(canvas, "image/png");
  if (!blob) throw new Error("The image could not be encoded.");
  return blob;
}

pickButton.addEventListener("click", () => fileInput.click());

fileInput.addEventListener("change", async () => {
  const file = fileInput.files && fileInput.files[0];
  fileInput.value = "";
  if (!file) return;
  pickButton.disabled = true;
  showMessage("");
  try {
    const blob = await prepareUpload(file);
    const answer = await request(LOGO_PATH, {
      method: "POST",
      headers: { "Content-Type": blob.type || "application/octet-stream" },
      body: blob,
    });
    loadLogo(answer.sha256);
    showMessage("");
  } catch (e) {
    showMessage(e && e.message ? e.message : "The upload failed.");
  } finally {
    pickButton.disabled = false;
  }
});

removeButton.addEventListener("click", async () => {
  if (!window.confirm("Remove the header logo?")) return;
  try {
    await request(LOGO_PATH, { method: "DELETE" });
    logo.removeAttribute("src");
    banner.classList.remove("has-logo");
    removeButton.disabled = true;
    showMessage("");
  } catch (e) {
    showMessage(e && e.message ? e.message : "The logo could not be removed.");
  }
});

// ---- start ----

const cached = readJson("zembrik_apps", null);
if (cached && typeof cached === "object") renderApps(cached.list, cached.deviceName);
renderCloud();
loadLogo();
refreshApps();
refreshState();
setInterval(refreshApps, APPS_EVERY_MS);
setInterval(refreshState, STATE_EVERY_MS);
