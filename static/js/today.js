// Today: the live counts per room and per counter, refreshed every few seconds.
import { ref, computed, onMounted, onUnmounted } from "vue";
import { api } from "app/api";
import { byRoom, counterTrouble, NO_ROOM } from "app/rooms";
import { duration, number, go } from "app/util";

const REFRESH_MS = 3000;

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

export const TodayScreen = {
  setup() {
    const counters = ref(null);
    const durations = ref({});
    const liveDays = ref({});
    const error = ref("");
    let timer = 0;
    async function load() {
      try {
        const [list, d, days] = await Promise.all([api.counters(), api.roomDurations(), api.liveDays()]);
        counters.value = list;
        durations.value = d || {};
        liveDays.value = days || {};
        error.value = "";
      } catch (err) {
        error.value = err.message;
      }
    }
    // A hidden tab asks nothing; it catches up when shown again.
    onMounted(() => { load(); timer = setInterval(() => document.hidden || load(), REFRESH_MS); });
    onUnmounted(() => clearInterval(timer));
    const rooms = computed(() => byRoom(counters.value || []).map((r) => {
      const enters = sum(r.counters, "enters"), exits = sum(r.counters, "exits");
      // Every exit paired with an earlier enter adds one stay to the room's total.
      const visits = Math.min(enters, exits);
      const total = durations.value[r.name] || 0;
      const pastDays = r.counters.map((c) => pastDayNote(c, liveDays.value[c.serial])).filter(Boolean);
      return { ...r, title: r.name || NO_ROOM, enters, exits, passed: sum(r.counters, "passed"),
               average: r.name && visits ? duration(total / visits) : "—", pastDays };
    }));
    return { counters, rooms, error, number, counterTrouble, go };
  },
  template: `
    <h1>Сегодня</h1>
    <p v-if="error" class="field-error" role="alert">{{ error }}</p>
    <p v-if="counters && !counters.length" class="empty">Счётчиков пока нет. Добавьте их в разделе
      <a href="/counters" @click.prevent="go('/counters')">Счётчики</a>.</p>
    <section v-for="r in rooms" :key="r.name" class="card room-today" :data-room="r.name">
      <h2>{{ r.title }}</h2>
      <div v-if="r.pastDays.length" class="past-day" role="status">
        <strong>Это ещё не сегодняшние цифры.</strong>
        <span v-for="p in r.pastDays" :key="p.serial" :data-serial="p.serial">{{ p.text }}</span>
      </div>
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
