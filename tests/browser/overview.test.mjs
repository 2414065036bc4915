// The overview and the rooms' opening hours against a real tallyd whose database holds
// crossings written before the test looks: presets and steps in the query and the cards,
// several rooms summed (rates from the sums), the comparison's arrows and colours, a
// recorded collection gap hatched in the chart and told on hover, and the hours editor
// saving, reloading and showing the server's refusals.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { startServer, freePort, launchBrowser, newPage, login, waitFor } from "./harness.mjs";

let browser, server;

// Local (Europe/Moscow, the harness's zone) moments and dates.
const at = (d, h = 0, m = 0) => Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m).getTime() / 1000);
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const iso = (d) => d.toLocaleDateString("sv-SE");
const dotted = (d, h, m) => `${d.toLocaleDateString("ru-RU")} ${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}`;
const today = new Date(new Date().getFullYear(), new Date().getMonth(), new Date().getDate());
const thisMonday = addDays(today, -((today.getDay() + 6) % 7));
const lastMonday = addDays(thisMonday, -7), mondayBefore = addDays(thisMonday, -14);
const lastWednesday = addDays(lastMonday, 2);

// [serial, unix, line, type, count]: last week Зал has 10 + day entries (O-1) and five exits an
// hour later (O-2) a day, 20 passers-by (O-1); Кафе 4 entries on Tuesday. The week before: Зал
// 5 entries and 20 passers-by a day, Кафе 10 entries. Today: Зал 3 entries just after midnight.
const ROWS = [];
for (let day = 0; day < 7; ++day) {
  const d = addDays(lastMonday, day), b = addDays(mondayBefore, day);
  for (let i = 0; i < 10 + day; ++i) ROWS.push(["O-1", at(d, 10, i), "Вход", "gate", 1]);
  for (let i = 0; i < 5; ++i) ROWS.push(["O-2", at(d, 11, i), "Вход", "gate", -1]);
  for (let i = 0; i < 20; ++i) ROWS.push(["O-1", at(d, 14, i), "Улица", "pass", 1], ["O-1", at(b, 14, i), "Улица", "pass", 1]);
  for (let i = 0; i < 5; ++i) ROWS.push(["O-1", at(b, 10, i), "Вход", "gate", 1]);
}
for (let i = 0; i < 4; ++i) ROWS.push(["O-3", at(addDays(lastMonday, 1), 15, i), "Вход", "gate", 1]);
for (let i = 0; i < 10; ++i) ROWS.push(["O-3", at(addDays(mondayBefore, 3), 15, i), "Вход", "gate", 1]);
for (let i = 0; i < 3; ++i) ROWS.push(["O-1", at(today, 0, 1 + i), "Вход", "gate", 1]);
// O-1 was not collected last Wednesday from 12:00 to 12:20.
const GAP = ["O-1", at(lastWednesday, 12, 0), at(lastWednesday, 12, 20)];

const enteredIn = (from, to, rooms = ["O-1", "O-2", "O-3"]) => ROWS.filter(([s, t, , type, c]) =>
  rooms.includes(s) && type === "gate" && c > 0 && t >= at(from) && t < at(addDays(to, 1))).length;

function sql(statement) {
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", path.join(server.dir, "database", "tallyd.db"), statement]);
}

