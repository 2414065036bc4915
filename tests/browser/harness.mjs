// What the browser tests run: a real tallyd in a scratch directory serving the front-end
// from the source tree, tallyd-sim counters, and Debian's Chromium driven by playwright-core.
// Every process started here is stopped by its own PID.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.TALLY_SOURCE_DIR || path.resolve(here, "../..");
export const BINARY_DIR = process.env.TALLY_BINARY_DIR || path.join(SOURCE_DIR, "build");
const TALLYD = path.join(BINARY_DIR, "src", "tallyd");
const SIM = path.join(BINARY_DIR, "sim", "tallyd-sim");
export const ADMIN = "admin";
export const PASSWORD = "секрет-123";
const ENV = { ...process.env, TZ: "Europe/Moscow" };

// A TCP port that nothing uses at the moment, below the kernel's ephemeral range (32768 and
// up), so that no client connection of a test running beside this suite takes it as its local
// port before the server binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 10000 + Math.floor(Math.random() * 22000);
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once("error", () => resolve(false));
      srv.listen(port, "0.0.0.0", () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port between 10000 and 32000");
}

export async function waitFor(condition, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await condition();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => proc.kill("SIGKILL"), 10000);
    proc.once("exit", () => { clearTimeout(kill); resolve(); });
    proc.kill("SIGTERM");
  });
}

// A tallyd with the administrator (ADMIN, PASSWORD) set; `config` is merged into its
// configuration file. server.url is its address; server.stop() ends it.
export async function startServer(config = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tallyd-browser-"));
  const port = await freePort();
  const settings = {
    HTTPPort: String(port),
    Dir: { Static: path.join(SOURCE_DIR, "static"), Public: path.join(SOURCE_DIR, "public"), Fonts: path.join(SOURCE_DIR, "fonts") },
    ...config,
  };
  fs.writeFileSync(path.join(dir, "config_server.json"), JSON.stringify(settings));
  fs.cpSync(path.join(SOURCE_DIR, "template"), path.join(dir, "template"), { recursive: true });
  execFileSync(TALLYD, ["set_admin", ADMIN, PASSWORD], { cwd: dir, env: ENV, stdio: "ignore" });
  const log = fs.openSync(path.join(dir, "tallyd.log"), "a");
  const proc = spawn(TALLYD, [], { cwd: dir, env: ENV, stdio: ["ignore", "ignore", log] });
  const logText = () => fs.readFileSync(path.join(dir, "tallyd.log"), "utf8");
  await waitFor(() => proc.exitCode !== null || logText().includes("serve http on"), "tallyd to start");
  if (proc.exitCode !== null) throw new Error("tallyd did not start:\n" + logText());
  await waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  }), "tallyd to accept connections");
  return {
    url: `http://127.0.0.1:${port}`, dir, log: logText,
    config: () => JSON.parse(fs.readFileSync(path.join(dir, "config_server.json"), "utf8")),
    stop: async () => { await stopProcess(proc); fs.closeSync(log); },
  };
}

const READY = /listening https:\/\/(\S+):(\d+)\/countersign(?: control (http:\/\/\S+:\d+))? serial (.*)/;

// A tallyd-sim counter; resolves once it has printed its address line.
export function startSim(args = []) {
  const proc = spawn(SIM, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.split("\n")[0].match(READY);
      if (m) resolve({ address: m[1], port: Number(m[2]), control: m[3], serial: m[4].trim(), stop: () => stopProcess(proc) });
    });
    proc.on("exit", (code) => reject(new Error(`tallyd-sim ended (${code}) before it listened: ${out}`)));
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// A new page in a browser context of its own (own cookies), at the given viewport.
export async function newPage(browser, server, viewport = { width: 1366, height: 768 }) {
  const context = await browser.newContext({ viewport, locale: "ru-RU", timezoneId: "Europe/Moscow", baseURL: server.url });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

export async function login(page, username = ADMIN, password = PASSWORD) {
  await page.goto("/");
  await page.fill("input[name=username]", username);
  await page.fill("input[name=password]", password);
  await page.click("form.login button");
  await page.waitForSelector("header.topbar");
}
