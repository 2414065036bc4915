// The live figures pushed by the server (GET /api/events, event "live"): the counters with
// today's counts, the rooms' visit durations, the counters' live days, the rooms' occupancy and
// today's alerts. Every event carries the whole state, so a reconnect needs nothing else.
//
// One EventSource serves every screen: useLive() in a component's setup opens it when the
// first such component mounts and closes it when the last one unmounts (so it is open only
// while a live screen shows, which is only while logged in). When EventSource is missing or
// keeps failing, the same figures are polled slowly until the stream answers again; the poll
// also notices an ended session (a 403 tells the shell through app/api).
import { reactive, onMounted, onUnmounted } from "vue";
import { api } from "app/api";

const EVENTS_URL = "/api/events";
const POLL_MS = 15000;
// Failed attempts in a row (EventSource retries by itself every 3 s) before polling starts.
const FAILURES_BEFORE_POLL = 3;
const SLOW = "Обновления не приходят сами: цифры обновляются раз в 15 секунд";

export const live = reactive({
  counters: null, // null until the first figures arrive
  durations: {},
  liveDays: {},
  occupancy: [],
  alerts: [],
  streaming: false, // the stream is connected
  error: "", // why the figures may be stale; "" when they are current
});

let users = 0;
let source = null;
let failures = 0;
let pollTimer = 0;

function apply(state) {
  live.counters = state.counters || [];
  live.durations = state.durations || {};
  live.liveDays = state.live_days || {};
  live.occupancy = state.occupancy || [];
  live.alerts = state.alerts || [];
}

function onLive(event) {
  let state;
  try { state = JSON.parse(event.data); } catch { return; }
  apply(state);
  failures = 0;
  live.streaming = true;
  live.error = "";
  stopPolling();
}

function onError() {
  live.streaming = false;
  ++failures;
  // CLOSED: the server refused the stream (an ended session, an older server); it is not
  // retried by the browser, so the poll takes over and reopens it now and then.
  if (source && source.readyState === EventSource.CLOSED) {
    source = null;
    startPolling();
  } else if (failures >= FAILURES_BEFORE_POLL) {
    startPolling();
  }
}

function openStream() {
  if (source || typeof EventSource === "undefined") return;
  source = new EventSource(EVENTS_URL);
  source.addEventListener("live", onLive);
  source.addEventListener("error", onError);
}

function closeStream() {
  if (!source) return;
  source.close();
  source = null;
  live.streaming = false;
}

// The alerts come only with the stream: a poll keeps the last ones it gave.
async function poll() {
  try {
    // A server without occupancy still gives the counts.
    const [counters, durations, liveDays, occupancy] = await Promise.all([api.counters(), api.roomDurations(),
      api.liveDays(), api.occupancy().catch((err) => (err.status === 404 ? [] : Promise.reject(err)))]);
    apply({ counters, durations, live_days: liveDays, occupancy, alerts: live.alerts });
    live.error = typeof EventSource === "undefined" ? "" : SLOW;
  } catch (err) {
    live.error = err.message;
  }
  if (users && !live.streaming) openStream();
}

function startPolling() {
  if (pollTimer || !users) return;
  poll();
  pollTimer = setInterval(() => document.hidden || poll(), POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = 0;
}

function subscribe() {
  if (users++) return;
  failures = 0;
  if (typeof EventSource === "undefined") startPolling(); else openStream();
}

function unsubscribe() {
  if (--users) return;
  closeStream();
  stopPolling();
}

// The live state for a component: the stream is open while the component is mounted.
export function useLive() {
  onMounted(subscribe);
  onUnmounted(unsubscribe);
  return live;
}
