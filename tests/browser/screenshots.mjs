// Takes the screenshots in docs/screens/: every screen at 1366x768 (laptop) and 820x1180
// (tablet, upright), against a real tallyd with three tallyd-sim counters in two rooms.
//   node tests/browser/screenshots.mjs        (after a build)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor, SOURCE_DIR } from "./harness.mjs";

const out = path.join(SOURCE_DIR, "docs", "screens");
fs.mkdirSync(out, { recursive: true });
const port = await freePort();
const now = Math.floor(Date.now() / 1000);
const sims = [];
for (const i of [1, 2, 3]) {
  sims.push(await startSim(["--address", `127.0.0.${i}`, "--port", String(port), "--serial", `SHOT-${i}`, "--seed", String(i),
                            "--rate", String(200 + 100 * i), "--start", String(now - 10 * 86400), "--no-control",
                            ...(i === 3 ? ["--password", "другой"] : [])]));
}
const counter = (i, room, name) => ({ Room: room, Name: name, SerialNumber: `SHOT-${i}`, IPAddress: `127.0.0.${i}`,
  Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: {} });
const server = await startServer({ CounterPort: String(port), Counters: {
  "SHOT-1": counter(1, "Торговый зал", "Главный вход"), "SHOT-2": counter(2, "Торговый зал", "Боковой вход"),
  "SHOT-3": counter(3, "Кафе", "Вход в кафе"),
}, CounterCollectTimeout: 1000, CounterCollectPage: 1000 });
// Forty minutes of one counter not collected, four hours ago: a hatched hour in the overview.
execFileSync("sqlite3", ["-cmd", ".timeout 10000", path.join(server.dir, "database", "tallyd.db"),
  `insert into collection_gaps (counter_id, from_time, to_time) values ('SHOT-1', ${now - 4 * 3600 - 2400}, ${now - 4 * 3600})`]);
const HOURS = { weekly: { mon: [["09:00", "21:00"]], tue: [["09:00", "21:00"]], wed: [["09:00", "21:00"]], thu: [["09:00", "21:00"]],
                          fri: [["09:00", "22:00"]], sat: [["10:00", "18:00"]], sun: [] },
                exceptions: [{ date: "2026-12-31", intervals: [["10:00", "16:00"]] }, { date: "2027-01-01", intervals: [] }] };
const browser = await launchBrowser();

