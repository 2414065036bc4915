// The overview: the chosen rooms' figures over a period (cards, a chart of entries against a
// compared period, a table per room), from GET /api/analytics. Figures of several rooms are
// summed here; averages and rates are worked out again from the sums, never averaged.
import { ref, shallowRef, reactive, computed, watch, onMounted, onBeforeUnmount, nextTick } from "vue";
import { api } from "app/api";
import { byRoom } from "app/rooms";
import { loadChartJs } from "app/charts";
import { PRESETS, dateInput, fromDateInput, addDays, number } from "app/util";

const PRESET_KEYS = { today: "hour", week: "day", lastweek: "day", month: "day", lastmonth: "day" };
const OVERVIEW_PRESETS = PRESETS.filter(([k]) => k in PRESET_KEYS).map(([k, label, span]) => ({ key: k, label, span, step: PRESET_KEYS[k] }));
const STEPS = [["hour", "По часам"], ["day", "По дням"], ["week", "По неделям"], ["month", "По месяцам"]];
const COMPARES = [["none", "Без сравнения"], ["previous", "С предыдущим периодом"], ["year", "С прошлым годом"]];
const MAX_HOUR_DAYS = 92;

// A custom period's step: days up to about two months, then weeks, then months beyond a year.
function stepFor(days) {
  if (days > 370) return "month";
  if (days > 62) return "week";
  return "day";
}

const DAY_MS = 86400000;
const daysOf = (from, to) => Math.round((fromDateInput(to) - fromDateInput(from)) / DAY_MS) + 1;

// "h:mm" from an hour on, "m:ss" below.
export function clock(seconds) {
  if (seconds == null) return "—";
  const s = Math.round(seconds || 0);
  const p = (x) => String(x).padStart(2, "0");
  return s >= 3600 ? `${Math.floor(s / 3600)}:${p(Math.floor((s % 3600) / 60))}` : `${Math.floor(s / 60)}:${p(s % 60)}`;
}
const clockUnit = (seconds) => (seconds == null ? "" : Math.round(seconds) >= 3600 ? "ч:мин" : "мин:сек");
const percent = (v, digits = 1) => (v == null ? "—" : `${(v * 100).toLocaleString("ru-RU", { maximumFractionDigits: digits })} %`);
// Completeness just under 1 is never rounded up to a whole 100 %.
const completeness = (v) => (v == null ? "—" : `${(Math.floor(v * 1000) / 10).toLocaleString("ru-RU")} %`);

// [key, label, format, unit, up is good]
const MEASURES = [
  ["enters", "Вошли", number, null, true],
  ["exits", "Вышли", number, null, true],
  ["passed", "Прохожие", number, null, true],
  ["visitors", "Посетители", number, null, true],
  ["avg_visit_s", "Среднее время визита", clock, clockUnit, true],
  ["capture_rate", "Доля зашедших", percent, null, true],
  ["outside_hours", "Вне часов работы", number, null, false],
  ["complete", "Полнота данных", completeness, null, true],
].map(([key, label, format, unit, upGood]) => ({ key, label, format, unit, upGood }));

// The figures of several rooms (or periods) as one.
export function combine(list) {
  const t = { enters: 0, exits: 0, passed: 0, visitors: 0, outside_hours: 0, open_s: 0 };
  let stay = 0, lost = 0;
  for (const f of list) {
    if (!f) continue;
    for (const k of Object.keys(t)) t[k] += f[k] || 0;
    stay += (f.avg_visit_s || 0) * (f.visitors || 0);
    lost += (1 - f.complete) * (f.open_s || 0);
  }
  t.avg_visit_s = t.visitors ? stay / t.visitors : null; // no visit, no average
  t.capture_rate = t.enters + t.passed ? t.enters / (t.enters + t.passed) : null;
  t.complete = t.open_s ? 1 - lost / t.open_s : 1;
  return t;
}

// The change of one measure against its base: { pct, dir: "up"|"down"|"", good: bool|null }.
export function change(now, base, upGood) {
  if (now == null || base == null || base === 0) return { pct: null, dir: "", good: null };
  const pct = ((now - base) / Math.abs(base)) * 100;
  const dir = pct > 0 ? "up" : pct < 0 ? "down" : "";
  return { pct, dir, good: dir ? (dir === "up") === upGood : null };
}

function changeText(c) {
  if (c.pct == null) return "—";
  const arrow = c.dir === "up" ? "▲ " : c.dir === "down" ? "▼ " : "";
  return arrow + `${Math.abs(c.pct).toLocaleString("ru-RU", { maximumFractionDigits: 1 })} %`;
}
const changeClass = (c) => ["change", c.good === true ? "good" : c.good === false ? "bad" : "flat"];

