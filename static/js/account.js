// Login form and the account screen: credentials and the open sessions.
import { ref, reactive, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";

export const LoginForm = {
  emits: ["done"],
  setup(_, { emit }) {
    const form = reactive({ username: "", password: "" });
    const error = ref("");
    const busy = ref(false);
    async function submit() {
      error.value = "";
      busy.value = true;
      try {
        const s = await api.login(form.username, form.password);
        form.password = "";
        emit("done", s.Username);
      } catch (err) {
        error.value = err.message;
      } finally {
        busy.value = false;
      }
    }
    return { form, error, busy, submit };
  },
  template: `
    <form class="card login" @submit.prevent="submit">
      <h1>Счётчик посетителей</h1>
      <label>Имя пользователя<input name="username" v-model="form.username" autocomplete="username" required autofocus></label>
      <label>Пароль<input name="password" type="password" v-model="form.password" autocomplete="current-password" required></label>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <button class="primary" :disabled="busy">Войти</button>
    </form>`,
};

const CredentialsForm = {
  setup() {
    const form = reactive({ username: "", password: "", newPassword: "" });
    const error = ref("");
    onMounted(async () => {
      try { form.username = (await api.session()).Username; } catch (err) { error.value = err.message; }
    });
    async function submit() {
      error.value = "";
      try {
        await api.editAuth(form.username, form.password, form.newPassword);
        form.password = form.newPassword = "";
        notice.ok("Учётные данные изменены");
      } catch (err) {
        error.value = err.message;
      }
    }
    return { form, error, submit };
  },
  template: `
    <form class="card" @submit.prevent="submit" data-test="credentials">
      <h2>Имя и пароль</h2>
      <label>Имя пользователя<input name="username" v-model="form.username" autocomplete="username"></label>
      <label>Текущий пароль<input name="password" type="password" v-model="form.password" autocomplete="current-password"></label>
      <label>Новый пароль<input name="newPassword" type="password" v-model="form.newPassword" autocomplete="new-password"></label>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      <button class="primary">Сохранить</button>
    </form>`,
};

const SessionsList = {
  setup() {
    const sessions = ref([]);
    const own = ref(0);
    async function load() {
      try {
        const r = await api.sessions();
        sessions.value = r.sessions;
        own.value = r.sessionIdx;
      } catch (err) { notice.error(err.message); }
    }
    async function closeOthers() {
      try {
        await api.closeOtherSessions();
        notice.ok("Остальные сеансы закрыты");
        await load();
      } catch (err) { notice.error(err.message); }
    }
    onMounted(load);
    return { sessions, own, closeOthers };
  },
  template: `
    <section class="card" data-test="sessions">
      <h2>Открытые сеансы</h2>
      <ol class="sessions">
        <li v-for="(ip, i) in sessions" :key="i" :class="{own: i === own}">
          {{ ip || "адрес неизвестен" }}<span v-if="i === own" class="badge">этот сеанс</span>
        </li>
      </ol>
      <button :disabled="sessions.length < 2" @click="closeOthers">Закрыть остальные сеансы</button>
    </section>`,
};

export const AccountScreen = {
  components: { CredentialsForm, SessionsList },
  template: `<h1>Учётная запись</h1><div class="grid2"><CredentialsForm/><SessionsList/></div>`,
};
