// Today: the live counts and occupancy per room and per counter, pushed by the server
// (app/live), with the room's alerts of the day and the correction of its occupancy.
import { ref, reactive, computed } from "vue";
import { api } from "app/api";
import { byRoom, counterTrouble, NO_ROOM } from "app/rooms";
import { useLive } from "app/live";
import { ActionField } from "app/fields";
import { duration, number, go, clock, dateTime } from "app/util";

export const OCCUPANCY_STATES = { normal: "свободно", warning: "почти заполнено", full: "заполнено" };
const ALERTS = {
  "occupancy.warning": "почти заполнено",
  "occupancy.full": "заполнено",
  "occupancy.normal": "снова свободно",
};

function sum(counters, key) {
  return counters.reduce((s, c) => s + (c[key] || 0), 0);
}

// Live values count the day of a counter's latest collected track: while its backlog is still
// coming in (or before anyone has passed today) that is a past day, and the screen says so.
function pastDayNote(c, day) {
  if (!day || !day.day || day.today) return null;
  const progress = day.caught_up ? "записей за сегодня у счётчика пока нет"
    : `записи собраны по ${day.collected_to}, сбор продолжается`;
  return { serial: c.serial, text: `${c.name || c.serial}: показаны данные за ${day.day}; ${progress}.` };
}

// A room's people inside now, its state, the correction and its history.
const Occupancy = {
  components: { ActionField },
  props: { room: String, occupancy: Object, alerts: Array },
  setup(props) {
    const editing = ref(null); // the figure the form started from, while it is open
    const history = reactive({ open: false, list: null, error: "" });
    async function loadHistory() {
      try { history.list = await api.occupancyCorrections(props.room); history.error = ""; }
      catch (err) { history.error = err.message; }
    }
    function toggleHistory() {
      history.open = !history.open;
      if (history.open) loadHistory();
    }
    async function correct(text) {
      const inside = Number(text.trim());
      if (!/^\d+$/.test(text.trim()) || !Number.isSafeInteger(inside)) throw new Error("Укажите целое число не меньше нуля");
      await api.occupancySet(props.room, inside);
      editing.value = null;
      if (history.open) loadHistory();
    }
    return { editing, history, toggleHistory, correct, number, clock, dateTime, OCCUPANCY_STATES, ALERTS };
  },
  template: `
    <div class="occupancy" :data-state="occupancy.state">
      <span class="inside">Внутри сейчас: <strong data-stat="inside">{{ number(occupancy.inside) }}</strong><span
        v-if="occupancy.capacity_max != null" class="capacity"> из {{ number(occupancy.capacity_max) }}</span></span>
      <span class="badge" :class="'state-' + occupancy.state" data-test="state">{{ OCCUPANCY_STATES[occupancy.state] || occupancy.state }}</span>
      <span v-if="occupancy.open === false" class="muted" data-test="since" title="По часам работы помещение закрыто">закрыто с {{ clock(occupancy.since) }}</span>
      <span v-else class="muted" data-test="since" title="Счёт идёт с открытия помещения сегодня">с {{ clock(occupancy.since) }}</span>
      <span v-if="occupancy.drift" class="muted" title="Выходы, после которых внутри оказалось бы меньше нуля: они не учтены">
        · не учтено выходов: {{ number(occupancy.drift) }}</span>
      <span class="spacer"></span>
      <button class="link" @click="editing = editing === null ? String(occupancy.inside) : null" :aria-expanded="editing !== null">Исправить</button>
      <button class="link" @click="toggleHistory" :aria-expanded="history.open">Исправления</button>
    </div>
    <ActionField v-if="editing !== null" label="Сколько человек внутри на самом деле" :value="editing" button="Сохранить"
                 :action="correct" name="inside"/>
    <div v-if="history.open" class="corrections" data-test="corrections">
      <p v-if="history.error" class="field-error" role="alert">{{ history.error }}</p>
      <p v-else-if="history.list && !history.list.length" class="muted">Сегодня не исправляли.</p>
      <ul v-else-if="history.list"><li class="muted">Исправления за сегодня:</li>
        <li v-for="c in history.list" :key="c.at">{{ dateTime(c.at) }}: было {{ number(c.from) }}, стало {{ number(c.to) }}</li>
      </ul>
    </div>
    <ul v-if="alerts.length" class="alerts" data-test="alerts">
      <li v-for="(a, i) in alerts" :key="i" :class="'alert-' + a.event.replace('occupancy.', '')" :data-event="a.event">
        <span class="time">{{ clock(a.at) }}</span> {{ ALERTS[a.event] || a.event }} · внутри {{ number(a.inside) }}
      </li>
    </ul>`,
};

