// Live occupancy against a real tallyd and tallyd-sim counters whose crossings the tests add
// through the simulator's control endpoint: the public display page following a room as people
// come and go, a revoked display link, the Today screen's occupancy, alerts and corrections,
// the room's capacity form, and the API token and webhook forms of the settings.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor } from "./harness.mjs";

let browser, server, admin, hooks;
const sims = {};
const posted = []; // what the webhook receiver got: { headers, body }

before(async () => {
  const port = await freePort();
  for (const [i, serial] of [[1, "LIVE-1"], [2, "LIVE-2"]])
    sims[serial] = await startSim(["--address", `127.0.0.${i}`, "--port", String(port), "--serial", serial, "--people", "0"]);
  const counter = (i, serial, room) => ({ Room: room, Name: `Вход ${i}`, SerialNumber: serial, IPAddress: `127.0.0.${i}`,
    Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: {} });
  server = await startServer({ CounterPort: String(port), CounterCollectTimeout: 1000, Counters: {
    "LIVE-1": counter(1, "LIVE-1", "Зал"), "LIVE-2": counter(2, "LIVE-2", "Кафе"),
  } });
  hooks = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => { posted.push({ headers: req.headers, body }); res.end("ok"); });
  });
  await new Promise((resolve) => hooks.listen(0, "127.0.0.1", resolve));
  browser = await launchBrowser();
  admin = await newPage(browser, server);
  await login(admin);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  for (const s of Object.values(sims)) await s.stop();
  hooks?.close();
});

// The administrator's API through the page's own module (session cookie and CSRF header).
const call = (method, ...args) => admin.evaluate(async ([m, a]) => (await import("app/api")).api[m](...a), [method, args]);
const occupancy = async (room) => (await call("occupancy")).find((o) => o.room === room);

// Crossings of the simulator's gate line "Вход" (count 1 enters, -1 leaves) at distinct
// seconds, each after the last one added (the collector pages on "from = last + 1") and ending
// now: a room's count starts from its last correction.
let lastCrossing = 0;
async function cross(serial, enters, exits = 0) {
  const counts = [...Array(enters).fill(1), ...Array(exits).fill(-1)];
  lastCrossing = Math.max(lastCrossing, Math.floor(Date.now() / 1000) - counts.length);
  const intersects = counts.map((count) => ({ TimeIn: ++lastCrossing, LineName: "Вход", Type: "gate", Count: count }));
  const res = await fetch(sims[serial].control + "/records", { method: "POST", body: JSON.stringify({ intersects }) });
  assert.equal(res.status, 200, await res.text());
}

async function setCapacity(room, warning, max) {
  const settings = await call("roomSettings", room);
  await call("roomSettingsSave", room, { ...settings, capacity_warning: warning, capacity_max: max });
}

// A display page of its own browser context: no session, nothing but the link.
async function openDisplay(url) {
  const page = await newPage(browser, server, { width: 1920, height: 1080 });
  await page.goto(new URL(url, server.url).pathname);
  return page;
}
const displayState = (page) => page.evaluate(() => document.body.dataset.state);
const displayText = (page) => page.evaluate(() => document.body.innerText.replace(/\s+/g, " ").trim());