before(async () => {
  const counter = (serial, room, lines) => ({ Room: room, Name: `Счётчик ${serial}`, SerialNumber: serial, IPAddress: "127.0.0.1",
    Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: lines });
  // Nothing listens on the counters' port: the crossings are the ones written here.
  server = await startServer({ CounterPort: String(await freePort()), Counters: {
    "O-1": counter("O-1", "Зал", { "Вход": "gate", "Улица": "pass" }),
    "O-2": counter("O-2", "Зал", { "Вход": "gate" }),
    "O-3": counter("O-3", "Кафе", { "Вход": "gate" }),
  } });
  sql("begin; " + ROWS.map(([s, t, l, type, c]) =>
    `insert into intersects (counter_id, time_in, line_name, type, count) values ('${s}', ${t}, '${l}', '${type}', ${c});`).join("") +
    `insert into collection_gaps (counter_id, from_time, to_time) values ('${GAP[0]}', ${GAP[1]}, ${GAP[2]}); commit;`);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// The page at the overview, recording the analytics queries it sends.
async function openOverview() {
  const page = await newPage(browser, server);
  page.queries = [];
  page.on("request", (r) => r.url().includes("/api/analytics?") && page.queries.push(new URL(r.url()).searchParams));
  await login(page);
  await page.waitForSelector("[data-test=cards]");
  return page;
}

const card = (page, measure) => page.locator(`[data-test=cards] [data-measure=${measure}]`);
const cardValue = async (page, measure) => (await card(page, measure).locator(".value").textContent()).trim();
const lastQuery = (page) => page.queries.at(-1);

async function settle(page, check, what) {
  await waitFor(async () => { try { return await check(); } catch { return false; } }, what, 10000);
}

test("presets and steps choose the query; the cards follow; rooms are summed with rates from the sums", async () => {
  const page = await openOverview();
  assert.equal(await page.locator("nav a.active").textContent(), "Обзор");
  const sunday = (monday) => addDays(monday, 6);
  const monthEnd = (d) => new Date(d.getFullYear(), d.getMonth() + 1, 0);
  const firstOf = (d) => new Date(d.getFullYear(), d.getMonth(), 1);
  const lastMonth = new Date(today.getFullYear(), today.getMonth() - 1, 1);
  for (const [preset, from, to, step] of [
    ["Сегодня", today, today, "hour"],
    ["Эта неделя", thisMonday, sunday(thisMonday), "day"],
    ["Прошлая неделя", lastMonday, sunday(lastMonday), "day"],
    ["Этот месяц", firstOf(today), monthEnd(today), "day"],
    ["Прошлый месяц", lastMonth, monthEnd(lastMonth), "day"],
  ]) {
    await page.click(`[data-test=presets] button:has-text('${preset}')`);
    await settle(page, async () => {
      const q = lastQuery(page);
      return q.get("from") === iso(from) && q.get("to") === iso(to) && q.get("step") === step && !q.has("room") &&
        (await cardValue(page, "enters")) === String(enteredIn(from, to));
    }, `${preset}: ${iso(from)}–${iso(to)} by ${step}, ${enteredIn(from, to)} entries`);
  }

  // A custom period takes days, weeks beyond two months, months beyond a year; the step can be changed.
  await page.click("[data-test=presets] button:has-text('Период…')");
  for (const [days, step] of [[10, "day"], [100, "week"], [400, "month"]]) {
    await page.fill("input[name=from]", iso(addDays(today, -days)));
    await page.fill("input[name=to]", iso(today));
    await settle(page, () => lastQuery(page).get("step") === step && lastQuery(page).get("from") === iso(addDays(today, -days)),
                 `${days} days by ${step}`);
  }
  assert.equal(await page.locator("select[name=step] option[value=hour]").isDisabled(), true);
  await page.selectOption("select[name=step]", "week");
  await settle(page, () => lastQuery(page).get("step") === "week", "the chosen step");

  // Last week, Зал and Кафе: entries summed, capture rate from the sums (95 / (95 + 140)),
  // not the mean of the rooms' rates (39 % and 100 %).
  await page.click("[data-test=presets] button:has-text('Прошлая неделя')");
  await settle(page, async () => (await cardValue(page, "enters")) === "95", "last week's entries");
  assert.equal(await cardValue(page, "passed"), "140");
  assert.equal(await cardValue(page, "exits"), "35");
  assert.equal(await cardValue(page, "capture_rate"), "40,4 %");
  assert.equal(await page.locator("[data-test=room-table] tr[data-room='Зал'] td[data-measure=enters]").textContent(), "91");
  assert.equal(await page.locator("[data-test=room-table] tr[data-room='Кафе'] td[data-measure=capture_rate]").textContent(), "100 %");
  // One room unchecked: the query names the other, the cards are that room's.
  await page.uncheck("[data-test=rooms] input[value='Кафе']");
  await settle(page, async () => lastQuery(page).getAll("room").join() === "Зал" && (await cardValue(page, "enters")) === "91",
               "Зал alone");
  assert.equal(await page.locator("[data-test=room-table] tbody tr").count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a period with a collection gap is hatched, and hovering it names the counter and the times", async () => {
  const page = await openOverview();
  await page.click("[data-test=presets] button:has-text('Прошлая неделя')");
  const canvas = page.locator(".overview-chart canvas");
  await settle(page, async () => (await canvas.getAttribute("data-hatched")) === "2", "Wednesday hatched");
  // 20 minutes lost of two rooms' week of open time.
  assert.equal(await cardValue(page, "complete"), "99,9 %");

  // The hatch is painted: its colours in Wednesday's column, not in Monday's.
  const hatchPixels = (i) => page.evaluate((i) => {
    const c = document.querySelector(".overview-chart canvas"), chart = window.Chart.getChart(c);
    const x = Math.round(chart.scales.x.getPixelForValue(i) * devicePixelRatio);
    const y = Math.round((chart.chartArea.top + 6) * devicePixelRatio);
    const px = c.getContext("2d").getImageData(x - 8, y, 16, 16).data;
    let n = 0;
    for (let k = 0; k < px.length; k += 4) if (px[k] > 200 && px[k + 1] > 140 && px[k + 2] < 120) ++n; // #e0a050
    return n;
  }, i);
  assert.ok((await hatchPixels(2)) > 10);
  assert.equal(await hatchPixels(0), 0);

  const hover = async (i) => {
    const box = await canvas.boundingBox();
    const x = await page.evaluate((i) => window.Chart.getChart(document.querySelector(".overview-chart canvas")).scales.x.getPixelForValue(i), i);
    await page.mouse.move(box.x + x, box.y + box.height / 2);
    return page.locator("[data-test=tip]");
  };
  const tip = await hover(2);
  await settle(page, async () => (await tip.textContent()).includes("Перерывы"), "the tip of Wednesday");
  const text = await tip.textContent();
  assert.match(text, /ср \d\d\.\d\d/);
  assert.ok(text.includes(`Счётчик O-1 (Зал): ${dotted(lastWednesday, 12, 0)} – ${dotted(lastWednesday, 12, 20)}`), text);
  assert.match(text, /Полнота данных: 99,3 %/); // 20 of the two rooms' 2 × 1440 minutes
  const monday = await hover(0);
  await settle(page, async () => /пн \d\d\.\d\d/.test(await monday.textContent()), "the tip of Monday");
  assert.doesNotMatch(await monday.textContent(), /Перерывы|Полнота/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the comparison shows each change with its arrow and colour; entries outside hours rising is bad", async () => {
  const page = await openOverview();
  // Зал opens at 11:00: its morning entries (10:00 on) are outside hours.
  const daily = [["11:00", "21:00"]];
  await page.evaluate(async (daily) => {
    const { api } = await import("app/api");
    await api.roomSettingsSave("Зал", { hours: { weekly: Object.fromEntries(["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
      .map((d) => [d, daily])) } });
  }, daily);
  await page.click("[data-test=presets] button:has-text('Прошлая неделя')");
  await page.selectOption("select[name=compare]", "previous");
  await settle(page, async () => lastQuery(page).get("compare") === "previous" &&
                 (await page.locator("[data-test=cards] [data-test=change]").count()) === 8, "changes on the cards");
  assert.match(await page.textContent("[data-test=compared]"), new RegExp(addDays(mondayBefore, 6).toLocaleDateString("ru-RU")));
  // [measure, change, colour]: 95 against 45 entries, 35 exits against none, 140 passers-by both weeks,
  // 91 entries outside hours against 35.
  for (const [measure, text, colour] of [
    ["enters", "▲ 111,1 %", "good"], ["exits", "—", "flat"], ["passed", "0 %", "flat"], ["outside_hours", "▲ 160 %", "bad"],
  ]) {
    const change = card(page, measure).locator("[data-test=change]");
    assert.equal((await change.textContent()).split(" · ")[0], text, measure);
    assert.match(await change.getAttribute("class"), new RegExp(`\\b${colour}\\b`), measure);
  }
  // Кафе went from 10 entries to 4: down, red; the rooms' changes agree with the server's own.
  const cafe = page.locator("[data-test=room-table] tr[data-room='Кафе'] td[data-measure=enters] .change");
  assert.equal(await cafe.textContent(), "▼ 60 %");
  assert.match(await cafe.getAttribute("class"), /\bbad\b/);
  const answer = await page.evaluate(async (q) => (await fetch("/api/analytics?" + q)).json(), lastQuery(page).toString());
  const hall = answer.rooms.find((r) => r.room === "Зал");
  const pct = Math.abs(hall.change.enters.pct).toLocaleString("ru-RU", { maximumFractionDigits: 1 });
  assert.equal(await page.textContent("[data-test=room-table] tr[data-room='Зал'] td[data-measure=enters] .change"), `▲ ${pct} %`);
  // The compared week is drawn as a second, dashed line.
  const dashed = await page.evaluate(() => window.Chart.getChart(document.querySelector(".overview-chart canvas")).data.datasets
    .map((d) => [d.data.length, (d.borderDash || []).length > 0]));
  assert.deepEqual(dashed, [[7, false], [7, true]]);
  await page.evaluate(async () => (await import("app/api")).api.roomSettingsSave("Зал", {}));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("opening hours: saved, shown again after a reload, refusals told; cleared", async () => {
  const page = await newPage(browser, server);
  page.on("dialog", (d) => d.accept());
  await login(page);
  const settings = () => page.evaluate(async () => (await fetch("/api/counters/rooms/%D0%9A%D0%B0%D1%84%D0%B5/settings")).json());
  const open = async () => {
    await page.goto("/counters");
    await page.click("section[data-room='Кафе'] .room-head button:has-text('Часы работы')");
    await page.waitForSelector("[data-test=hours]");
    return page.locator("[data-test=hours]");
  };
  let form = await open();
  assert.match(await form.textContent(), /не заданы/);
  const day = (d) => form.locator(`[data-day=${d}]`);
  await day("mon").locator("button:has-text('+ интервал')").click();
  await day("mon").locator("input[name=from]").fill("10:00");
  await day("mon").locator("input[name=to]").fill("22:00");
  await day("mon").locator("button:has-text('на все дни')").click();
  await day("sun").locator("button[aria-label='Убрать интервал']").click();
  await day("fri").locator("button:has-text('+ интервал')").click();
  await day("fri").locator("input[name=from]").nth(1).fill("23:00");
  await day("fri").locator("input[name=to]").nth(1).fill("02:00");
  await form.locator("button:has-text('Добавить особый день')").click();
  await form.locator("[data-exception='0'] input[name=date]").fill("2027-01-01");
  await form.locator("button:has-text('Добавить особый день')").click();
  await form.locator("[data-exception='1'] input[name=date]").fill("2026-12-31");
  await form.locator("[data-exception='1'] button:has-text('+ интервал')").click();
  await form.locator("[data-exception='1'] input[name=to]").fill("16:00");
  await form.locator("button:has-text('Сохранить')").click();
  await page.waitForSelector(".notice.ok:has-text('Часы работы сохранены')");
  const week = ["10:00", "22:00"];
  const expected = { hours: {
    weekly: { mon: [week], tue: [week], wed: [week], thu: [week], fri: [week, ["23:00", "02:00"]], sat: [week], sun: [] },
    exceptions: [{ date: "2026-12-31", intervals: [["09:00", "16:00"]] }, { date: "2027-01-01", intervals: [] }],
  } };
  assert.deepEqual(await settings(), expected);

  // A reload shows what is stored (the exceptions in date order).
  await page.reload();
  form = await open();
  const values = async (scope) => Promise.all((await scope.locator("input").all()).map((i) => i.inputValue()));
  assert.deepEqual(await values(day("fri")), ["10:00", "22:00", "23:00", "02:00"]);
  assert.deepEqual(await values(day("sun")), []);
  assert.match(await day("sun").textContent(), /закрыто/);
  assert.deepEqual(await values(form.locator("[data-exception='0']")), ["2026-12-31", "09:00", "16:00"]);
  assert.deepEqual(await values(form.locator("[data-exception='1']")), ["2027-01-01"]);

  // Refusals come as notices; the form keeps what was typed and the stored hours stay.
  for (const [from, to, message] of [["12:00", "13:00", "Интервалы одного дня пересекаются"], ["25:00", "26:00", "Неверное время: 25:00"]]) {
    await day("tue").locator("button:has-text('+ интервал')").click();
    await day("tue").locator("input[name=from]").nth(1).fill(from);
    await day("tue").locator("input[name=to]").nth(1).fill(to);
    await form.locator("button:has-text('Сохранить')").click();
    await page.waitForSelector(`.notice.error:has-text('${message}')`);
    assert.deepEqual(await values(day("tue")), ["10:00", "22:00", from, to]);
    assert.deepEqual(await settings(), expected);
    await day("tue").locator("button[aria-label='Убрать интервал']").nth(1).click();
    await page.click(".notice.error button");
  }

  await form.locator("button:has-text('Очистить')").click();
  await page.waitForSelector(".notice.ok:has-text('Часы работы удалены')");
  assert.deepEqual(await settings(), {});
  assert.match(await form.textContent(), /не заданы/);
  if (process.env.TALLY_SCREENSHOT) await page.screenshot({ path: process.env.TALLY_SCREENSHOT });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
