// The public display of one room (template/display.html at /display/<token>): a page for a
// screen at the entrance, opened without a login. It shows only what its stream sends: the
// room's name, the people inside, the capacity and whether to come in. It stands alone, with
// no library and nothing else of the front-end.
(() => {
  "use strict";

  const SIGNS = { normal: "Входите", warning: "Почти заполнено", full: "Подождите, пожалуйста" };
  const GONE = "Ссылка больше не действует";
  const RETRY_MS = 5000;
  const eventsUrl = location.pathname.replace(/\/+$/, "") + "/events";
  const el = (id) => document.getElementById(id);
  const number = (n) => Number(n).toLocaleString("ru-RU");
  let source = null;
  let ended = false;

  function show(d) {
    const state = Object.prototype.hasOwnProperty.call(SIGNS, d.state) ? d.state : "normal";
    document.body.dataset.state = state;
    el("room").textContent = d.room || "";
    el("sign").textContent = SIGNS[state];
    el("inside").textContent = Number.isFinite(d.inside) ? number(d.inside) : "—";
    el("capacity").textContent = Number.isFinite(d.capacity_max) ? ` из ${number(d.capacity_max)}` : "";
    document.title = d.room ? `${d.room}: ${SIGNS[state]}` : SIGNS[state];
  }

  // The last figures stay on the screen while the connection is down; only the mark says so.
  const offline = (on) => { el("offline").hidden = !on; };

  // The link was revoked (or never existed): nothing of the room stays on the screen.
  function end() {
    ended = true;
    if (source) source.close();
    source = null;
    document.body.dataset.state = "revoked";
    el("room").textContent = el("inside").textContent = el("capacity").textContent = "";
    el("sign").textContent = document.title = GONE;
    offline(false);
  }

  // EventSource closes for good on any answer but a stream and does not say which: one plain
  // request tells a link that is gone (404) from a server that is away or restarting.
  async function whyClosed() {
    try {
      const stop = new AbortController();
      const res = await fetch(eventsUrl, { signal: stop.signal, cache: "no-store" });
      stop.abort();
      if (res.status === 404) return end();
    } catch {
      // unreachable: try again below
    }
    setTimeout(connect, RETRY_MS);
  }

  function connect() {
    if (ended) return;
    const es = new EventSource(eventsUrl);
    source = es;
    es.addEventListener("open", () => offline(false));
    es.addEventListener("display", (e) => {
      let d;
      try { d = JSON.parse(e.data); } catch { return; }
      offline(false);
      show(d);
    });
    es.addEventListener("revoked", end);
    es.addEventListener("error", () => {
      if (ended || source !== es) return;
      offline(true);
      if (es.readyState === EventSource.CLOSED) {
        source = null;
        whyClosed();
      }
    });
  }

  connect();
})();
