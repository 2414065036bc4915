// Reports and settings against a real tallyd with a tallyd-sim counter's history and a real
// mail server: filter tree, creation and its cancel, charts and rows, heat maps, the six
// downloads, sending by mail, the mail account and the schedules.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor } from "./harness.mjs";

const DAY = 86400;
let browser, server, sim, smtp, inbox, smtpPort;

function startSmtp(port, dir) {
  const proc = spawn("/usr/bin/python3", [new URL("../support/smtp_server.py", import.meta.url).pathname, dir,
                                          "--port", String(port), "--eml"],
                     { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    proc.stdout.once("data", () => resolve(proc));
    proc.once("exit", (code) => reject(new Error(`mail server ended: ${code}`)));
  });
}

before(async () => {
  const port = await freePort();
  const now = Math.floor(Date.now() / 1000);
  // A finished crowd two days ago: the records are complete when the test starts.
  sim = await startSim(["--address", "127.0.0.1", "--port", String(port), "--serial", "R-1", "--rate", "600",
                        "--start", String(now - 2 * DAY), "--people", "300", "--no-control"]);
  server = await startServer({ CounterPort: String(port), Counters: {
    "R-1": { Room: "Зал", Name: "Вход", SerialNumber: "R-1", IPAddress: "127.0.0.1",
             Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: { "Вход": "gate", "Коридор": "pass" } },
  } });
  inbox = fs.mkdtempSync(path.join(os.tmpdir(), "inbox-"));
  smtpPort = await freePort();
  smtp = await startSmtp(smtpPort, inbox);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
  smtp?.kill("SIGTERM");
});

const isoDate = (t) => new Date(t * 1000).toLocaleDateString("sv-SE", { timeZone: "Europe/Moscow" });

async function openReports(page) {
  await login(page);
  await page.goto("/reports");
  await page.waitForSelector("[data-test=filter] label.tri");
  const now = Math.floor(Date.now() / 1000);
  await page.fill("input[name=from]", isoDate(now - 7 * DAY));
  await page.fill("input[name=to]", isoDate(now));
}

test("filter tree check boxes: a line unchecked half-sets its counter and room; a room box sets all", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/reports");
  await page.waitForSelector("[data-test=filter] label.tri");
  const boxes = page.locator("[data-test=filter] input[type=checkbox]");
  const states = () => boxes.evaluateAll((els) => els.map((e) => (e.indeterminate ? "some" : e.checked ? "all" : "none")));
  // room, counter, its two lines
  assert.deepEqual(await states(), ["all", "all", "all", "all"]);
  await boxes.nth(2).click();
  assert.deepEqual(await states(), ["some", "some", "none", "all"]);
  await boxes.nth(3).click();  // no line left: the counter and the room are off too
  assert.deepEqual(await states(), ["none", "none", "none", "none"]);
  await boxes.nth(0).click();  // the room box sets everything under it
  assert.ok((await states()).every((s) => s === "all"));
  await boxes.nth(0).click();
  assert.ok((await states()).every((s) => s === "none"));
  // Nothing chosen: no request, a word instead.
  await page.click("button:has-text('Построить отчёт')");
  await waitFor(async () => (await page.textContent(".report-setup .field-error").catch(() => "")) ===
                "Выберите хотя бы один счётчик", "nothing chosen");
  await page.context().close();
});

test("create a report: charts, tables, rows, heat maps and the six downloads", async () => {
  const page = await newPage(browser, server);
  await openReports(page);
  // Collection runs in the background; repeat until the report has rows.
  await waitFor(async () => {
    await page.click("button:has-text('Построить отчёт')");
    await page.waitForSelector("[data-test=report]");
    return (await page.locator("[data-test=rows] tbody tr").count()) > 0;
  }, "a report with rows", 90000);
  assert.ok(await page.locator(".chart-box canvas").count() === 1);
  await page.waitForFunction(() => window.Chart !== undefined);
  assert.ok(await page.locator(".card .tabs button").count() >= 1);
  // The table under the chart: one row per column.
  assert.ok(await page.locator(".chart-box + .table-wrap tbody tr").count() >= 1);

  for (const format of ["txt", "csv", "json", "xml", "xlsx", "pdf"]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click(`.downloads a:text-is('${format}')`)]);
    assert.ok(download.suggestedFilename().endsWith(`.${format}`), download.suggestedFilename());
    const bytes = fs.readFileSync(await download.path());
    const checks = { pdf: () => bytes.subarray(0, 4).toString() === "%PDF", xlsx: () => bytes.subarray(0, 2).toString() === "PK",
                     json: () => Array.isArray(JSON.parse(bytes.toString())), xml: () => bytes.toString().includes("<"),
                     csv: () => bytes.length > 0, txt: () => bytes.length > 0 };
    assert.ok(checks[format](), `${format}: ${bytes.subarray(0, 40)}`);
  }

  await page.click("button:has-text('Построить тепловые карты')");
  await page.waitForSelector(".maps figure img", { timeout: 60000 });
  assert.match(await page.getAttribute(".maps figure img", "src"), /^data:image\/png;base64,/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the report shows its rows even when the chart library cannot be loaded", async () => {
  const page = await newPage(browser, server);
  await page.route("**/static/vendor/chart.umd.min.js", (route) => route.abort());
  await openReports(page);
  await waitFor(async () => {
    await page.click("button:has-text('Построить отчёт')");
    await page.waitForSelector("[data-test=report]");
    return (await page.locator("[data-test=rows] tbody tr").count()) > 0;
  }, "a report with rows", 90000);
  assert.equal(await page.evaluate(() => window.Chart), undefined);
  await page.context().close();
});

