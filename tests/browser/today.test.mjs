// The Today screen with live counts collected from tallyd-sim counters.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor } from "./harness.mjs";

let browser, server, good, refusing, backlog;
before(async () => {
  const port = await freePort();
  const now = Math.floor(Date.now() / 1000);
  // A busy entrance (one person a second) and one whose connections are refused.
  good = await startSim(["--address", "127.0.0.1", "--port", String(port), "--serial", "TODAY-1", "--rate", "3600",
                         "--start", String(now - 120), "--no-control"]);
  refusing = await startSim(["--address", "127.0.0.2", "--port", String(port), "--serial", "TODAY-2",
                             "--mode", "refuse", "--no-control"]);
  // Three days of history still to be collected: its live values belong to a past day.
  backlog = await startSim(["--address", "127.0.0.3", "--port", String(port), "--serial", "TODAY-3", "--rate", "600",
                            "--start", String(now - 3 * 86400), "--no-control"]);
  const counter = (serial, address, room, name) => ({ Room: room, Name: name, SerialNumber: serial, IPAddress: address,
    Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: {} });
  server = await startServer({ CounterPort: String(port), Counters: {
    "TODAY-1": counter("TODAY-1", "127.0.0.1", "Зал", "Вход"),
    "TODAY-2": counter("TODAY-2", "127.0.0.2", "", "Склад"),
    "TODAY-3": counter("TODAY-3", "127.0.0.3", "Кафе", "Касса"),
  }, CounterCollectTimeout: 1000 });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await good?.stop();
  await refusing?.stop();
  await backlog?.stop();
});

const count = async (page, selector) => Number((await page.textContent(selector)).replace(/\s/g, ""));

test("today's counts appear and grow without a reload; an unreachable counter stands out", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/today");
  const room = "section.room-today[data-room='Зал']";
  await page.waitForSelector(room);
  const first = await waitFor(async () => (await count(page, `${room} .value[data-stat=enters]`)) || 0, "first enters", 60000);
  await waitFor(async () => (await count(page, `${room} .value[data-stat=enters]`)) > first, "enters to grow", 60000);
  assert.equal(await count(page, `${room} tr[data-serial=TODAY-1] td[data-stat=enters]`),
               await count(page, `${room} .value[data-stat=enters]`));
  // The counter that cannot be reached is marked as such.
  await waitFor(async () => /trouble/.test(await page.getAttribute("tr[data-serial=TODAY-2]", "class")),
                "the unreachable counter to be marked", 60000);
  assert.match(await page.textContent("tr[data-serial=TODAY-2]"), /нет связи/);
  assert.doesNotMatch(await page.getAttribute("tr[data-serial=TODAY-1]", "class") || "", /trouble/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a room whose counter is still catching up says which day its figures belong to", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/today");
  const note = "section.room-today[data-room='Кафе'] .past-day";
  await page.waitForSelector(note, { timeout: 60000 });
  const text = await page.textContent(`${note} [data-serial=TODAY-3]`);
  const m = text.match(/Касса: показаны данные за (\d\d\.\d\d\.\d{4}); записи собраны по (\d\d\.\d\d\.\d{4}) \d\d:\d\d, сбор продолжается\./);
  assert.ok(m, text);
  const today = new Date().toLocaleDateString("ru-RU", { timeZone: "Europe/Moscow" });
  assert.notEqual(m[1], today);
  // Rooms whose figures are today's (or that have none yet) carry no such note.
  assert.equal(await page.locator("section.room-today[data-room='Зал'] .past-day").count(), 0);
  assert.equal(await page.locator("section.room-today[data-room=''] .past-day").count(), 0);
  if (process.env.TALLY_SCREENSHOT) await page.screenshot({ path: process.env.TALLY_SCREENSHOT });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
