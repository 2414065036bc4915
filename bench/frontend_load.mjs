// Front-end figures in Chromium against a real tallyd with one tallyd-sim counter:
//  - bytes over the wire for the first load of the logged-in page and for a reload
//    (304s for unchanged files), and their ratio;
//  - time from "Построить отчёт" to the drawn chart of a month's report (the counter's last
//    30 days, collected whole before anything is timed), against the bare API call for the
//    same report in the same page (baseline), as a ratio: as the driver sees it (its click and
//    polling included), and in the page from the click event to the first frame with the chart.
//   node bench/frontend_load.mjs [runs, default 5]
import { startServer, startSim, freePort, launchBrowser, newPage, login, waitFor } from "../tests/browser/harness.mjs";

const runs = Number(process.argv[2] || 5);
const port = await freePort();
const now = Math.floor(Date.now() / 1000);
const days = 30;
const sim = await startSim(["--address", "127.0.0.1", "--port", String(port), "--serial", "B-1", "--rate", "60",
                            "--start", String(now - days * 86400), "--no-control"]);
// The shortest pause and the simulator's largest page, so that the month arrives in a minute or two.
const server = await startServer({ CounterPort: String(port), CounterCollectTimeout: 1000, CounterCollectPage: 1000,
  Counters: { "B-1": { Room: "Зал", Name: "Вход", SerialNumber: "B-1", IPAddress: "127.0.0.1",
                       Auth: { Check: true, Username: "admin", Password: "admin" }, Lines: {} } } });
const browser = await launchBrowser();
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function bytesOf(page, action, fresh = false) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  if (fresh) await cdp.send("Network.clearBrowserCache");
  let total = 0, count = 0;
  cdp.on("Network.loadingFinished", (e) => { total += e.encodedDataLength; count++; });
  await action();
  await page.waitForLoadState("networkidle");
  await cdp.detach();
  return { total, count };
}

try {
  const page = await newPage(browser, server);
  await login(page);
  // What the screen after login still loads (the overview's chart library) is not the first load.
  await page.waitForLoadState("networkidle");
  const first = await bytesOf(page, () => page.goto("/today"), true);
  const again = await bytesOf(page, () => page.reload());
  console.log(`first load: ${first.total} bytes in ${first.count} answers; reload: ${again.total} bytes in ${again.count}; ` +
              `reload/first = ${(again.total / first.total).toFixed(3)}`);

  await page.goto("/reports");
  await page.waitForSelector("[data-test=filter] label.tri");
  await page.fill("input[name=from]", new Date((now - days * 86400) * 1000).toLocaleDateString("sv-SE"));
  // The whole month collected before anything is timed, so that every run builds the same report.
  await waitFor(async () => page.evaluate(async () => {
    const live = await (await fetch("/api/counters/live-days")).json();
    return Object.values(live).length > 0 && Object.values(live).every((d) => d.caught_up);
  }), "collected month", 600000);
  const ui = [], apiOnly = [], inPage = [];
  for (let i = 0; i < runs; i++) {
    apiOnly.push(await page.evaluate(async (from) => {
      const filter = await (await fetch("/api/reports/filter")).json();
      const token = document.cookie.match(/_csrf=([^;]+)/)[1];
      const t0 = performance.now();
      const r = await fetch("/api/reports", { method: "POST", headers: { "X-CSRF-Token": token, "Content-Type": "application/json" },
                                              body: JSON.stringify({ from, to: Math.floor(Date.now() / 1000) + 86400, filter }) });
      await r.json();
      return performance.now() - t0;
    }, now - days * 86400));
    await page.reload();
    await page.waitForSelector("[data-test=filter] label.tri");
    await page.fill("input[name=from]", new Date((now - days * 86400) * 1000).toLocaleDateString("sv-SE"));
    // In the page: from the click event to the first animation frame that finds the chart
    // drawn (the driver's own latency, in the figure above, left out).
    await page.evaluate(() => {
      window.__firstChart = new Promise((resolve) => {
        document.addEventListener("click", (e) => {
          const poll = () => {
            const c = document.querySelector(".chart-box canvas");
            if (c && window.Chart && window.Chart.getChart(c)) resolve(performance.now() - e.timeStamp);
            else requestAnimationFrame(poll);
          };
          poll();
        }, { capture: true, once: true });
      });
    });
    const t0 = Date.now();
    await page.click("button:has-text('Построить отчёт')");
    await page.waitForFunction(() => {
      const c = document.querySelector(".chart-box canvas");
      return c && window.Chart && window.Chart.getChart(c);
    });
    ui.push(Date.now() - t0);
    inPage.push(await page.evaluate(() => window.__firstChart));
  }
  const firstRun = ui[0];
  const u = median([...ui]), a = median([...apiOnly]);
  console.log(`time to first chart: median ${u} ms over ${runs} runs; bare API call ${a.toFixed(0)} ms; ` +
              `chart/API = ${(u / a).toFixed(2)} (first run, Chart.js loading included: ${firstRun} ms)`);
  const p = median([...inPage]);
  console.log(`in the page, click event to the frame with the chart: median ${p.toFixed(0)} ms; ` +
              `chart/API = ${(p / a).toFixed(2)} (first run: ${inPage[0].toFixed(0)} ms)`);
} finally {
  await browser.close();
  await server.stop();
  await sim.stop();
}
