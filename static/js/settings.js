// Settings: the mail account the server sends from, the scheduled reports, and the access of
// other programs: API tokens and webhooks with their delivery log.
import { ref, reactive, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";
import { OnceField } from "app/fields";
import { dateTime } from "app/util";

const INTERVALS = [["day", "ежедневно"], ["week", "еженедельно"], ["month", "ежемесячно"], ["quarter", "ежеквартально"], ["year", "ежегодно"]];

const SmtpForm = {
  setup() {
    const form = reactive({ Username: "", Password: "", Server: "" });
    const error = ref("");
    onMounted(async () => {
      try { Object.assign(form, await api.smtp(), { Password: "" }); } catch (err) { error.value = err.message; }
    });
    async function save() {
      error.value = "";
      try {
        await api.smtpSave(form.Username, form.Password, form.Server);
        form.Password = "";
        notice.ok("Настройки почты сохранены");
      } catch (err) { error.value = err.message; }
    }
    return { form, error, save };
  },
  template: `
    <form class="card" @submit.prevent="save" data-test="smtp">
      <h2>Почта для отправки отчётов</h2>
      <label>Адрес (он же логин)<input v-model="form.Username" name="smtp-user" placeholder="reports@example.org" autocomplete="off"></label>
      <label>Пароль<input v-model="form.Password" type="password" name="smtp-password" autocomplete="new-password"
             placeholder="пусто — оставить сохранённый"></label>
      <label>Сервер<input v-model="form.Server" name="smtp-server" placeholder="smtp.example.org:587"></label>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <button class="primary">Сохранить</button>
    </form>`,
};

const Schedules = {
  setup() {
    const list = ref([]);
    const error = ref("");
    // A schedule's overview page is chosen by its period and address, kept apart from the list.
    async function load() {
      const [schedules, overviews] = await Promise.all([api.autoReports(), api.scheduleOverviews()]);
      const wanted = new Set((overviews || []).map((o) => `${o.interval}\n${o.email}`));
      list.value = (schedules || []).map((e) => ({ ...e, overview: wanted.has(`${e.interval}\n${e.email}`) }));
    }
    onMounted(async () => {
      try { await load(); } catch (err) { error.value = err.message; }
    });
    const add = () => list.value.push({ prev_time: null, interval: "week", email: "", overview: false });
    const remove = (i) => list.value.splice(i, 1);
    async function save() {
      error.value = "";
      // A new entry goes without "prev_time": the server starts its schedule now.
      const body = list.value.map((e) => (e.prev_time ? { prev_time: e.prev_time, interval: e.interval, email: e.email }
                                                      : { interval: e.interval, email: e.email }));
      const overviews = list.value.filter((e) => e.overview && e.email).map((e) => ({ interval: e.interval, email: e.email }));
      try {
        await api.autoReportsSave(body);
        await api.scheduleOverviewsSave(overviews);
        await load();
        notice.ok("Расписание сохранено");
      } catch (err) { error.value = err.message; }
    }
    const when = (t) => (t ? new Date(t).toLocaleString("ru-RU") : "ещё не отправлялся");
    return { list, error, add, remove, save, when, INTERVALS };
  },
  template: `
    <section class="card" data-test="schedules">
      <h2>Отчёты по расписанию</h2>
      <div class="table-wrap"><table class="table">
        <thead><tr><th>Период</th><th>Адрес</th><th title="Одна страница с показателями периода в сравнении с предыдущим">Обзор</th><th>Последняя отправка</th><th></th></tr></thead>
        <tbody>
          <tr v-for="(e, i) in list" :key="i">
            <td><select v-model="e.interval" name="interval">
              <option v-for="[k, l] in INTERVALS" :key="k" :value="k">{{ l }}</option>
              <option v-if="!INTERVALS.some(([k]) => k === e.interval)" :value="e.interval">{{ e.interval }}</option>
            </select></td>
            <td><input v-model="e.email" type="email" name="email" placeholder="name@example.org"></td>
            <td><input v-model="e.overview" type="checkbox" name="overview" aria-label="Добавлять обзор"></td>
            <td class="muted">{{ when(e.prev_time) }}</td>
            <td><button class="link danger" @click="remove(i)">Удалить</button></td>
          </tr>
        </tbody>
      </table></div>
      <p v-if="!list.length" class="muted">Расписаний нет.</p>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <div class="row"><button @click="add">Добавить</button><button class="primary" @click="save">Сохранить расписание</button></div>
    </section>`,
};

// Tokens for programs that read the API: the token itself is shown once, when made.
const ApiTokens = {
  components: { OnceField },
  setup() {
    const list = ref([]);
    const name = ref("");
    const created = ref(null);
    const error = ref("");
    async function load() { list.value = (await api.tokens()) || []; }
    onMounted(async () => {
      try { await load(); } catch (err) { error.value = err.message; }
    });
    async function create() {
      error.value = "";
      try {
        const { token } = await api.tokenCreate(name.value.trim());
        created.value = { name: name.value.trim(), token };
        name.value = "";
        await load();
      } catch (err) { error.value = err.message; }
    }
    async function revoke(t) {
      if (!confirm(`Отозвать токен «${t.name}»? Программы, которые им пользуются, потеряют доступ.`)) return;
      error.value = "";
      try { await api.tokenRevoke(t.id); await load(); } catch (err) { error.value = err.message; }
    }
    return { list, name, created, error, create, revoke, dateTime };
  },
  template: `
    <section class="card tokens" data-test="tokens">
      <h2>API-токены</h2>
      <form class="row" @submit.prevent="create">
        <input v-model="name" name="token-name" placeholder="Для чего токен, например «касса»" aria-label="Название токена">
        <button class="primary">Создать токен</button>
      </form>
      <OnceField v-if="created" :label="'Токен «' + created.name + '»'" :value="created.token"
                 note="Скопируйте токен сейчас: больше он показан не будет."/>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <div class="table-wrap" v-if="list.length"><table class="table compact">
        <thead><tr><th>Название</th><th>Создан</th><th>Последний запрос</th><th></th></tr></thead>
        <tbody><tr v-for="t in list" :key="t.id" :data-token="t.id">
          <td>{{ t.name }}</td><td>{{ dateTime(t.created) }}</td><td>{{ t.last_used ? dateTime(t.last_used) : "не пользовались" }}</td>
          <td><button class="link danger" @click="revoke(t)">Отозвать</button></td>
        </tr></tbody>
      </table></div>
      <p v-else class="muted">Токенов нет.</p>
    </section>`,
};

export const WEBHOOK_EVENTS = [
  ["occupancy.warning", "почти заполнено"],
  ["occupancy.full", "заполнено"],
  ["occupancy.normal", "снова свободно"],
  ["counter.offline", "счётчик пропал"],
  ["counter.online", "счётчик снова на связи"],
];
const DELIVERY = { pending: "ждёт отправки", delivered: "доставлено", failed: "не доставлено" };

// Addresses the server posts events to. The secret (signing the posts) is never sent back:
// an empty one keeps what is stored for the same address.
const Webhooks = {
  setup() {
    const list = ref([]);
    const deliveries = ref([]);
    const error = ref("");
    const logError = ref("");
    async function loadDeliveries() {
      try { deliveries.value = (await api.webhookDeliveries()) || []; logError.value = ""; } catch (err) { logError.value = err.message; }
    }
    async function load() {
      list.value = ((await api.webhooks()) || []).map((w) => ({ url: w.url, secret: "", events: [...(w.events || [])], stored: true }));
    }
    onMounted(async () => {
      try { await load(); } catch (err) { error.value = err.message; }
      loadDeliveries();
    });
    const add = () => list.value.push({ url: "", secret: "", events: WEBHOOK_EVENTS.map(([e]) => e), stored: false });
    const remove = (i) => list.value.splice(i, 1);
    async function save() {
      error.value = "";
      try {
        await api.webhooksSave(list.value.map((w) => ({ url: w.url.trim(), secret: w.secret, events: w.events })));
        await load();
        notice.ok("Вебхуки сохранены");
      } catch (err) { error.value = err.message; }
    }
    return { list, deliveries, error, logError, add, remove, save, loadDeliveries, dateTime, WEBHOOK_EVENTS, DELIVERY };
  },
  template: `
    <section class="card webhooks" data-test="webhooks">
      <h2>Вебхуки</h2>
      <p class="muted">Сервер отправляет события POST-запросом с JSON на эти адреса, подписывая их секретом.</p>
      <div v-for="(w, i) in list" :key="i" class="webhook" :data-webhook="i">
        <div class="row">
          <label class="grow">Адрес<input v-model="w.url" name="webhook-url" placeholder="https://example.org/hooks/visitors"></label>
          <label class="secret">Секрет<input v-model="w.secret" type="password" name="webhook-secret" autocomplete="new-password"
                 :placeholder="w.stored ? 'прежний, если пусто' : 'для подписи событий'"></label>
          <button class="link danger" @click="remove(i)">Удалить</button>
        </div>
        <div class="row events">
          <label v-for="[e, l] in WEBHOOK_EVENTS" :key="e" class="check">
            <input type="checkbox" :value="e" v-model="w.events" :name="'event-' + e"> {{ l }}</label>
        </div>
      </div>
      <p v-if="!list.length" class="muted">Вебхуков нет.</p>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <div class="row"><button @click="add">Добавить</button><button class="primary" @click="save">Сохранить вебхуки</button></div>
      <div class="row deliveries-head"><h3>Отправки</h3><button class="link" @click="loadDeliveries">Обновить</button></div>
      <p v-if="logError" class="field-error" role="alert">{{ logError }}</p>
      <div class="table-wrap scroll" v-if="deliveries.length"><table class="table compact" data-test="deliveries">
        <thead><tr><th>Событие</th><th>Адрес</th><th>Состояние</th><th>Попыток</th><th>Ошибка</th><th>Создано</th><th>Доставлено</th></tr></thead>
        <tbody><tr v-for="d in deliveries" :key="d.id" :data-status="d.status" :class="{trouble: d.status === 'failed'}">
          <td>{{ d.event }}</td><td class="url">{{ d.url }}</td><td>{{ DELIVERY[d.status] || d.status }}</td><td>{{ d.attempts }}</td>
          <td class="error-text">{{ d.last_error || "" }}</td><td>{{ dateTime(d.created) }}</td><td>{{ dateTime(d.delivered) }}</td>
        </tr></tbody>
      </table></div>
      <p v-else class="muted">Отправок пока не было.</p>
    </section>`,
};

export const SettingsScreen = {
  components: { SmtpForm, Schedules, ApiTokens, Webhooks },
  template: `<h1>Настройки</h1><div class="grid-settings"><SmtpForm/><Schedules/><ApiTokens/><Webhooks/></div>`,
};
