// The administrator's front-end: the page shell (navigation, login, messages) and the
// screens, each a module of its own under js/. The module addresses come from the import
// map of template/index.html, which stamps them with this file's version.
// The stamp below follows every front-end file (scripts/stamp-frontend.sh), so that a change
// to any of them changes this file and with it the version the page asks for.
// frontend-stamp: f2a9f6feda347fcd
import { createApp, reactive, defineAsyncComponent } from "vue";
import { api, onForbidden } from "app/api";
import { route, go } from "app/util";
import { notice, Notices } from "app/notices";
import { LoginForm, AccountScreen } from "app/account";

// Shown in place of a screen whose module did not load (the connection dropped, the server
// restarted with a newer front-end): a reload asks for the page's current modules again.
const ScreenLoadFailed = {
  setup: () => ({ reload: () => location.reload() }),
  template: `
    <div class="card load-failed" data-test="load-failed">
      <p>Не удалось загрузить страницу. Проверьте связь с сервером и обновите страницу.</p>
      <button @click="reload">Обновить страницу</button>
    </div>`,
};

// Each screen's module is loaded when the screen is first shown, so that the first page
// loads only what it shows.
function screenModule(load, name) {
  return defineAsyncComponent({
    loader: () => load().then((module) => module[name]),
    errorComponent: ScreenLoadFailed,
  });
}
const OverviewScreen = screenModule(() => import("app/overview"), "OverviewScreen");
const TodayScreen = screenModule(() => import("app/today"), "TodayScreen");
const CountersScreen = screenModule(() => import("app/counters"), "CountersScreen");
const CounterScreen = screenModule(() => import("app/counter"), "CounterScreen");
const ReportsScreen = screenModule(() => import("app/reports"), "ReportsScreen");
const SettingsScreen = screenModule(() => import("app/settings"), "SettingsScreen");

const session = reactive({ auth: document.body.dataset.auth === "true", username: "" });
onForbidden(() => { session.auth = false; });

const NAV = [
  ["overview", "Обзор"],
  ["today", "Сегодня"],
  ["counters", "Счётчики"],
  ["reports", "Отчёты"],
  ["settings", "Настройки"],
  ["account", "Учётная запись"],
];

const Shell = {
  components: { LoginForm, Notices, OverviewScreen, TodayScreen, CountersScreen, CounterScreen, ReportsScreen, SettingsScreen, AccountScreen },
  setup() {
    async function logout() {
      try { await api.logout(); } catch (err) { if (err.status !== 403) return notice.error(err.message); }
      session.auth = false;
      session.username = "";
    }
    function loggedIn(name) {
      session.auth = true;
      session.username = name;
    }
    if (session.auth) api.session().then((s) => { session.username = s.Username; }).catch(() => {});
    const screen = () => ({
      overview: "OverviewScreen", today: "TodayScreen", counters: route.arg ? "CounterScreen" : "CountersScreen",
      reports: "ReportsScreen", settings: "SettingsScreen", account: "AccountScreen",
    })[route.name] || "OverviewScreen";
    return { session, route, NAV, go, logout, loggedIn, screen };
  },
  template: `
    <Notices/>
    <div v-if="!session.auth" class="login-page"><LoginForm @done="loggedIn"/></div>
    <template v-else>
      <header class="topbar">
        <span class="brand">Счётчик посетителей</span>
        <nav>
          <a v-for="[key, label] in NAV" :key="key" :href="'/' + key" :class="{active: route.name === key}"
             @click.prevent="go('/' + key)">{{ label }}</a>
        </nav>
        <span class="user">{{ session.username }}</span>
        <button class="link" @click="logout">Выйти</button>
      </header>
      <main><component :is="screen()" :key="route.name + '/' + route.arg" :arg="route.arg"/></main>
    </template>`,
};

createApp(Shell).mount("#app");
