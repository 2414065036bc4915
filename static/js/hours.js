// A room's opening hours: a weekly timetable (each weekday zero or more intervals, none =
// closed) and dated exceptions. The server checks and normalises them; its refusal is shown
// as a notice and the form keeps what was typed. No hours at all means always open.
import { ref, reactive, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";
import { dateInput } from "app/util";

export const WEEKDAYS = [["mon", "Пн"], ["tue", "Вт"], ["wed", "Ср"], ["thu", "Чт"], ["fri", "Пт"], ["sat", "Сб"], ["sun", "Вс"]];

// Intervals of one day: "с 09:00 до 21:00" rows; an end before the start runs into the next day.
const IntervalList = {
  props: { intervals: Array },
  setup(props) {
    const add = () => props.intervals.push({ from: props.intervals.length ? "" : "09:00", to: props.intervals.length ? "" : "21:00" });
    const remove = (i) => props.intervals.splice(i, 1);
    return { add, remove };
  },
  template: `
    <span class="intervals">
      <span v-if="!intervals.length" class="muted closed">закрыто</span>
      <span v-for="(t, i) in intervals" :key="i" class="interval">
        с <input v-model="t.from" name="from" placeholder="09:00" maxlength="5" aria-label="с">
        до <input v-model="t.to" name="to" placeholder="21:00" maxlength="5" aria-label="до">
        <button type="button" class="link danger" @click="remove(i)" title="Убрать интервал" aria-label="Убрать интервал">×</button>
      </span>
      <button type="button" class="link add" @click="add">+ интервал</button>
    </span>`,
};

const toRows = (intervals) => (intervals || []).map(([from, to]) => ({ from, to }));
const fromRows = (rows) => rows.map((t) => [t.from.trim(), t.to.trim()]);

export const HoursEditor = {
  components: { IntervalList },
  props: { room: String },
  setup(props) {
    const loaded = ref(false);
    const busy = ref(false);
    const stored = ref(false); // the room has hours on the server
    const form = reactive({ weekly: Object.fromEntries(WEEKDAYS.map(([d]) => [d, []])), exceptions: [] });
    let other = {}; // settings besides the hours, sent back unchanged

    function fill(settings) {
      const { hours, ...rest } = settings || {};
      other = rest;
      stored.value = !!hours;
      for (const [d] of WEEKDAYS) form.weekly[d] = toRows(hours?.weekly?.[d]);
      form.exceptions = (hours?.exceptions || []).map((e) => ({ date: e.date, intervals: toRows(e.intervals) }));
    }
    const hours = () => ({
      weekly: Object.fromEntries(WEEKDAYS.map(([d]) => [d, fromRows(form.weekly[d])])),
      exceptions: form.exceptions.map((e) => ({ date: e.date, intervals: fromRows(e.intervals) })),
    });
    async function send(settings, done) {
      busy.value = true;
      try {
        fill(await api.roomSettingsSave(props.room, settings));
        notice.ok(done);
      } catch (err) { notice.error(`${props.room}: ${err.message}`); } finally { busy.value = false; }
    }
    // The other settings are read anew just before a save: another form may have changed them.
    async function withOthers(settings) {
      const { hours: _, ...rest } = (await api.roomSettings(props.room)) || other;
      return { ...rest, ...settings };
    }
    async function save() {
      try { await send(await withOthers({ hours: hours() }), "Часы работы сохранены"); } catch (err) { notice.error(err.message); }
    }
    async function clear() {
      if (!confirm(`Удалить часы работы помещения «${props.room}»? Оно будет считаться открытым всегда.`)) return;
      try { await send(await withOthers({}), "Часы работы удалены"); } catch (err) { notice.error(err.message); }
    }
    const addException = () => form.exceptions.push({ date: dateInput(new Date()), intervals: [] });
    const copyMonday = () => { for (const [d] of WEEKDAYS.slice(1)) form.weekly[d] = form.weekly.mon.map((t) => ({ ...t })); };
    onMounted(async () => {
      try { fill(await api.roomSettings(props.room)); loaded.value = true; } catch (err) { notice.error(err.message); }
    });
    return { loaded, busy, stored, form, save, clear, addException, copyMonday, WEEKDAYS };
  },
  template: `
    <form class="hours" v-if="loaded" @submit.prevent="save" data-test="hours">
      <h3>Часы работы</h3>
      <p class="muted" v-if="!stored">Часы работы не заданы: помещение считается открытым круглосуточно.</p>
      <div class="hours-grid">
        <template v-for="[d, label] in WEEKDAYS" :key="d">
          <span class="day">{{ label }}</span>
          <span :data-day="d"><IntervalList :intervals="form.weekly[d]"/>
            <button v-if="d === 'mon'" type="button" class="link" @click="copyMonday" title="Те же интервалы во все дни недели">на все дни</button>
          </span>
        </template>
      </div>
      <h3>Особые дни</h3>
      <p class="muted" v-if="!form.exceptions.length">Нет: каждый день идёт по недельному расписанию.</p>
      <div v-for="(e, i) in form.exceptions" :key="i" class="exception" :data-exception="i">
        <input type="date" v-model="e.date" name="date" aria-label="Дата">
        <IntervalList :intervals="e.intervals"/>
        <button type="button" class="link danger" @click="form.exceptions.splice(i, 1)">Удалить день</button>
      </div>
      <div class="row actions">
        <button type="button" @click="addException">Добавить особый день</button>
        <span class="spacer"></span>
        <button type="button" class="danger" @click="clear" :disabled="busy || !stored">Очистить</button>
        <button class="primary" :disabled="busy">Сохранить</button>
      </div>
    </form>`,
};