test("cancelling a report aborts its request", async () => {
  const page = await newPage(browser, server);
  await openReports(page);
  // Hold the request in the browser so that it is still running when cancelled.
  await page.route("**/api/reports", () => {});
  const failed = page.waitForEvent("requestfailed", (r) => r.url().endsWith("/api/reports"));
  await page.click("button:has-text('Построить отчёт')");
  await page.waitForSelector(".progress-line");
  await page.click(".progress-line button:has-text('Отменить')");
  await failed;
  await page.waitForSelector(".notice.ok:has-text('Построение отменено')");
  assert.equal(await page.locator(".progress-line").count(), 0);
  await page.context().close();
});

test("settings: the mail account keeps its password when left empty; schedules are saved and removed", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/settings");
  const smtpForm = "[data-test=smtp]";
  await page.fill(`${smtpForm} input[name=smtp-user]`, "без-собаки");
  await page.click(`${smtpForm} button`);
  await waitFor(async () => (await page.textContent(`${smtpForm} .field-error`).catch(() => "")) === "Неверные данные", "refusal");
  await page.fill(`${smtpForm} input[name=smtp-user]`, "robot@mail.test");
  await page.fill(`${smtpForm} input[name=smtp-password]`, "пароль-почты");
  await page.fill(`${smtpForm} input[name=smtp-server]`, `127.0.0.1:${smtpPort}`);
  await page.click(`${smtpForm} button`);
  await waitFor(() => server.config().SMTP.Password === "пароль-почты", "SMTP stored");
  await page.reload();
  await waitFor(async () => (await page.inputValue(`${smtpForm} input[name=smtp-user]`)) === "robot@mail.test", "reloaded");
  assert.equal(await page.inputValue(`${smtpForm} input[name=smtp-password]`), "");
  await page.click(`${smtpForm} button`);
  await page.waitForSelector(".notice.ok");
  assert.equal(server.config().SMTP.Password, "пароль-почты");

  const sched = "[data-test=schedules]";
  await page.click(`${sched} button:has-text('Добавить')`);
  await page.click(`${sched} button:has-text('Добавить')`);
  await page.selectOption(`${sched} tbody tr:nth-child(1) select`, "month");
  await page.fill(`${sched} tbody tr:nth-child(1) input[name=email]`, "boss@mail.test");
  await page.check(`${sched} tbody tr:nth-child(1) input[name=overview]`);
  // The second entry stays without an address: the server drops it.
  await page.click(`${sched} button:has-text('Сохранить расписание')`);
  await waitFor(() => (server.config().Reports || []).length === 1, "one schedule stored");
  // The overview choice is not part of the configuration file's schedule.
  assert.deepEqual(Object.keys(server.config().Reports[0]).sort(), ["email", "interval", "prev_time"]);
  await page.reload();
  await waitFor(async () => (await page.locator(`${sched} tbody tr`).count()) === 1, "reloaded schedules");
  assert.equal(await page.isChecked(`${sched} tbody tr:nth-child(1) input[name=overview]`), true);
  const [entry] = server.config().Reports;
  assert.equal(entry.interval, "month");
  assert.equal(entry.email, "boss@mail.test");
  assert.ok(entry.prev_time);
  await page.waitForSelector(`${sched} tbody tr:nth-child(1)`);
  assert.equal(await page.locator(`${sched} tbody tr`).count(), 1);
  await page.click(`${sched} tbody tr:nth-child(1) button:has-text('Удалить')`);
  await page.click(`${sched} button:has-text('Сохранить расписание')`);
  await waitFor(() => (server.config().Reports || []).length === 0, "schedules emptied");
  await page.context().close();
});

// Runs after the settings test, which set the mail account.
test("send a report by mail in the chosen formats; a bad address is refused next to the field", async () => {
  const page = await newPage(browser, server);
  await openReports(page);
  await page.click("button:has-text('Построить отчёт')");
  await page.waitForSelector("[data-test=report]");
  await page.fill("form.send input[name=email]", "boss@mail");
  await page.click("form.send button");
  await waitFor(async () => (await page.textContent("form.send .field-error").catch(() => "")) === "Неверные данные", "refusal");
  await page.fill("form.send input[name=email]", "boss@mail.test");
  for (const f of ["txt", "csv", "json", "xml", "xlsx", "pdf"]) {
    await page.locator(`form.send label.check:has-text('${f}') input`).setChecked(f === "csv" || f === "pdf");
  }
  await page.click("form.send button");
  await page.waitForSelector(".notice.ok:has-text('Отчёт отправлен')", { timeout: 60000 });
  const mails = fs.readdirSync(inbox);
  assert.equal(mails.length, 1);
  const mail = fs.readFileSync(path.join(inbox, mails[0]), "latin1");
  assert.match(mail, /boss@mail\.test/);
  // Attachment names, decoded where the mail encodes them (=?utf-8?b?…?=).
  const names = [...mail.matchAll(/filename="?([^"\r\n]+)"?/gi)].map((m) => m[1].replace(
    /=\?utf-8\?b\?([^?]+)\?=/gi, (_, b64) => Buffer.from(b64, "base64").toString("utf8")));
  assert.deepEqual(names.map((n) => n.split(".").pop()).sort(), ["csv", "pdf"], names.join(", "));
  assert.ok(names.every((n) => n.startsWith("Отчёт ")), names.join(", "));
  await page.context().close();
});