test("a display follows its room as people come and go: green, amber, red, green again", async (t) => {
  await setCapacity("Зал", 2, 4);
  const { url } = await call("roomDisplayCreate", "Зал");
  const page = await openDisplay(url);
  await waitFor(async () => (await displayState(page)) === "normal", "the display's first figures");
  assert.match(await displayText(page), /Зал.*Входите.*Внутри: 0 из 4/);
  // The moment each state reaches the page, noted by the page itself.
  await page.evaluate(() => {
    window.seen = {};
    new MutationObserver(() => { window.seen[document.body.dataset.state] ??= Date.now(); })
      .observe(document.body, { attributes: true, attributeFilter: ["data-state"] });
  });
  // [enters, exits, the state it makes, the figures the page then shows]
  for (const [enters, exits, state, figures] of [[2, 0, "warning", /Почти заполнено.*Внутри: 2 из 4/],
                                                  [2, 0, "full", /Подождите, пожалуйста.*Внутри: 4 из 4/],
                                                  [0, 4, "normal", /Входите.*Внутри: 0 из 4/]]) {
    await cross("LIVE-1", enters, exits);
    // The moment the server has counted the crossings...
    const stored = await waitFor(async () => (await occupancy("Зал")).state === state && Date.now(), `the server's ${state}`);
    // ...and the moment the page showed them, without a reload.
    const shown = await waitFor(() => page.evaluate((s) => window.seen[s], state), `the display's ${state}`, 10000);
    t.diagnostic(`${state}: on the display ${Math.max(0, shown - stored)} ms after the server had it`);
    assert.match(await displayText(page), figures);
  }
  assert.equal(await page.locator("#offline").isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a revoked link ends an open display; an unknown one shows the same", async () => {
  const { id, url } = await call("roomDisplayCreate", "Зал");
  const page = await openDisplay(url);
  await waitFor(async () => ["normal", "warning", "full"].includes(await displayState(page)), "the display's figures");
  const listed = await call("roomDisplays", "Зал");
  assert.ok(listed.some((d) => d.id === id && d.last_seen), JSON.stringify(listed));
  await call("displayRevoke", id);
  await waitFor(async () => (await displayState(page)) === "revoked", "the display to end", 10000);
  assert.equal(await displayText(page), "Ссылка больше не действует");
  assert.ok(!(await call("roomDisplays", "Зал")).some((d) => d.id === id));

  // An unknown link gets the page with 404; its stream's 404 then shows the same screen.
  const unknown = await openDisplay(new URL(url, server.url).pathname.replace(/[^/]+$/, "0".repeat(32)));
  await waitFor(async () => (await displayState(unknown)) === "revoked", "the unknown link's screen", 10000);
  assert.equal(await displayText(unknown), "Ссылка больше не действует");
  assert.deepEqual([...page.errors, ...unknown.errors], []);
  await page.context().close();
  await unknown.context().close();
});

test("Today shows a room's occupancy and its alerts as they happen; a correction is kept in the room's history", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  // The capacity is set in the rooms' form, which keeps the opening hours as they are.
  const hours = { weekly: { mon: [["00:00", "23:59"]], tue: [["00:00", "23:59"]], wed: [["00:00", "23:59"]],
                            thu: [["00:00", "23:59"]], fri: [["00:00", "23:59"]], sat: [["00:00", "23:59"]],
                            sun: [["00:00", "23:59"]] }, exceptions: [] };
  await call("roomSettingsSave", "Кафе", { hours });
  await page.goto("/counters");
  await page.click("section[data-room='Кафе'] .room-head button:has-text('Вместимость и экраны')");
  const form = "section[data-room='Кафе'] [data-test=capacity]";
  await page.fill(`${form} input[name=capacity_warning]`, "3");
  await page.fill(`${form} input[name=capacity_max]`, "2");
  await page.click(`${form} button.primary`);
  await page.waitForSelector(".notice.error"); // warning at or above the maximum: refused
  await page.fill(`${form} input[name=capacity_max]`, "5");
  await page.fill(`${form} input[name=alert_emails]`, "guard@example.org");
  await page.click(`${form} button.primary`);
  await page.waitForSelector(".notice:not(.error)");
  const stored = await call("roomSettings", "Кафе");
  assert.equal(stored.capacity_warning, 3);
  assert.equal(stored.capacity_max, 5);
  assert.deepEqual(stored.alert_emails, ["guard@example.org"]);
  assert.deepEqual(stored.hours.weekly.mon, hours.weekly.mon);

  await page.goto("/today");
  const room = "section.room-today[data-room='Кафе']";
  await page.waitForSelector(`${room} .occupancy`);
  const inside = async () => Number((await page.textContent(`${room} [data-stat=inside]`)).replace(/\s/g, ""));
  const before = await inside();
  assert.match(await page.textContent(`${room} .occupancy`), /из 5/);
  await cross("LIVE-2", 3 - before);
  await waitFor(async () => (await inside()) === 3, "the people inside to grow without a reload");
  await page.waitForSelector(`${room} .occupancy[data-state=warning]`);
  await page.waitForSelector(`${room} [data-test=alerts] li[data-event='occupancy.warning']`);
  assert.match(await page.textContent(`${room} [data-test=state]`), /почти заполнено/);
  assert.match(await page.textContent(`${room} [data-test=alerts]`), /\d\d:\d\d почти заполнено · внутри 3/);

  // A correction: the form refuses what is no count, the server's figure follows a count.
  await page.click(`${room} button:has-text('Исправить')`);
  const field = page.locator(`${room} form.action-field`);
  await field.locator("input").fill("-2");
  await field.locator("button").click();
  await page.waitForSelector(`${room} form.action-field .field-error`);
  await field.locator("input").fill("0");
  await field.locator("button").click();
  await waitFor(async () => (await inside()) === 0, "the corrected figure");
  assert.equal((await occupancy("Кафе")).inside, 0);
  await page.click(`${room} button:has-text('Исправления')`);
  await waitFor(async () => /было 3, стало 0/.test(await page.textContent(`${room} [data-test=corrections]`)), "the correction listed");
  await page.waitForSelector(`${room} .occupancy[data-state=normal]`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an API token is shown once; webhooks are saved without their secret coming back and their deliveries are listed", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  await page.goto("/settings");
  const tokens = "[data-test=tokens]";
  await page.fill(`${tokens} input[name=token-name]`, "касса");
  await page.click(`${tokens} button:has-text('Создать токен')`);
  const token = await (await page.waitForSelector(`${tokens} [data-test=once-value]`)).inputValue();
  assert.ok(token.length >= 16, token);
  await page.waitForSelector(`${tokens} tr:has-text('касса')`);
  await page.reload();
  await page.waitForSelector(`${tokens} tr:has-text('касса')`);
  assert.equal(await page.locator(`${tokens} [data-test=once-value]`).count(), 0);
  assert.ok(!(await page.content()).includes(token));
  assert.ok(!JSON.stringify(await call("tokens")).includes(token));
  // The token shown is the one that works, until it is revoked.
  const withToken = async () => (await fetch(server.url + "/api/occupancy", { headers: { Authorization: `Bearer ${token}` } })).status;
  assert.equal(await withToken(), 200);

  const webhooks = "[data-test=webhooks]";
  const target = `http://127.0.0.1:${hooks.address().port}/visitors`;
  await page.click(`${webhooks} button:has-text('Добавить')`);
  await page.fill(`${webhooks} input[name=webhook-url]`, target);
  await page.fill(`${webhooks} input[name=webhook-secret]`, "тайна-подписи");
  for (const e of ["counter.offline", "counter.online"]) await page.uncheck(`${webhooks} input[name='event-${e}']`);
  await page.click(`${webhooks} button:has-text('Сохранить вебхуки')`);
  await page.waitForSelector(".notice:not(.error)");
  const saved = [{ url: target, secret: "", events: ["occupancy.warning", "occupancy.full", "occupancy.normal"] }];
  assert.deepEqual(await call("webhooks"), saved);
  await page.reload();
  await page.waitForSelector(`${webhooks} [data-webhook='0']`);
  assert.equal(await page.inputValue(`${webhooks} input[name=webhook-url]`), target);
  assert.equal(await page.inputValue(`${webhooks} input[name=webhook-secret]`), "");
  assert.equal(await page.isChecked(`${webhooks} input[name='event-occupancy.full']`), true);
  assert.equal(await page.isChecked(`${webhooks} input[name='event-counter.online']`), false);
  // Saved again with the secret field left empty: the stored secret stays (it signs the post).
  await page.click(`${webhooks} button:has-text('Сохранить вебхуки')`);
  await page.waitForSelector(".notice:not(.error) >> text=Вебхуки сохранены");

  // An occupancy change is posted to the address, signed, and listed in the log.
  await call("occupancySet", "Зал", 0);
  await setCapacity("Зал", 1, 2);
  await new Promise((r) => setTimeout(r, 1100)); // a crossing of the correction's second would not count
  await cross("LIVE-1", 1);
  const post = await waitFor(() => posted.find((p) => p.body.includes("occupancy.warning")), "the webhook's post", 30000);
  const signature = crypto.createHmac("sha256", "тайна-подписи").update(post.body).digest("hex");
  assert.equal(post.headers["x-tallyd-signature"], `sha256=${signature}`);
  await waitFor(async () => {
    await page.click(`${webhooks} button:has-text('Обновить')`);
    return page.locator(`${webhooks} [data-test=deliveries] tr[data-status=delivered]:has-text('occupancy.warning')`).count();
  }, "the delivery in the log", 30000);

  await page.click(`${tokens} tr:has-text('касса') button:has-text('Отозвать')`);
  await waitFor(async () => !(await page.locator(`${tokens} tr:has-text('касса')`).count()), "the token to go");
  assert.equal(await withToken(), 401);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a browser without EventSource gets the same figures by polling", async () => {
  const page = await newPage(browser, server);
  await page.addInitScript(() => { delete window.EventSource; });
  await login(page);
  await page.goto("/today");
  const room = "section.room-today[data-room='Зал']";
  await page.waitForSelector(`${room} .occupancy`);
  const shown = Number((await page.textContent(`${room} [data-stat=inside]`)).replace(/\s/g, ""));
  assert.equal(shown, (await occupancy("Зал")).inside);
  assert.match(await page.textContent(`${room} .occupancy`), /из 2/);
  assert.equal(await page.locator(".field-error").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
