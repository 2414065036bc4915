// The shell, login, account and sessions screens in a real browser against a real tallyd.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, newPage, login, waitFor, ADMIN, PASSWORD } from "./harness.mjs";

let browser, server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("login is refused with the server's message, then accepted", async () => {
  const page = await newPage(browser, server);
  await page.goto("/");
  for (const [user, pass, message] of [
    [ADMIN, "wrong", "Неправильный логин/пароль"],
    [ADMIN.toUpperCase(), PASSWORD, "Неправильный логин/пароль"],
  ]) {
    await page.fill("input[name=username]", user);
    await page.fill("input[name=password]", pass);
    await page.click("form.login button");
    assert.equal((await page.textContent("form.login .field-error")).trim(), message);
  }
  await page.fill("input[name=password]", PASSWORD);
  await page.fill("input[name=username]", ADMIN);
  await page.click("form.login button");
  await page.waitForSelector("header.topbar");
  assert.equal((await page.textContent("header .user")).trim(), ADMIN);
  // A reload keeps the login: the page says IsAuth and shows the app at once.
  await page.reload();
  assert.equal(await page.getAttribute("body", "data-auth"), "true");
  await page.waitForSelector("header.topbar");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("logout ends the session and shows the login form, also after a reload", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.click("header button:has-text('Выйти')");
  await page.waitForSelector("form.login");
  await page.reload();
  assert.equal(await page.getAttribute("body", "data-auth"), "false");
  await page.waitForSelector("form.login");
  const status = await page.evaluate(async () => (await fetch("/api/session")).status);
  assert.equal(status, 403);
  await page.context().close();
});

test("a screen whose module does not load says so and offers a reload that brings it", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.route("**/static/js/settings.js*", (route) => route.abort());
  await page.click("nav a:has-text('Настройки')");
  const failed = await page.waitForSelector("[data-test=load-failed]");
  assert.match(await failed.textContent(), /Не удалось загрузить страницу\. .*обновите страницу/);
  assert.equal(await page.$("[data-test=smtp]"), null);
  await page.unroute("**/static/js/settings.js*");
  await page.click("[data-test=load-failed] button");
  await page.waitForSelector("[data-test=smtp]");
  assert.equal(await page.$("[data-test=load-failed]"), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("every changing request carries the CSRF token; without it the server answers 403", async () => {
  const page = await newPage(browser, server);
  const sent = [];
  page.on("request", (r) => r.method() !== "GET" && sent.push({ method: r.method(), url: r.url(), token: r.headers()["x-csrf-token"] }));
  await login(page);
  await page.click("nav a:has-text('Учётная запись')");
  await page.waitForSelector("[data-test=sessions] li");
  await page.click("[data-test=sessions] button");  // DELETE others, allowed with one session too
  const cookie = (await page.context().cookies()).find((c) => c.name === "_csrf").value;
  assert.ok(sent.length >= 1);
  for (const r of sent) assert.equal(r.token, cookie, `${r.method} ${r.url}`);

  // Strip the header from the next changing request: the server refuses it, the app
  // shows the login form with the server's words.
  await page.route("**/api/**", (route) => {
    const req = route.request();
    if (req.method() === "GET") return route.continue();
    const headers = { ...req.headers() };
    delete headers["x-csrf-token"];
    return route.continue({ headers });
  });
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/session/logout"));
  await page.click("header button:has-text('Выйти')");
  assert.equal((await answer).status(), 403);
  assert.equal((await (await answer).text()).trim(), "invalid csrf token");
  await page.waitForSelector("form.login");
  // The session itself is still valid: the refused logout changed nothing.
  await page.unroute("**/api/**");
  await page.reload();
  await page.waitForSelector("header.topbar");
  await page.context().close();
});

test("credentials change: wrong current password refused, right one takes effect", async () => {
  const page = await newPage(browser, server);
  await login(page);
  await page.goto("/account");
  const form = "[data-test=credentials]";
  await waitFor(async () => (await page.inputValue(`${form} input[name=username]`)) === ADMIN, "user name");
  const cases = [
    // current password, new user name, new password, message
    ["неверный", "boss", "новый-пароль", "Неверный пароль"],
    [PASSWORD, "boss", "", "Введите необходимые данные"],
  ];
  for (const [current, user, fresh, message] of cases) {
    await page.fill(`${form} input[name=username]`, user);
    await page.fill(`${form} input[name=password]`, current);
    await page.fill(`${form} input[name=newPassword]`, fresh);
    await page.click(`${form} button`);
    await waitFor(async () => (await page.textContent(`${form} .field-error`).catch(() => ""))?.trim() === message, message);
  }
  await page.fill(`${form} input[name=password]`, PASSWORD);
  await page.fill(`${form} input[name=newPassword]`, "новый-пароль");
  await page.click(`${form} button`);
  await page.waitForSelector(".notice.ok");
  assert.equal(await page.locator(`${form} .field-error`).count(), 0);

  await page.click("header button:has-text('Выйти')");
  await page.waitForSelector("form.login");
  await login(page, "boss", "новый-пароль");
  // Back to the old credentials for the other tests.
  await page.goto("/account");
  await waitFor(async () => (await page.inputValue(`${form} input[name=username]`)) === "boss", "user name");
  await page.fill(`${form} input[name=username]`, ADMIN);
  await page.fill(`${form} input[name=password]`, "новый-пароль");
  await page.fill(`${form} input[name=newPassword]`, PASSWORD);
  await page.click(`${form} button`);
  await page.waitForSelector(".notice.ok");
  await page.context().close();
});

test("sessions: two browsers listed, own marked; closing the others logs the second out", async () => {
  const first = await newPage(browser, server);
  const second = await newPage(browser, server);
  await login(first);
  await login(second);
  await second.goto("/account");
  await second.waitForSelector("[data-test=sessions] li:nth-child(2)");
  // The newest session comes first; it is the second browser's own.
  assert.match(await second.textContent("[data-test=sessions] li:nth-child(1)"), /этот сеанс/);
  assert.doesNotMatch(await second.textContent("[data-test=sessions] li:nth-child(2)"), /этот сеанс/);
  await first.goto("/account");
  await first.waitForSelector("[data-test=sessions] li.own:nth-child(2)");
  await first.click("[data-test=sessions] button:has-text('Закрыть остальные')");
  await first.waitForSelector(".notice.ok");
  assert.equal(await first.locator("[data-test=sessions] li").count(), 1);
  // The second browser's next request is refused, and the login form comes up.
  await second.click("[data-test=sessions] button:has-text('Закрыть остальные')");
  await second.waitForSelector("form.login");
  await first.context().close();
  await second.context().close();
});