// The public display of the café (capacity 20 and 30, set before the Today screen) in each state and once its link is revoked, on a 1920x1080 screen.
async function displayShots() {
  const admin = await newPage(browser, server);
  await login(admin);
  const call = (method, ...args) => admin.evaluate(async ([m, a]) => (await import("app/api")).api[m](...a), [method, args]);
  const { id, url } = await call("roomDisplayCreate", "Кафе");
  const page = await newPage(browser, server, { width: 1920, height: 1080 });
  await page.goto(new URL(url, server.url).pathname);
  for (const [state, inside] of [["normal", 12], ["warning", 24], ["full", 31]]) {
    await call("occupancySet", "Кафе", inside);
    await waitFor(() => page.evaluate((s) => document.body.dataset.state === s, state), `the display's ${state}`);
    await page.waitForTimeout(400);  // the colour's transition
    await page.screenshot({ path: path.join(out, `display-${state}.png`) });
  }
  await call("displayRevoke", id);
  await waitFor(() => page.evaluate(() => document.body.dataset.state === "revoked"), "the display to end");
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(out, "display-revoked.png") });
  if (page.errors.length || admin.errors.length) console.error(page.errors, admin.errors);
  await page.context().close();
  await admin.context().close();
}
try {
  for (const [w, h] of [[1366, 768], [820, 1180]]) {
    const page = await newPage(browser, server, { width: w, height: h });
    const shot = (name) => page.screenshot({ path: path.join(out, `${name}-${w}x${h}.png`) });
    await page.goto("/");
    await page.waitForSelector("form.login");
    await shot("login");
    await login(page);
    await page.evaluate(async (hours) => (await import("app/api")).api.roomSettingsSave("Торговый зал",
      { hours, capacity_warning: 40, capacity_max: 60, alert_emails: ["security@example.org"] }), HOURS);
    // The café's counter is never collected, so its figure stays as corrected: almost full.
    await page.evaluate(async () => {
      const { api } = await import("app/api");
      await api.roomSettingsSave("Кафе", { capacity_warning: 20, capacity_max: 30, alert_emails: [] });
      await api.occupancySet("Кафе", 24);
    });
    await page.goto("/today");
    await waitFor(async () => (await page.locator("section.room-today .occupancy").count()) >= 2, "rooms", 60000);
    await page.waitForTimeout(3500);  // so the counts have moved
    await shot("today");
    await page.goto("/counters");
    await page.waitForSelector("li.counter");
    await page.click("li.counter >> nth=0 >> .counter-head button");
    await shot("counters");
    await page.click("li.counter >> nth=0 >> .counter-head button");
    await page.click("section[data-room='Торговый зал'] .room-head button:has-text('Часы работы')");
    await page.waitForSelector("[data-test=hours]");
    await page.locator("[data-test=hours]").scrollIntoViewIfNeeded();
    await shot("counters-hours");
    await page.click("section[data-room='Торговый зал'] .room-head button:has-text('Часы работы')");
    await page.click("section[data-room='Торговый зал'] .room-head button:has-text('Вместимость и экраны')");
    await page.click("[data-test=displays] button:has-text('Создать ссылку')");
    await page.waitForSelector("[data-test=displays] [data-test=once-value]");
    await page.locator("[data-test=capacity]").scrollIntoViewIfNeeded();
    await shot("counters-capacity");
    await page.goto("/counters/SHOT-1");
    await page.click("button[role=tab]:has-text('Линии')");
    await page.waitForSelector(".line-list li", { timeout: 20000 }).catch(() => {});
    await page.waitForTimeout(1500);
    await shot("counter-lines");
    await page.click("button[role=tab]:has-text('Тепловая карта')");
    await page.waitForTimeout(2500);
    await shot("counter-heatmap");
    await page.goto("/reports");
    await page.waitForSelector("[data-test=filter] label.tri");
    await page.click(".presets button:has-text('Этот месяц')");
    await page.fill("input[name=from]", new Date((now - 9 * 86400) * 1000).toLocaleDateString("sv-SE"));
    await page.click("button:has-text('Построить отчёт')");
    await page.waitForSelector("[data-test=report]", { timeout: 120000 });
    await page.waitForTimeout(800);
    await shot("reports");
    await page.locator(".chart-box").scrollIntoViewIfNeeded();
    await shot("reports-chart");
    // Until the reachable counters' history has come in up to now.
    await waitFor(() => page.evaluate(async () => {
      const days = await (await fetch("/api/counters/live-days")).json();
      return days["SHOT-1"]?.caught_up && days["SHOT-2"]?.caught_up;
    }), "the history to be collected", 300000);
    await page.goto("/overview");
    await page.waitForSelector("[data-test=cards]");
    await page.selectOption("select[name=compare]", "previous");
    await waitFor(async () => (await page.locator("[data-test=change]").count()) === 8 &&
                  (await page.getAttribute(".overview-chart canvas", "data-hatched")), "the compared figures", 60000);
    await page.waitForTimeout(500);
    await shot("overview");
    const canvas = page.locator(".overview-chart canvas");
    await canvas.scrollIntoViewIfNeeded();
    const hatched = Number((await canvas.getAttribute("data-hatched")).split(",")[0]);
    const x = await page.evaluate((i) => window.Chart.getChart(document.querySelector(".overview-chart canvas")).scales.x.getPixelForValue(i), hatched);
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + x, box.y + box.height / 3);
    await page.waitForSelector("[data-test=tip]");
    await shot("overview-chart");
    await page.mouse.move(0, 0);
    await page.locator("[data-test=room-table]").scrollIntoViewIfNeeded();
    await shot("overview-rooms");
    await page.goto("/settings");
    await page.waitForSelector("[data-test=smtp]");
    await page.click("[data-test=schedules] button:has-text('Добавить')");
    await page.fill("[data-test=schedules] input[name=email]", "director@example.org");
    await shot("settings");
    await page.fill("[data-test=tokens] input[name=token-name]", "Касса");
    await page.click("[data-test=tokens] button:has-text('Создать токен')");
    await page.waitForSelector("[data-test=tokens] [data-test=once-value]");
    await page.click("[data-test=webhooks] button:has-text('Добавить')");
    await page.fill("[data-test=webhooks] input[name=webhook-url]", "https://crm.example.org/hooks/visitors");
    await page.locator("[data-test=webhooks]").scrollIntoViewIfNeeded();
    await shot("settings-access");
    await page.goto("/account");
    await page.waitForSelector("[data-test=sessions] li");
    await shot("account");
    if (page.errors.length) console.error(page.errors);
    await page.context().close();
  }
  await displayShots();
} finally {
  await browser.close();
  await server.stop();
  for (const s of sims) await s.stop();
}
console.log(`screenshots in ${out}`);
