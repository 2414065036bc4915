// Counters: grouped by room; adding by address or by a search of the local network;
// credentials, names, rooms and removal.
import { ref, reactive, computed, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";
import { byRoom, counterTrouble, NO_ROOM } from "app/rooms";
import { ActionField } from "app/fields";
import { HoursEditor } from "app/hours";
import { CapacityEditor, DisplayLinks } from "app/capacity";
import { go } from "app/util";

const CredentialsForm = {
  props: { serial: String },
  emits: ["changed"],
  setup(props, { emit }) {
    const form = reactive({ user: "", pass: "" });
    const error = ref("");
    async function run(kind) {
      error.value = "";
      try {
        if (kind === "store") await api.counterLogin(props.serial, form.user, form.pass);
        else await api.counterSetAuth(props.serial, form.user, form.pass);
        notice.ok(kind === "store" ? "Учётные данные сохранены" : "Учётные данные изменены на счётчике");
        form.pass = "";
        emit("changed");
      } catch (err) { error.value = err.message; }
    }
    return { form, error, run };
  },
  template: `
    <form class="credentials" @submit.prevent="run('store')">
      <span class="row">
        <input v-model="form.user" placeholder="Логин счётчика" name="user" autocomplete="off">
        <input v-model="form.pass" type="password" placeholder="Пароль" name="pass" autocomplete="new-password">
        <button>Войти</button>
        <button type="button" title="Записать эти логин и пароль в сам счётчик" @click="run('push')">Сменить на счётчике</button>
      </span>
      <span v-if="error" class="field-error" role="alert">{{ error }}</span>
    </form>`,
};

const CounterRow = {
  components: { ActionField, CredentialsForm },
  props: { counter: Object, rooms: Array },
  emits: ["changed"],
  setup(props, { emit }) {
    const open = ref(false);
    const c = () => props.counter;
    const changed = () => emit("changed");
    async function rename(name) { await api.counterRename(c().serial, name); changed(); }
    async function setRoom(room) { await api.counterSetRoom(c().serial, room.trim()); changed(); }
    async function remove() {
      if (!confirm(`Удалить счётчик «${c().name || c().serial}»? Собранные данные останутся в базе.`)) return;
      try { await api.counterRemove(c().serial); changed(); } catch (err) { notice.error(err.message); }
    }
    const href = computed(() => "/counters/" + encodeURIComponent(props.counter.serial));
    return { open, rename, setRoom, remove, changed, counterTrouble, href, go };
  },
  template: `
    <li class="counter" :class="{trouble: counterTrouble(counter)}" :data-serial="counter.serial">
      <div class="counter-head">
        <a :href="href" @click.prevent="go(href)" class="counter-name">{{ counter.name || counter.serial }}</a>
        <span class="muted">{{ counter.address }} · {{ counter.serial }}</span>
        <span v-if="counterTrouble(counter)" class="badge bad">{{ counterTrouble(counter) }}</span>
        <span class="spacer"></span>
        <button class="link" @click="open = !open" :aria-expanded="open">{{ open ? "Свернуть" : "Изменить" }}</button>
      </div>
      <div v-if="open" class="counter-edit">
        <ActionField label="Название" :value="counter.name" button="Переименовать" :action="rename" name="name"/>
        <ActionField label="Помещение" :value="counter.room" button="Переместить" :action="setRoom" list="room-names"
                     placeholder="пусто — без помещения" name="room"/>
        <div><span class="label">Учётные данные счётчика</span><CredentialsForm :serial="counter.serial" @changed="changed"/></div>
        <button class="danger" @click="remove">Удалить счётчик</button>
      </div>
    </li>`,
};

const RoomHead = {
  components: { ActionField, HoursEditor, CapacityEditor, DisplayLinks },
  props: { room: Object },
  emits: ["changed"],
  setup(props, { emit }) {
    const editing = ref(false);
    const hours = ref(false);
    const capacity = ref(false);
    async function rename(to) {
      await api.roomRename(props.room.name, to);
      editing.value = false;
      emit("changed");
    }
    async function dissolve() {
      if (!confirm(`Расформировать помещение «${props.room.name}»? Счётчики останутся без помещения.`)) return;
      try { await api.roomDelete(props.room.name); emit("changed"); } catch (err) { notice.error(err.message); }
    }
    return { editing, hours, capacity, rename, dissolve, NO_ROOM };
  },
  template: `
    <div class="room-head">
      <h2>{{ room.name || NO_ROOM }}</h2>
      <template v-if="room.name">
        <button class="link" @click="hours = !hours" :aria-expanded="hours">Часы работы</button>
        <button class="link" @click="capacity = !capacity" :aria-expanded="capacity">Вместимость и экраны</button>
        <button class="link" @click="editing = !editing">Переименовать</button>
        <button class="link danger" @click="dissolve">Расформировать</button>
      </template>
    </div>
    <ActionField v-if="editing" label="Новое название помещения" :value="room.name" button="Сохранить" :action="rename" name="room-name"/>
    <HoursEditor v-if="hours && room.name" :room="room.name"/>
    <template v-if="capacity && room.name"><CapacityEditor :room="room.name"/><DisplayLinks :room="room.name"/></template>`,
};

export const CountersScreen = {
  components: { ActionField, CounterRow, RoomHead },
  setup() {
    const counters = ref(null);
    const searching = ref(false);
    async function load() {
      try { counters.value = await api.counters(); } catch (err) { notice.error(err.message); }
    }
    async function addByAddress(address) {
      const before = new Set((counters.value || []).map((c) => c.serial));
      const list = await api.searchAddress(address.trim());
      counters.value = list;
      const found = list.filter((c) => !before.has(c.serial)).length;
      if (found) notice.ok("Счётчик добавлен"); else throw new Error("По этому адресу новый счётчик не найден");
    }
    async function search() {
      if (!confirm("Сервер опросит все адреса своих локальных сетей и добавит найденные счётчики. " +
                   "Поиск может занять несколько минут. Начать?")) return;
      searching.value = true;
      const before = (counters.value || []).length;
      try {
        counters.value = await api.search();
        notice.ok(`Поиск завершён, новых счётчиков: ${Math.max(0, counters.value.length - before)}`);
      } catch (err) { notice.error(err.message); } finally { searching.value = false; }
    }
    const rooms = computed(() => byRoom(counters.value || []));
    const roomNames = computed(() => rooms.value.map((r) => r.name).filter(Boolean));
    onMounted(load);
    return { counters, rooms, roomNames, searching, addByAddress, search, load };
  },
  template: `
    <h1>Счётчики</h1>
    <section class="card toolbar">
      <ActionField label="Добавить по адресу" button="Добавить" :action="addByAddress" placeholder="192.168.1.20" name="address"/>
      <button @click="search" :disabled="searching">{{ searching ? "Идёт поиск…" : "Найти в локальной сети" }}</button>
    </section>
    <datalist id="room-names"><option v-for="n in roomNames" :key="n" :value="n"/></datalist>
    <p v-if="counters && !counters.length" class="empty">Счётчиков пока нет.</p>
    <section v-for="r in rooms" :key="r.name" class="card" :data-room="r.name">
      <RoomHead :room="r" @changed="load"/>
      <ul class="counters">
        <CounterRow v-for="c in r.counters" :key="c.serial" :counter="c" :rooms="roomNames" @changed="load"/>
      </ul>
    </section>`,
};
