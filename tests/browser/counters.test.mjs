// The counters screens against a real tallyd and tallyd-sim devices: names and rooms with
// the server's refusals next to the field, credentials, adding by address, removal, the
// lines editor and the firmware upload.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor } from "./harness.mjs";

let browser, server, sims = [];
const state = async (sim) => (await fetch(sim.control + "/state")).json();

before(async () => {
  const port = await freePort();
  for (const i of [1, 2, 3]) {
    sims.push(await startSim(["--address", `127.0.0.${i}`, "--port", String(port), "--serial", `C-${i}`,
                              "--people", "0", "--firmware", `firmware ${i}.0`]));
  }
  const counter = (i, room, name) => ({ Room: room, Name: name, SerialNumber: `C-${i}`, IPAddress: `127.0.0.${i}`,
    Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: {} });
  // C-3 is not configured: the test adds it by its address.
  server = await startServer({ CounterPort: String(port), Counters: {
    "C-1": counter(1, "Зал", "Вход"), "C-2": counter(2, "Кафе", "Дверь"),
  } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  for (const s of sims) await s.stop();
});

async function counterPanel(page, serial) {
  const row = `li.counter[data-serial='${serial}']`;
  await page.waitForSelector(row);
  if (!(await page.locator(`${row} .counter-edit`).count())) await page.click(`${row} .counter-head button`);
  return row;
}

async function submitField(page, scope, name, value) {
  const field = page.locator(`${scope} form.action-field:has(input[name='${name}'])`);
  await field.locator("input").fill(value);
  await field.locator("button").click();
  return field;
}

const configured = () => server.config().Counters;

test("rename and move counters, rename and dissolve rooms; refusals show next to the field", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  await page.goto("/counters");
  const c1 = await counterPanel(page, "C-1");
  // [value, expected message or "" for success] for the counter name of C-1 (room Зал).
  for (const [name, message] of [["  ", "Введите необходимые данные"], ["a;b", "Введите необходимые данные"],
                                 ["Дверь", ""], ["  Главный вход ", ""]]) {
    const field = await submitField(page, c1, "name", name);
    if (message) {
      await waitFor(async () => (await field.locator(".field-error").textContent().catch(() => "")) === message, message);
    } else {
      await waitFor(() => configured()["C-1"].Name === name.trim(), `name ${name}`);
    }
  }
  // Move C-2 into Зал: now two counters named apart in one room.
  const c2 = await counterPanel(page, "C-2");
  await submitField(page, c2, "room", "Зал");
  await waitFor(() => configured()["C-2"].Room === "Зал", "C-2 in Зал");
  await page.waitForSelector("section[data-room='Зал'] li.counter[data-serial='C-2']");
  // In one room a second "Дверь" is refused.
  const c1again = await counterPanel(page, "C-1");
  const clash = await submitField(page, c1again, "name", "Дверь");
  await waitFor(async () => (await clash.locator(".field-error").textContent().catch(() => "")) ===
                "Счётчик с таким именем уже существует", "name clash");

  // Rooms: renaming to its own name is refused; to a new one moves both counters.
  const roomScope = "section[data-room='Зал']";
  await page.click(`${roomScope} .room-head button:has-text('Переименовать')`);
  const roomField = await submitField(page, roomScope, "room-name", "Зал");
  await waitFor(async () => (await roomField.locator(".field-error").textContent().catch(() => "")) ===
                "Помещение с таким именем уже существует", "room clash");
  await submitField(page, roomScope, "room-name", "Большой зал");
  await page.waitForSelector("section[data-room='Большой зал'] li.counter[data-serial='C-2']");
  await waitFor(() => configured()["C-1"].Room === "Большой зал", "room renamed in the configuration");
  await page.click("section[data-room='Большой зал'] .room-head button:has-text('Расформировать')");
  await page.waitForSelector("section[data-room=''] li.counter[data-serial='C-1']");
  await waitFor(() => configured()["C-1"].Room === "" && configured()["C-2"].Room === "", "rooms dissolved");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("credentials: refused ones are not stored, accepted ones are, and a push changes the device", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/counters");
  const row = await counterPanel(page, "C-1");
  const form = page.locator(`${row} form.credentials`);
  const run = async (user, pass, button) => {
    await form.locator("input[name=user]").fill(user);
    await form.locator("input[name=pass]").fill(pass);
    await form.locator(`button:has-text('${button}')`).click();
  };
  await run("admin", "неверный", "Войти");
  await waitFor(async () => (await form.locator(".field-error").textContent().catch(() => "")) === "Bad Request", "refusal");
  assert.equal(configured()["C-1"].Auth.Password, "admin");
  await run("admin", "admin", "Войти");
  await page.waitForSelector(".notice.ok");
  await run("operator", "новый", "Сменить на счётчике");
  await waitFor(() => configured()["C-1"].Auth.Username === "operator", "pushed credentials stored");
  const device = await state(sims[0]);
  assert.equal(device.username, "operator");
  await page.context().close();
});

test("add a counter by its address, then remove it", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  await page.goto("/counters");
  await page.waitForSelector("li.counter[data-serial='C-1']");
  // Nothing listens at this address: the answer tells so next to the field.
  const empty = await submitField(page, ".toolbar", "address", "127.0.0.9");
  await waitFor(async () => ((await empty.locator(".field-error").textContent().catch(() => "")) || "").length > 0, "no counter");
  await submitField(page, ".toolbar", "address", "127.0.0.3");
  await page.waitForSelector("li.counter[data-serial='C-3']", { timeout: 60000 });
  await waitFor(() => configured()["C-3"], "C-3 in the configuration");
  const row = await counterPanel(page, "C-3");
  await page.click(`${row} button.danger`);
  await waitFor(async () => (await page.locator("li.counter[data-serial='C-3']").count()) === 0, "row gone");
  await waitFor(() => !configured()["C-3"], "counter removed from the configuration");
  await page.context().close();
});

test("lines editor: draw a line by dragging, name it, save; the device gets normalised ends", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/counters/C-2");
  await page.click("button[role=tab]:has-text('Линии')");
  const canvas = page.locator("[data-test=lines-canvas]");
  await page.waitForSelector(".lines-side button.primary:not([disabled])");
  const before = await page.locator(".line-list li").count();
  const box = await canvas.boundingBox();
  // From (160, 120) to (480, 360) in 640 x 480 picture pixels.
  await page.mouse.move(box.x + box.width / 4, box.y + box.height / 4);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.move(box.x + (3 * box.width) / 4, box.y + (3 * box.height) / 4, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.locator(".line-list li").count(), before + 1);
  await page.fill("input[name=line-name]", "Касса");
  await page.selectOption("select[name=line-type]", "pass");
  await page.click(".lines-side button.primary");
  await page.waitForSelector(".notice.ok");
  const lines = (await state(sims[1])).lines;
  const line = lines.find((l) => l.name === "Касса");
  assert.ok(line, JSON.stringify(lines));
  assert.equal(line.type, "pass");
  for (const [got, want] of [[line.a.x, 0.25], [line.a.y, 0.25], [line.b.x, 0.75], [line.b.y, 0.75]]) {
    assert.ok(Math.abs(got - want) < 0.01, `${got} vs ${want}`);
  }
  // Two lines with one name are refused with the server's words.
  await page.click(".line-list li:first-child");
  await page.fill("input[name=line-name]", "Касса");
  await page.click(".lines-side button.primary");
  if (before > 0) {
    await waitFor(async () => (await page.textContent(".lines-side .field-error").catch(() => "")) ===
                  "Одинаковые названия линий запрещены", "duplicate refused");
  }
  await page.context().close();
});

test("firmware: shows the device's text and uploads a file with progress", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  await page.goto("/counters/C-1");
  await page.click("button[role=tab]:has-text('Прошивка')");
  await waitFor(async () => (await page.textContent("pre.firmware")).includes("firmware 1.0"), "firmware text");
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "fw-")), "update.bin");
  fs.writeFileSync(file, Buffer.alloc(256 * 1024, 7));
  await page.setInputFiles("input[type=file]", file);
  await page.click("form button:has-text('Загрузить')");
  await page.waitForSelector(".notice.ok");
  const device = await state(sims[0]);
  assert.notEqual(device.firmware, "firmware 1.0");
  await page.context().close();
});
