// A room's capacity (the numbers of people at which it is almost full and full), the addresses
// told when that happens, and the links of its public displays (a screen at the entrance that
// shows whether to come in). The capacity lives in the room's settings beside its opening
// hours, which a save sends back as they are on the server.
import { ref, reactive, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";
import { OnceField } from "app/fields";
import { dateTime } from "app/util";

// "" means no limit; anything else is sent as typed, for the server to accept or refuse.
const limitText = (n) => (n == null ? "" : String(n));
const limitValue = (text) => (text.trim() === "" ? null : Number(text.trim()));
const addresses = (text) => text.split(/[\s,;]+/).filter(Boolean);

export const CapacityEditor = {
  props: { room: String },
  setup(props) {
    const loaded = ref(false);
    const busy = ref(false);
    const form = reactive({ warning: "", max: "", emails: "" });
    function fill(settings) {
      form.warning = limitText(settings?.capacity_warning);
      form.max = limitText(settings?.capacity_max);
      form.emails = (settings?.alert_emails || []).join(", ");
    }
    async function save() {
      const warning = limitValue(form.warning), max = limitValue(form.max);
      if ([warning, max].some((n) => n !== null && !Number.isInteger(n)))
        return notice.error(`${props.room}: укажите целое число людей или оставьте поле пустым`);
      busy.value = true;
      try {
        // The hours as they are now on the server, not as they were when the form opened.
        const current = (await api.roomSettings(props.room)) || {};
        fill(await api.roomSettingsSave(props.room,
          { ...current, capacity_warning: warning, capacity_max: max, alert_emails: addresses(form.emails) }));
        notice.ok("Вместимость сохранена");
      } catch (err) { notice.error(`${props.room}: ${err.message}`); } finally { busy.value = false; }
    }
    onMounted(async () => {
      try { fill(await api.roomSettings(props.room)); loaded.value = true; } catch (err) { notice.error(err.message); }
    });
    return { loaded, busy, form, save };
  },
  template: `
    <form class="hours capacity" v-if="loaded" @submit.prevent="save" data-test="capacity">
      <h3>Вместимость</h3>
      <div class="row">
        <label>Почти заполнено с<input v-model="form.warning" name="capacity_warning" inputmode="numeric" placeholder="без предела"></label>
        <label>Заполнено с<input v-model="form.max" name="capacity_max" inputmode="numeric" placeholder="без предела"></label>
      </div>
      <label>Кому писать, когда помещение почти заполнено, заполнено и снова свободно
        <input v-model="form.emails" name="alert_emails" placeholder="admin@example.org, guard@example.org"></label>
      <div class="row actions"><span class="spacer"></span><button class="primary" :disabled="busy">Сохранить</button></div>
    </form>`,
};

export const DisplayLinks = {
  components: { OnceField },
  props: { room: String },
  setup(props) {
    const list = ref(null);
    const created = ref(""); // the link just made: the server keeps only its hash
    const error = ref("");
    async function load() {
      try { list.value = await api.roomDisplays(props.room); error.value = ""; } catch (err) { error.value = err.message; }
    }
    async function create() {
      try {
        const { url } = await api.roomDisplayCreate(props.room);
        // The link as this page reaches the server (the server may not know its own scheme).
        created.value = location.origin + new URL(url, location.origin).pathname;
        await load();
      } catch (err) { error.value = err.message; }
    }
    async function revoke(d) {
      if (!confirm(`Отозвать ссылку экрана, созданную ${dateTime(d.created)}? Экран с ней перестанет показывать заполненность.`)) return;
      try { await api.displayRevoke(d.id); await load(); } catch (err) { error.value = err.message; }
    }
    onMounted(load);
    return { list, created, error, create, revoke, dateTime };
  },
  template: `
    <section class="hours displays" data-test="displays">
      <h3>Экраны у входа</h3>
      <p class="muted">Страница по ссылке показывает без входа в систему только название помещения, сколько людей внутри
        и можно ли входить. Откройте её в браузере телевизора или планшета.</p>
      <OnceField v-if="created" label="Ссылка для экрана" :value="created"
                 note="Скопируйте ссылку сейчас: больше она показана не будет. Если её потеряли, отзовите и создайте новую."/>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <table v-if="list && list.length" class="table compact">
        <thead><tr><th>Создана</th><th>Последний раз открыта</th><th></th></tr></thead>
        <tbody><tr v-for="d in list" :key="d.id" :data-display="d.id">
          <td>{{ dateTime(d.created) }}</td><td>{{ d.last_seen ? dateTime(d.last_seen) : "ещё не открывалась" }}</td>
          <td><button class="link danger" @click="revoke(d)">Отозвать</button></td>
        </tr></tbody>
      </table>
      <p v-else-if="list" class="muted">Ссылок нет.</p>
      <div class="row actions"><button type="button" @click="create">Создать ссылку</button></div>
    </section>`,
};
