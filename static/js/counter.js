// One counter: live video, live heat map, the lines editor and the firmware; its state (reachable,
// credentials accepted) follows the live stream.
import { ref, computed, onMounted } from "vue";
import { api, upload } from "app/api";
import { notice } from "app/notices";
import { counterTrouble } from "app/rooms";
import { LinesEditor } from "app/lines";
import { useLive } from "app/live";
import { go } from "app/util";

const Firmware = {
  props: { serial: String },
  setup(props) {
    const info = ref("");
    const error = ref("");
    const progress = ref(-1);
    const file = ref(null);
    async function load() {
      error.value = "";
      try { info.value = await api.counterFirmware(props.serial); } catch (err) { error.value = err.message; }
    }
    async function send() {
      const f = file.value.files[0];
      if (!f) { error.value = "Выберите файл прошивки"; return; }
      if (!confirm(`Загрузить прошивку «${f.name}» в счётчик?`)) return;
      error.value = "";
      progress.value = 0;
      try {
        await upload(`/api/counters/${encodeURIComponent(props.serial)}/firmware`, "file", f, (p) => { progress.value = p; });
        notice.ok("Прошивка загружена");
        await load();
      } catch (err) { error.value = err.message; } finally { progress.value = -1; }
    }
    onMounted(load);
    return { info, error, progress, file, send };
  },
  template: `
    <section class="card">
      <h2>Прошивка</h2>
      <pre class="firmware">{{ info || "—" }}</pre>
      <form class="row" @submit.prevent="send">
        <input type="file" ref="file" name="file"><button :disabled="progress >= 0">Загрузить</button>
      </form>
      <progress v-if="progress >= 0" :value="progress" max="1"></progress>
      <p v-if="error" class="field-error" role="alert">{{ error }}</p>
    </section>`,
};

export const CounterScreen = {
  components: { LinesEditor, Firmware },
  props: { arg: String },
  setup(props) {
    const live = useLive();
    const tab = ref("video");
    const heatmap = ref(api.heatmapUrl(props.arg));
    const counter = computed(() => live.counters &&
      (live.counters.find((c) => c.serial === props.arg) || { serial: props.arg, missing: true }));
    const title = computed(() => counter.value?.name || props.arg);
    const video = api.videoUrl(props.arg);
    return { counter, tab, title, video, heatmap, counterTrouble, go, refreshHeat: () => { heatmap.value = api.heatmapUrl(props.arg); } };
  },
  template: `
    <p><a href="/counters" @click.prevent="go('/counters')">← Счётчики</a></p>
    <h1>{{ title }}</h1>
    <p v-if="counter && counter.missing" class="field-error">Такого счётчика нет.</p>
    <template v-else>
      <p v-if="counter" class="muted">{{ counter.room || "Без помещения" }} · {{ counter.address }} · {{ counter.serial }}
        <span v-if="counterTrouble(counter)" class="badge bad">{{ counterTrouble(counter) }}</span></p>
      <div class="tabs" role="tablist">
        <button v-for="[k, l] in [['video','Видео'],['heat','Тепловая карта'],['lines','Линии'],['firmware','Прошивка']]" :key="k"
                role="tab" :aria-selected="tab === k" :class="{active: tab === k}" @click="tab = k">{{ l }}</button>
      </div>
      <section v-if="tab === 'video'" class="card"><img class="video" :src="video" alt="Видео с камеры"></section>
      <section v-else-if="tab === 'heat'" class="card">
        <img class="video" :src="heatmap" alt="Тепловая карта"><p><button @click="refreshHeat">Обновить</button></p>
      </section>
      <section v-else-if="tab === 'lines'" class="card"><LinesEditor :serial="arg" :picture="video"/></section>
      <Firmware v-else :serial="arg"/>
    </template>`,
};
