// Reports: interval and filter, creation with progress and cancel, the charts with their
// tables, the result rows, heat maps, downloads and sending by mail.
import { ref, shallowRef, reactive, computed, watch, onMounted, onBeforeUnmount } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";
import { FilterTree } from "app/filter";
import { BarChart, ChartTable, CHARTS, preloadCharts } from "app/charts";
import { PRESETS, dateInput, fromDateInput, addDays, unix, duration, number } from "app/util";

export const FORMATS = ["txt", "csv", "json", "xml", "xlsx", "pdf"];
const PAGE = 100;

const RowsTable = {
  props: { rows: Array },
  setup(props) {
    const page = ref(0);
    const pages = computed(() => Math.max(1, Math.ceil(props.rows.length / PAGE)));
    const shown = computed(() => props.rows.slice(page.value * PAGE, (page.value + 1) * PAGE));
    const dash = (v) => (v === -1 || v === undefined ? "" : v);
    const passed = (c) => Object.values(c.Passed || {}).reduce((a, b) => a + b, 0);
    return { page, pages, shown, dash, passed, duration, number };
  },
  template: `
    <div class="table-wrap scroll"><table class="table compact" data-test="rows">
      <thead><tr><th>Помещение</th><th>Год</th><th>Месяц</th><th>Неделя</th><th>День</th><th>Час</th>
        <th>Посетители</th><th>Входы</th><th>Выходы</th><th>Мимо</th><th>Время посещения</th></tr></thead>
      <tbody><tr v-for="(r, i) in shown" :key="i">
        <td>{{ r.Room }}</td><td>{{ r.Year }}</td><td>{{ r.MonthName }}</td><td>{{ dash(r.Week) }}</td>
        <td>{{ dash(r.Day) }} {{ r.WeekDay }}</td><td>{{ dash(r.Hour) }}</td>
        <td>{{ r.Counts.Visitors }}</td><td>{{ r.Counts.Enters }}</td><td>{{ r.Counts.Exits }}</td>
        <td>{{ passed(r.Counts) }}</td><td>{{ duration(r.Counts.DurationAverage) }}</td>
      </tr></tbody>
    </table></div>
    <div class="pager" v-if="pages > 1">
      <button @click="page = 0" :disabled="page === 0">«</button>
      <button @click="page--" :disabled="page === 0">‹</button>
      <span data-test="page">{{ page + 1 }} из {{ pages }} ({{ number(rows.length) }} строк)</span>
      <button @click="page++" :disabled="page >= pages - 1">›</button>
      <button @click="page = pages - 1" :disabled="page >= pages - 1">»</button>
    </div>`,
};

const SendForm = {
  props: { id: Number },
  setup(props) {
    const email = ref("");
    const formats = reactive(Object.fromEntries(FORMATS.map((f) => [f, f === "pdf" || f === "xlsx"])));
    const error = ref("");
    const busy = ref(false);
    async function send() {
      error.value = "";
      busy.value = true;
      try {
        await api.reportSend(props.id, email.value, FORMATS.filter((f) => formats[f]));
        notice.ok("Отчёт отправлен");
      } catch (err) { error.value = err.message; } finally { busy.value = false; }
    }
    return { email, formats, error, busy, send, FORMATS };
  },
  template: `
    <form class="send" @submit.prevent="send">
      <label>Отправить на адрес<input v-model="email" type="text" name="email" placeholder="name@example.org"></label>
      <span class="row"><label v-for="f in FORMATS" :key="f" class="check"><input type="checkbox" v-model="formats[f]">{{ f }}</label></span>
      <button :disabled="busy">{{ busy ? "Отправка…" : "Отправить" }}</button>
      <span v-if="error" class="field-error" role="alert">{{ error }}</span>
    </form>`,
};

