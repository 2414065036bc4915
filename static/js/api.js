// The server's JSON API: every call sends the session cookie, and every call that changes
// data also sends the CSRF token the server handed out (cookie "_csrf", header X-CSRF-Token).
// A failed call throws ApiError with the server's own message; a 403 also tells the
// listeners registered with onForbidden, so the shell can show the login form.

const CSRF_COOKIE = "_csrf";
const CSRF_HEADER = "X-CSRF-Token";
const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS", "TRACE"]);

export class ApiError extends Error {
  constructor(status, message) {
    super(message || `Ошибка ${status}`);
    this.status = status;
  }
}

let lastToken = "";
const forbiddenListeners = new Set();

export function onForbidden(listener) {
  forbiddenListeners.add(listener);
  return () => forbiddenListeners.delete(listener);
}

export function csrfToken() {
  for (const part of document.cookie.split(";")) {
    const [name, ...rest] = part.trim().split("=");
    if (name === CSRF_COOKIE) return decodeURIComponent(rest.join("="));
  }
  return lastToken;
}

// Sends one request. `body` may be a plain object (sent as JSON), FormData or undefined.
// Returns the Response of a 2xx answer; throws ApiError otherwise.
export async function request(method, path, { body, signal, headers = {} } = {}) {
  const init = { method, headers: { ...headers }, credentials: "same-origin", signal };
  if (!SAFE_METHODS.has(method)) init.headers[CSRF_HEADER] = csrfToken();
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err.name === "AbortError") throw err;
    throw new ApiError(0, "Сервер недоступен");
  }
  const token = res.headers.get(CSRF_HEADER);
  if (token) lastToken = token;
  if (res.ok) return res;
  const text = (await res.text()).trim();
  if (res.status === 403) forbiddenListeners.forEach((f) => f());
  throw new ApiError(res.status, text || res.statusText);
}

async function json(method, path, opts) {
  const res = await request(method, path, opts);
  const text = await res.text();
  return text ? JSON.parse(text) : null;
}

async function text(method, path, opts) {
  return (await request(method, path, opts)).text();
}

const seg = encodeURIComponent;

export const api = {
  // session and account
  session: () => json("GET", "/api/session"),
  login: (Username, Password) => json("POST", "/api/session/login", { body: { Username, Password } }),
  logout: () => text("POST", "/api/session/logout"),
  sessions: () => json("GET", "/api/session/all"),
  closeOtherSessions: () => text("DELETE", "/api/session/others"),
  editAuth: (Username, Password, NewPassword) =>
    text("PUT", "/api/session/auth", { body: { Username, Password, NewPassword } }),

  // counters and rooms
  counters: () => json("GET", "/api/counters"),
  search: () => json("POST", "/api/counters/search"),
  searchAddress: (address) => json("POST", `/api/counters/search/${seg(address)}`),
  roomDurations: () => json("GET", "/api/counters/rooms/durations"),
  liveDays: () => json("GET", "/api/counters/live-days"),
  roomDelete: (name) => text("DELETE", `/api/counters/rooms/${seg(name)}`),
  roomRename: (name, to) => text("PUT", `/api/counters/rooms/${seg(name)}/rename`, { body: { name: to } }),
  roomSettings: (name) => json("GET", `/api/counters/rooms/${seg(name)}/settings`),
  roomSettingsSave: (name, settings) => json("PUT", `/api/counters/rooms/${seg(name)}/settings`, { body: settings }),
  roomDisplays: (name) => json("GET", `/api/counters/rooms/${seg(name)}/displays`),
  roomDisplayCreate: (name) => json("POST", `/api/counters/rooms/${seg(name)}/displays`),
  displayRevoke: (id) => text("DELETE", `/api/displays/${seg(id)}`),
  counterRemove: (serial) => text("DELETE", `/api/counters/${seg(serial)}`),
  counterSetRoom: (serial, room) => text("PUT", `/api/counters/${seg(serial)}/room-set`, { body: { name: room } }),
  counterLogin: (serial, user, pass) => text("POST", `/api/counters/${seg(serial)}/login`, { body: { user, pass } }),
  counterSetAuth: (serial, user, pass) => text("PUT", `/api/counters/${seg(serial)}/auth`, { body: { user, pass } }),
  counterCheck: (serial) => json("GET", `/api/counters/${seg(serial)}/check`),
  counterRename: (serial, name) => text("PUT", `/api/counters/${seg(serial)}/rename`, { body: { name } }),
  counterLines: (serial) => json("GET", `/api/counters/${seg(serial)}/lines`),
  counterSaveLines: (serial, lines) => text("PUT", `/api/counters/${seg(serial)}/lines`, { body: lines }),
  counterFirmware: (serial) => text("GET", `/api/counters/${seg(serial)}/firmware`),
  videoUrl: (serial) => `/api/counters/${seg(serial)}/video`,
  heatmapUrl: (serial) => `/api/counters/${seg(serial)}/heatmap?t=${Date.now()}`,

  // occupancy: the people inside each room now
  occupancy: () => json("GET", "/api/occupancy"),
  occupancySet: (room, inside) => json("PUT", `/api/occupancy/${seg(room)}`, { body: { inside } }),
  occupancyCorrections: (room) => json("GET", `/api/occupancy/${seg(room)}/corrections`),

  // analytics: `query` is a URLSearchParams (rooms repeat as "room")
  analytics: (query, signal) => json("GET", `/api/analytics?${query}`, { signal }),

  // reports and mail
  reportFilter: () => json("GET", "/api/reports/filter"),
  reportCreate: (from, to, filter, signal) => json("POST", "/api/reports", { body: { from, to, filter }, signal }),
  reportHeatmaps: (id, signal) => json("GET", `/api/reports/${id}/heatmap`, { signal }),
  reportExportUrl: (id, format) => `/api/reports/${id}/export/${seg(format)}`,
  reportSend: (id, email, formats) => text("POST", `/api/reports/${id}/send`, { body: { email, formats } }),
  autoReports: () => json("GET", "/api/reports/auto"),
  autoReportsSave: (list) => text("PUT", "/api/reports/auto", { body: list }),
  scheduleOverviews: () => json("GET", "/api/reports/auto/overviews"),
  scheduleOverviewsSave: (list) => json("PUT", "/api/reports/auto/overviews", { body: list }),
  // access for other programs: API tokens and webhooks
  tokens: () => json("GET", "/api/tokens"),
  tokenCreate: (name) => json("POST", "/api/tokens", { body: { name } }),
  tokenRevoke: (id) => text("DELETE", `/api/tokens/${seg(id)}`),
  webhooks: () => json("GET", "/api/webhooks"),
  webhooksSave: (list) => text("PUT", "/api/webhooks", { body: list }),
  webhookDeliveries: () => json("GET", "/api/webhooks/deliveries"),

  smtp: () => json("GET", "/api/smtp"),
  smtpSave: (Username, Password, Server) => text("PUT", "/api/smtp", { body: { Username, Password, Server } }),
};

// Uploads a file with progress (fetch cannot report upload progress). Resolves with the
// answer text; rejects with ApiError.
export function upload(path, field, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.setRequestHeader(CSRF_HEADER, csrfToken());
    xhr.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) return resolve(xhr.responseText);
      if (xhr.status === 403) forbiddenListeners.forEach((f) => f());
      reject(new ApiError(xhr.status, xhr.responseText.trim() || xhr.statusText));
    };
    xhr.onerror = () => reject(new ApiError(0, "Сервер недоступен"));
    const form = new FormData();
    form.append(field, file, file.name);
    xhr.send(form);
  });
}