// A period's start label ("YYYY-MM-DD" or "YYYY-MM-DD HH:00") or a gap's moment ("DD.MM.YYYY
// HH:MM") as a local Date: both are the server's local time, compared only with each other.
function labelMoment(s) {
  const [date, time = "00:00"] = s.split(" ");
  const [y, m, d] = date.split("-").map(Number);
  const [hh, mm] = time.split(":").map(Number);
  return new Date(y, m - 1, d, hh, mm);
}
function gapMoment(s) {
  if (!s) return null;
  const [date, time = "00:00"] = s.split(" ");
  const [d, m, y] = date.split(".").map(Number);
  const [hh, mm] = time.split(":").map(Number);
  return new Date(y, m - 1, d, hh, mm);
}

const WEEKDAY = ["вс", "пн", "вт", "ср", "чт", "пт", "сб"];
const p2 = (x) => String(x).padStart(2, "0");
function periodLabel(start, step, manyDays) {
  const d = labelMoment(start);
  const day = `${p2(d.getDate())}.${p2(d.getMonth() + 1)}`;
  if (step === "hour") return manyDays ? `${day} ${p2(d.getHours())}:00` : `${p2(d.getHours())}:00`;
  if (step === "day") return `${WEEKDAY[d.getDay()]} ${day}`;
  if (step === "week") return `с ${day}`;
  return d.toLocaleDateString("ru-RU", { month: "short", year: "numeric" });
}
const rangeText = (from, to) => (from === to ? fromDateInput(from).toLocaleDateString("ru-RU")
  : `${fromDateInput(from).toLocaleDateString("ru-RU")} – ${fromDateInput(to).toLocaleDateString("ru-RU")}`);

// Diagonal hatching behind the x ranges of the periods listed in options.plugins.hatch.indices.
let hatchPattern = null;
function pattern(ctx) {
  if (hatchPattern) return hatchPattern;
  const tile = document.createElement("canvas");
  tile.width = tile.height = 10;
  const t = tile.getContext("2d");
  t.fillStyle = "#fff4e0";
  t.fillRect(0, 0, 10, 10);
  t.strokeStyle = "#e0a050";
  t.lineWidth = 2;
  t.beginPath();
  t.moveTo(0, 10); t.lineTo(10, 0);
  t.moveTo(-5, 5); t.lineTo(5, -5);
  t.moveTo(5, 15); t.lineTo(15, 5);
  t.stroke();
  hatchPattern = ctx.createPattern(tile, "repeat");
  return hatchPattern;
}
const hatchPlugin = {
  id: "hatch",
  beforeDatasetsDraw(chart, _args, options) {
    const indices = options.indices || [];
    const n = chart.data.labels.length;
    if (!indices.length || !n) return;
    const { ctx, chartArea: area, scales: { x } } = chart;
    const width = n > 1 ? Math.abs(x.getPixelForValue(1) - x.getPixelForValue(0)) : area.right - area.left;
    ctx.save();
    ctx.fillStyle = pattern(ctx);
    for (const i of indices) {
      const centre = x.getPixelForValue(i);
      const left = Math.max(area.left, centre - width / 2), right = Math.min(area.right, centre + width / 2);
      ctx.fillRect(left, area.top, right - left, area.bottom - area.top);
    }
    ctx.restore();
  },
};