export const TodayScreen = {
  components: { Occupancy },
  setup() {
    const live = useLive();
    const occupancy = computed(() => new Map(live.occupancy.map((o) => [o.room, o])));
    const rooms = computed(() => byRoom(live.counters || []).map((r) => {
      const enters = sum(r.counters, "enters"), exits = sum(r.counters, "exits");
      // Every exit paired with an earlier enter adds one stay to the room's total.
      const visits = Math.min(enters, exits);
      const total = live.durations[r.name] || 0;
      const pastDays = r.counters.map((c) => pastDayNote(c, live.liveDays[c.serial])).filter(Boolean);
      return { ...r, title: r.name || NO_ROOM, enters, exits, passed: sum(r.counters, "passed"),
               average: r.name && visits ? duration(total / visits) : "—", pastDays,
               occupancy: occupancy.value.get(r.name), alerts: live.alerts.filter((a) => a.room === r.name) };
    }));
    return { live, rooms, number, counterTrouble, go };
  },
  template: `
    <h1>Сегодня</h1>
    <p v-if="live.error" class="field-error" role="alert">{{ live.error }}</p>
    <p v-if="live.counters && !live.counters.length" class="empty">Счётчиков пока нет. Добавьте их в разделе
      <a href="/counters" @click.prevent="go('/counters')">Счётчики</a>.</p>
    <section v-for="r in rooms" :key="r.name" class="card room-today" :data-room="r.name">
      <h2>{{ r.title }}</h2>
      <div v-if="r.pastDays.length" class="past-day" role="status">
        <strong>Это ещё не сегодняшние цифры.</strong>
        <span v-for="p in r.pastDays" :key="p.serial" :data-serial="p.serial">{{ p.text }}</span>
      </div>
      <Occupancy v-if="r.occupancy" :room="r.name" :occupancy="r.occupancy" :alerts="r.alerts"/>
      <div class="stats">
        <div class="stat"><span class="value" data-stat="enters">{{ number(r.enters) }}</span><span>входов</span></div>
        <div class="stat"><span class="value" data-stat="exits">{{ number(r.exits) }}</span><span>выходов</span></div>
        <div class="stat"><span class="value" data-stat="passed">{{ number(r.passed) }}</span><span>прошли мимо</span></div>
        <div class="stat"><span class="value" data-stat="average">{{ r.average }}</span><span>среднее время посещения</span></div>
      </div>
      <table class="table">
        <thead><tr><th>Счётчик</th><th>Входы</th><th>Выходы</th><th>Прошли мимо</th><th>Состояние</th></tr></thead>
        <tbody>
          <tr v-for="c in r.counters" :key="c.serial" :class="{trouble: counterTrouble(c)}" :data-serial="c.serial">
            <td><a :href="'/counters/' + encodeURIComponent(c.serial)" @click.prevent="go('/counters/' + encodeURIComponent(c.serial))">{{ c.name || c.serial }}</a></td>
            <td data-stat="enters">{{ number(c.enters) }}</td><td data-stat="exits">{{ number(c.exits) }}</td>
            <td data-stat="passed">{{ number(c.passed) }}</td>
            <td><span v-if="counterTrouble(c)" class="badge bad">{{ counterTrouble(c) }}</span><span v-else class="badge good">в работе</span></td>
          </tr>
        </tbody>
      </table>
    </section>`,
};
