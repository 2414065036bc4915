// Settings: the mail account the server sends from, and the scheduled reports.
import { ref, reactive, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";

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

export const SettingsScreen = {
  components: { SmtpForm, Schedules },
  template: `<h1>Настройки</h1><div class="grid-settings"><SmtpForm/><Schedules/></div>`,
};
