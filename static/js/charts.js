// Bar charts of a report, drawn with Chart.js, which is loaded on first use only, or ahead
// of it by preloadCharts (the reports screen calls it when it opens, so that the first
// chart need not wait for the library once the report is there).
import { ref, onMounted, onBeforeUnmount, watch } from "vue";
import { duration } from "app/util";

let loading = null;
export function loadChartJs() {
  if (window.Chart) return Promise.resolve(window.Chart);
  loading ??= new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = new URL("../vendor/chart.umd.min.js", import.meta.url).href;
    s.onload = () => resolve(window.Chart);
    s.onerror = () => { loading = null; reject(new Error("Не удалось загрузить модуль графиков")); };
    document.head.append(s);
  });
  return loading;
}

export function preloadCharts() {
  loadChartJs().then(warmUp).catch(() => {}); // a failure is told when a chart is drawn
}

// The first chart of a page pays for the library's own set-up (its scales, tick formats and
// the fonts of Cyrillic labels); a chart like a report's, drawn off screen and dropped at
// once, pays it before the report is there.
function warmUp(Chart) {
  const box = document.createElement("div");
  box.className = "chart-box";
  box.style.cssText = "position: absolute; left: -10000px; width: 900px";
  const canvas = Object.assign(document.createElement("canvas"), { width: 900, height: 320 });
  box.append(canvas);
  document.body.append(box);
  try {
    new Chart(canvas, chartConfig({ labels: ["01", "02"], datasets: [
      { label: "Посетители", data: [3, 12], backgroundColor: "#4e79a7" },
      { label: "Входы", data: [1, 2], backgroundColor: "#59a14f" }] })).destroy();
  } finally {
    box.remove();
  }
}

function chartConfig(chart) {
  return {
    type: "bar",
    data: {
      labels: chart.labels,
      datasets: chart.datasets.map((d) => ({ label: d.label, data: d.data, backgroundColor: d.backgroundColor,
                                            borderColor: "#0003", borderWidth: 1 })),
    },
    options: { animation: false, responsive: false,
               scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
  };
}

export const CHARTS = [["year", "По годам"], ["month", "По месяцам"], ["week", "По неделям"], ["day", "По дням"], ["hour", "По часам"]];

export const BarChart = {
  props: { chart: Object },
  emits: ["drawn"],
  setup(props, { emit }) {
    const canvas = ref(null);
    let instance = null, observer = null, size = "";
    // The chart is drawn at its box's size and kept to it by an observer of our own: Chart.js's
    // responsive mode costs the first chart about as much again as drawing it.
    function boxSize() {
      const box = canvas.value.parentElement;
      return [box.clientWidth, box.clientHeight];
    }
    function fit() {
      if (!instance || !canvas.value) return;
      const [width, height] = boxSize();
      if (`${width}x${height}` === size) return;
      size = `${width}x${height}`;
      instance.resize(width, height);
    }
    async function draw() {
      try {
        const Chart = await loadChartJs();
        if (!canvas.value) return;
        instance?.destroy();
        const [width, height] = boxSize();
        size = `${width}x${height}`;
        Object.assign(canvas.value, { width, height });
        instance = new Chart(canvas.value, chartConfig(props.chart));
        if (!observer) {
          observer = new ResizeObserver(fit);
          observer.observe(canvas.value.parentElement);
        }
      } finally {
        emit("drawn"); // also when no chart could be drawn: what waits for it is shown all the same
      }
    }
    onMounted(draw);
    watch(() => props.chart, draw);
    onBeforeUnmount(() => { observer?.disconnect(); instance?.destroy(); });
    return { canvas };
  },
  template: `<div class="chart-box"><canvas ref="canvas"></canvas></div>`,
};

// The table under a chart: one row per column of the chart.
export const ChartTable = {
  props: { chart: Object },
  setup: () => ({ duration, passed: (chart, i) => Math.trunc(chart.datasets[3]?.data[i] || 0) }),
  template: `
    <div class="table-wrap scroll"><table class="table compact">
      <thead><tr><th>Интервал</th><th>Посетители</th><th>Входы</th><th>Выходы</th><th>Пересечения</th>
        <th>Время посещения</th><th>Первый вход</th><th>Первый выход</th><th>Последний вход</th><th>Последний выход</th></tr></thead>
      <tbody><tr v-for="(c, i) in chart.counts" :key="i">
        <td>{{ chart.labels[i] }}</td><td>{{ c.Visitors }}</td><td>{{ c.Enters }}</td><td>{{ c.Exits }}</td>
        <td>{{ passed(chart, i) }}</td><td>{{ duration(c.DurationAverage) }}</td>
        <td>{{ c.FirstEnter }}</td><td>{{ c.FirstExit }}</td><td>{{ c.LastEnter }}</td><td>{{ c.LastExit }}</td>
      </tr></tbody>
    </table></div>`,
};