const EntriesChart = {
  props: { labels: Array, current: Array, compared: Array, currentLabel: String, comparedLabel: String, hatched: Array },
  emits: ["hover"],
  setup(props, { emit }) {
    const canvas = ref(null);
    let instance = null;
    const error = ref("");
    function external({ chart, tooltip }) {
      if (!tooltip.opacity || !tooltip.dataPoints?.length) return emit("hover", null);
      const { left, top, right } = chart.chartArea;
      const x = tooltip.caretX;
      emit("hover", { index: tooltip.dataPoints[0].dataIndex, x, top, flip: x > (left + right) / 2 });
    }
    async function draw() {
      let Chart;
      try { Chart = await loadChartJs(); } catch (err) { error.value = err.message; return; }
      if (!canvas.value) return;
      instance?.destroy();
      const datasets = [{ label: props.currentLabel, data: [...props.current], borderColor: "#1565c0", backgroundColor: "#1565c0",
                          borderWidth: 2, pointRadius: 2, tension: 0.2, spanGaps: false }];
      if (props.compared) {
        datasets.push({ label: props.comparedLabel, data: [...props.compared], borderColor: "#8a96a3", backgroundColor: "#8a96a3",
                        borderDash: [6, 4], borderWidth: 2, pointRadius: 0, tension: 0.2 });
      }
      instance = new Chart(canvas.value, {
        type: "line",
        data: { labels: [...props.labels], datasets },
        plugins: [hatchPlugin],
        options: {
          animation: false, responsive: true, maintainAspectRatio: false,
          interaction: { mode: "index", intersect: false },
          scales: { x: { offset: true, grid: { display: false }, ticks: { autoSkip: true, maxRotation: 0 } },
                    y: { beginAtZero: true, ticks: { precision: 0 } } },
          plugins: { hatch: { indices: [...props.hatched] }, tooltip: { enabled: false, external },
                     legend: { labels: { boxHeight: 2 } } },
        },
      });
    }
    onMounted(draw);
    watch(() => [props.labels, props.current, props.compared, props.hatched], draw);
    onBeforeUnmount(() => instance?.destroy());
    return { canvas, error };
  },
  template: `<div class="chart-box overview-chart"><canvas ref="canvas" :data-hatched="hatched.join(',')"></canvas>
    <p v-if="error" class="field-error">{{ error }}</p><slot/></div>`,
};