export const ReportsScreen = {
  components: { FilterTree, BarChart, ChartTable, RowsTable, SendForm },
  setup() {
    const now = new Date();
    const range = reactive({ preset: "today", from: dateInput(now), to: dateInput(now) });
    const filter = ref([]);
    // Replaced whole, never changed inside: no reactive proxies over its rows and charts.
    const report = shallowRef(null);
    const running = ref(null); // { controller, started, seconds, what }
    const error = ref("");
    const chartKey = ref("day");
    // The rest of a new report (its card, tables, rows and heat maps) is rendered once its
    // first chart has been painted, so that the chart does not wait for it.
    const details = ref(false);
    let tick = 0;

    function applyPreset(key) {
      const [, , span] = PRESETS.find((p) => p[0] === key);
      const [from, to] = span(new Date());
      range.preset = key;
      range.from = dateInput(from);
      range.to = dateInput(addDays(to, -1));
    }
    applyPreset("today");
    onMounted(async () => {
      preloadCharts();
      try { filter.value = await api.reportFilter(); } catch (err) { error.value = err.message; }
    });
    onBeforeUnmount(() => { running.value?.controller.abort(); clearInterval(tick); });

    async function run(what, call) {
      const controller = new AbortController();
      running.value = { controller, started: Date.now(), seconds: 0, what };
      tick = setInterval(() => { running.value && (running.value.seconds = Math.round((Date.now() - running.value.started) / 1000)); }, 500);
      error.value = "";
      try {
        const result = await call(controller.signal);
        details.value = false;
        report.value = result;
        if (!charts.value.length) details.value = true;
      } catch (err) {
        if (err.name === "AbortError") notice.ok("Построение отменено"); else error.value = err.message;
      } finally {
        clearInterval(tick);
        running.value = null;
      }
    }
    function create() {
      if (!filter.value.some((r) => r.check && r.items.some((c) => c.check))) {
        error.value = "Выберите хотя бы один счётчик";
        return;
      }
      const from = fromDateInput(range.from), to = addDays(fromDateInput(range.to), 1);
      return run("Построение отчёта", (signal) => api.reportCreate(unix(from), unix(to), filter.value, signal));
    }
    const heatmaps = () => run("Построение тепловых карт", (signal) => api.reportHeatmaps(report.value.id, signal));
    const cancel = () => running.value?.controller.abort();
    const maps = computed(() => (report.value?.filter || []).flatMap((r) => r.items)
      .filter((c) => c.heat_map).map((c) => ({ name: c.name || c.serial, src: "data:image/png;base64," + c.heat_map })));
    const charts = computed(() => CHARTS.filter(([k]) => report.value?.result_chart?.[k]?.labels?.length));
    const chart = computed(() => report.value?.result_chart?.[chartKey.value]);
    function pickChart() {
      if (!charts.value.some(([k]) => k === chartKey.value) && charts.value.length) chartKey.value = charts.value[0][0];
    }
    watch(charts, pickChart);
    // After the paint of the frame that shows the chart.
    const chartDrawn = () => requestAnimationFrame(() => setTimeout(() => { details.value = true; }));
    return { range, filter, report, running, error, create, heatmaps, cancel, maps, charts, chart, chartKey, details, chartDrawn,
             applyPreset, PRESETS, FORMATS, api };
  },
  template: `
    <h1>Отчёты</h1>
    <div class="report-setup">
      <section class="card">
        <h2>Период</h2>
        <div class="presets">
          <button v-for="[k, label] in PRESETS" :key="k" :class="{active: range.preset === k}" @click="applyPreset(k)">{{ label }}</button>
        </div>
        <div class="row">
          <label>С<input type="date" v-model="range.from" @input="range.preset = ''" name="from"></label>
          <label>По<input type="date" v-model="range.to" @input="range.preset = ''" name="to"></label>
        </div>
        <div class="row">
          <button class="primary" @click="create" :disabled="!!running">Построить отчёт</button>
        </div>
        <div v-if="running" class="progress-line" role="status">
          <progress></progress><span>{{ running.what }}… {{ running.seconds }} с</span>
          <button @click="cancel">Отменить</button>
        </div>
        <p v-if="error" class="field-error" role="alert">{{ error }}</p>
      </section>
      <section class="card">
        <h2>Помещения, счётчики и линии</h2>
        <FilterTree :rooms="filter"/>
        <p v-if="!filter.length" class="muted">Нет счётчиков.</p>
      </section>
    </div>
    <template v-if="report">
      <section class="card" data-test="report" v-if="details">
        <h2>Отчёт с {{ report.from }} по {{ report.to }}</h2>
        <div class="row downloads">
          <span>Скачать:</span>
          <a v-for="f in FORMATS" :key="f" class="button" :href="api.reportExportUrl(report.id, f)" download>{{ f }}</a>
        </div>
        <SendForm :id="report.id"/>
      </section>
      <section class="card" v-if="charts.length">
        <div class="tabs">
          <button v-for="[k, label] in charts" :key="k" :class="{active: chartKey === k}" @click="chartKey = k">{{ label }}</button>
        </div>
        <BarChart v-if="chart" :chart="chart" @drawn="chartDrawn"/>
        <ChartTable v-if="chart && details" :chart="chart"/>
      </section>
      <section class="card" v-else><p class="muted">За этот период нет данных.</p></section>
      <section class="card" v-if="details">
        <h2>Строки отчёта</h2>
        <RowsTable :rows="report.result_rows || []"/>
      </section>
      <section class="card" v-if="details">
        <h2>Тепловые карты</h2>
        <button @click="heatmaps" :disabled="!!running">Построить тепловые карты</button>
        <div class="maps"><figure v-for="m in maps" :key="m.name"><img :src="m.src" :alt="m.name"><figcaption>{{ m.name }}</figcaption></figure></div>
      </section>
    </template>`,
};