export const OverviewScreen = {
  components: { EntriesChart },
  setup() {
    const today = dateInput(new Date());
    const q = reactive({ preset: "today", from: today, to: today, step: "hour", compare: "none" });
    const rooms = ref([]); // [{ name, check }]
    const serialNames = ref({});
    const data = shallowRef(null);
    const error = ref("");
    const loading = ref(false);
    const tip = ref(null);
    let controller = null;

    function applyPreset(key) {
      q.preset = key;
      if (key === "custom") return setStep(stepFor(daysOf(q.from, q.to)));
      const p = OVERVIEW_PRESETS.find((x) => x.key === key);
      const [from, to] = p.span(new Date());
      q.from = dateInput(from);
      q.to = dateInput(addDays(to, -1));
      q.step = p.step;
    }
    function setStep(step) { q.step = step; }
    const days = computed(() => (q.from && q.to ? daysOf(q.from, q.to) : 0));
    // A custom period picks its step anew as its length changes.
    watch(() => [q.from, q.to], () => { if (q.preset === "custom" && days.value > 0) q.step = stepFor(days.value); });

    const chosen = computed(() => rooms.value.filter((r) => r.check).map((r) => r.name));
    const query = computed(() => {
      const params = new URLSearchParams({ from: q.from, to: q.to, step: q.step, compare: q.compare });
      if (chosen.value.length < rooms.value.length) for (const r of chosen.value) params.append("room", r);
      return params.toString();
    });

    async function load() {
      controller?.abort();
      tip.value = null;
      if (!q.from || !q.to || days.value < 1) { error.value = "Неверный период"; return; }
      if (!chosen.value.length) { data.value = null; error.value = ""; return; }
      if (q.step === "hour" && days.value > MAX_HOUR_DAYS) q.step = "day";
      const mine = (controller = new AbortController());
      loading.value = true;
      try {
        const answer = await api.analytics(query.value, mine.signal);
        if (mine !== controller) return;
        data.value = answer;
        error.value = "";
      } catch (err) {
        if (err.name !== "AbortError") error.value = err.message;
      } finally {
        if (mine === controller) loading.value = false;
      }
    }
    watch(query, load);

    onMounted(async () => {
      loadChartJs().catch(() => {}); // told when the chart is drawn
      try {
        const counters = await api.counters();
        serialNames.value = Object.fromEntries(counters.map((c) => [c.serial, c.name || c.serial]));
        rooms.value = byRoom(counters).filter((r) => r.name).map((r) => ({ name: r.name, check: true }));
      } catch (err) { error.value = err.message; return; }
      if (rooms.value.length) load();
    });
    onBeforeUnmount(() => controller?.abort());

    const shown = computed(() => (data.value?.rooms || []).filter((r) => chosen.value.includes(r.room)));
    const comparing = computed(() => data.value && data.value.compare !== "none");
    const totals = computed(() => combine(shown.value.map((r) => r.totals)));
    const baseTotals = computed(() => (comparing.value ? combine(shown.value.map((r) => r.compare?.totals)) : null));
    const count = computed(() => shown.value[0]?.series.length || 0);
    const series = computed(() => Array.from({ length: count.value }, (_, i) => combine(shown.value.map((r) => r.series[i]))));
    const baseCount = computed(() => (comparing.value ? shown.value[0]?.compare?.series.length || 0 : 0));
    const baseSeries = computed(() => Array.from({ length: baseCount.value },
      (_, i) => combine(shown.value.map((r) => r.compare.series[i]))));

    // Each period's [from, to) as local moments; the last one ends with the range.
    const bounds = computed(() => {
      const starts = (shown.value[0]?.series || []).map((f) => labelMoment(f.start));
      const end = data.value ? addDays(fromDateInput(data.value.to), 1) : null;
      return starts.map((s, i) => [s, starts[i + 1] || end]);
    });
    const now = () => new Date();
    const labels = computed(() => {
      const manyDays = days.value > 1;
      return (shown.value[0]?.series || []).map((f) => periodLabel(f.start, data.value.step, manyDays));
    });
    // Periods still to come have no figures yet: the line stops at the present one.
    const current = computed(() => series.value.map((f, i) => (bounds.value[i][0] > now() ? null : f.enters)));
    const compared = computed(() => (comparing.value ? labels.value.map((_, i) => baseSeries.value[i]?.enters ?? null) : null));
    const hatched = computed(() => series.value.map((f, i) => (f.complete < 1 ? i : -1)).filter((i) => i >= 0));
    const gaps = computed(() => shown.value.flatMap((r) => r.gaps.map((g) => ({ ...g, room: r.room,
      fromAt: gapMoment(g.from), toAt: gapMoment(g.to) }))));
    function gapsIn(i) {
      const [from, to] = bounds.value[i] || [];
      if (!from) return [];
      return gaps.value.filter((g) => g.fromAt < to && (g.toAt || now()) > from);
    }

    const tipInfo = computed(() => {
      const t = tip.value;
      if (!t || !series.value[t.index]) return null;
      const i = t.index, f = series.value[i];
      const base = comparing.value ? baseSeries.value[i] : null;
      return {
        ...t, title: labels.value[i], enters: current.value[i], complete: f.complete,
        // The compared hour is on another day: its date is always told.
        base: base ? { title: periodLabel(shown.value[0].compare.series[i].start, data.value.step, true), enters: base.enters } : null,
        gaps: f.complete < 1 || gapsIn(i).length ? gapsIn(i) : [],
      };
    });

    const cards = computed(() => MEASURES.map((m) => {
      const v = totals.value[m.key];
      const base = baseTotals.value ? baseTotals.value[m.key] : undefined;
      const c = baseTotals.value ? change(v, base, m.upGood) : null;
      return { ...m, value: m.format(v), unitText: m.unit ? m.unit(v) : "", change: c, changeText: c && changeText(c),
               changeClass: c && changeClass(c), baseText: baseTotals.value ? m.format(base) : "" };
    }));
    const roomRows = computed(() => {
      const rows = shown.value.map((r) => ({ name: r.room, now: combine([r.totals]), base: r.compare && combine([r.compare.totals]) }));
      if (rows.length > 1) rows.push({ name: "Все выбранные", total: true, now: totals.value, base: baseTotals.value });
      return rows.map((r) => ({ ...r, cells: MEASURES.map((m) => {
        const c = comparing.value && r.base ? change(r.now[m.key], r.base[m.key], m.upGood) : null;
        return { key: m.key, value: m.format(r.now[m.key]), change: c && changeText(c), changeClass: c && changeClass(c) };
      }) }));
    });
    const periodText = computed(() => (data.value ? rangeText(data.value.from, data.value.to) : ""));
    const compareText = computed(() => {
      const c = shown.value[0]?.compare;
      return c ? rangeText(c.from, c.to) : "";
    });

    const allChecked = computed(() => rooms.value.length && rooms.value.every((r) => r.check));
    const setAll = (check) => rooms.value.forEach((r) => { r.check = check; });
    const gapText = (g) => `${serialNames.value[g.counter] || g.counter} (${g.room}): ${g.from} – ${g.to || "сбор не возобновлён"}`;
    applyPreset("today");
    return { q, rooms, data, error, loading, tip, tipInfo, cards, roomRows, labels, current, compared, hatched, periodText, compareText,
             comparing, allChecked, setAll, applyPreset, setStep, days, gapText, percent, completeness,
             OVERVIEW_PRESETS, STEPS, COMPARES, MEASURES, MAX_HOUR_DAYS, onHover: (t) => { tip.value = t; } };
  },
  template: `
    <h1>Обзор</h1>
    <section class="card overview-setup">
      <div class="presets" data-test="presets">
        <button v-for="p in OVERVIEW_PRESETS" :key="p.key" :class="{active: q.preset === p.key}" @click="applyPreset(p.key)">{{ p.label }}</button>
        <button :class="{active: q.preset === 'custom'}" @click="applyPreset('custom')">Период…</button>
      </div>
      <div class="row" v-if="q.preset === 'custom'">
        <label>С<input type="date" v-model="q.from" name="from"></label>
        <label>По<input type="date" v-model="q.to" name="to"></label>
      </div>
      <div class="row options">
        <label class="inline">Шаг
          <select v-model="q.step" name="step">
            <option v-for="[k, label] in STEPS" :key="k" :value="k" :disabled="k === 'hour' && days > MAX_HOUR_DAYS">{{ label }}</option>
          </select>
        </label>
        <label class="inline">Сравнение
          <select v-model="q.compare" name="compare">
            <option v-for="[k, label] in COMPARES" :key="k" :value="k">{{ label }}</option>
          </select>
        </label>
      </div>
      <div class="row rooms" v-if="rooms.length" data-test="rooms">
        <span class="label">Помещения:</span>
        <label class="check"><input type="checkbox" :checked="allChecked" @change="setAll($event.target.checked)">все</label>
        <label v-for="r in rooms" :key="r.name" class="check"><input type="checkbox" v-model="r.check" :value="r.name" name="room">{{ r.name }}</label>
      </div>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
    </section>
    <p v-if="!rooms.length && !error" class="empty">Помещений пока нет: задайте счётчикам помещения в разделе «Счётчики».</p>
    <p v-else-if="rooms.length && !rooms.some((r) => r.check)" class="empty">Выберите хотя бы одно помещение.</p>
    <template v-else-if="data">
      <p class="period-line" :class="{loading}">
        <strong data-test="period">{{ periodText }}</strong>
        <span v-if="comparing" class="muted" data-test="compared"> в сравнении с {{ compareText }}</span>
      </p>
      <div class="measure-cards" data-test="cards">
        <div v-for="c in cards" :key="c.key" class="stat measure" :data-measure="c.key">
          <span>{{ c.label }}</span>
          <span class="value">{{ c.value }}<small v-if="c.unitText"> {{ c.unitText }}</small></span>
          <span v-if="c.change" :class="c.changeClass" data-test="change">{{ c.changeText }}<span class="muted"> · было {{ c.baseText }}</span></span>
        </div>
      </div>
      <section class="card">
        <h2>Вошли по периодам</h2>
        <EntriesChart :labels="labels" :current="current" :compared="compared" :hatched="hatched"
                      :current-label="periodText" :compared-label="compareText" @hover="onHover">
          <div v-if="tipInfo" class="chart-tip" data-test="tip" :class="{flip: tipInfo.flip}" :style="{left: tipInfo.x + 'px', top: tipInfo.top + 'px'}">
            <strong>{{ tipInfo.title }}</strong>
            <span>Вошли: {{ tipInfo.enters ?? "—" }}</span>
            <span v-if="tipInfo.base" class="muted">{{ tipInfo.base.title }}: {{ tipInfo.base.enters }}</span>
            <template v-if="tipInfo.complete < 1">
              <span class="warn">Полнота данных: {{ completeness(tipInfo.complete) }}</span>
            </template>
            <template v-if="tipInfo.gaps.length">
              <span class="muted">Перерывы в сборе данных:</span>
              <span v-for="(g, k) in tipInfo.gaps" :key="k" class="gap">{{ gapText(g) }}</span>
            </template>
          </div>
        </EntriesChart>
        <p v-if="hatched.length" class="muted legend-note"><span class="hatch-swatch"></span>заштрихованы периоды, за которые собраны не все данные; подробности — при наведении</p>
      </section>
      <section class="card">
        <h2>По помещениям</h2>
        <div class="table-wrap"><table class="table compact" data-test="room-table">
          <thead><tr><th>Помещение</th><th v-for="m in MEASURES" :key="m.key">{{ m.label }}</th></tr></thead>
          <tbody><tr v-for="r in roomRows" :key="r.name" :data-room="r.name" :class="{total: r.total}">
            <td>{{ r.name }}</td>
            <td v-for="c in r.cells" :key="c.key" :data-measure="c.key">{{ c.value }}<span v-if="c.change" :class="c.changeClass">{{ c.change }}</span></td>
          </tr></tbody>
        </table></div>
      </section>
    </template>`,
};
