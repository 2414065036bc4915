// The lines editor: the camera picture with the counting lines drawn over it. Drag on the
// picture to draw a line, drag an end to move it, pick a line to name, type or delete it.
// The server gives lines in the normalised frame (0..1) and takes them in pixels of a
// 640 x 480 picture; the editor works in those pixels.
import { ref, computed, onMounted } from "vue";
import { api } from "app/api";
import { notice } from "app/notices";

const W = 640, H = 480;
const COLORS = { gate: "#1e88e5", pass: "#f9a825" };

const toPixels = (l) => ({ ...l, a: { x: l.a.x * W, y: l.a.y * H }, b: { x: l.b.x * W, y: l.b.y * H } });
const clamp = (v, max) => Math.min(max, Math.max(0, Math.round(v)));

function newGuid() {
  return crypto.randomUUID ? crypto.randomUUID() : String(Date.now()) + Math.random().toString(16).slice(2);
}

export const LinesEditor = {
  props: { serial: String, picture: String },
  setup(props) {
    const lines = ref([]);
    const selected = ref(-1);
    const error = ref("");
    const loaded = ref(false);
    const svg = ref(null);
    let drag = null; // { index, end: "a" | "b" | "both" }

    async function load() {
      error.value = "";
      try {
        lines.value = (await api.counterLines(props.serial)).map(toPixels);
        loaded.value = true;
      } catch (err) { error.value = err.message; }
    }
    onMounted(load);

    function point(e) {
      const box = svg.value.getBoundingClientRect();
      return { x: clamp(((e.clientX - box.left) / box.width) * W, W), y: clamp(((e.clientY - box.top) / box.height) * H, H) };
    }
    function startNew(e) {
      const p = point(e);
      const name = uniqueName();
      lines.value.push({ a: p, b: { ...p }, type: "gate", name, guid: newGuid(), color: COLORS.gate, enters: 0, exits: 0, fresh: true });
      selected.value = lines.value.length - 1;
      drag = { index: selected.value, end: "b" };
      svg.value.setPointerCapture(e.pointerId);
    }
    function startEnd(e, index, end) {
      selected.value = index;
      drag = { index, end };
      svg.value.setPointerCapture(e.pointerId);
    }
    function move(e) {
      if (!drag) return;
      lines.value[drag.index][drag.end] = point(e);
    }
    function stop() {
      if (!drag) return;
      const l = lines.value[drag.index];
      // A click without a drag leaves no line behind.
      if (l.fresh && Math.hypot(l.a.x - l.b.x, l.a.y - l.b.y) < 4) {
        lines.value.splice(drag.index, 1);
        selected.value = -1;
      }
      delete l.fresh;
      drag = null;
    }
    function uniqueName() {
      const names = new Set(lines.value.map((l) => l.name));
      let i = lines.value.length + 1;
      while (names.has(`Линия ${i}`)) i++;
      return `Линия ${i}`;
    }
    function remove() {
      lines.value.splice(selected.value, 1);
      selected.value = -1;
    }
    async function save() {
      error.value = "";
      const body = lines.value.map(({ a, b, type, name, guid, color, enters, exits }) =>
        ({ a, b, type, name, guid, color: color || COLORS[type], enters: enters || 0, exits: exits || 0 }));
      try {
        await api.counterSaveLines(props.serial, body);
        notice.ok("Линии сохранены");
        await load();
      } catch (err) { error.value = err.message; }
    }
    const current = computed(() => lines.value[selected.value]);
    const colorOf = (l) => (COLORS[l.type] || l.color);
    return { lines, selected, current, error, loaded, svg, W, H, startNew, startEnd, move, stop, remove, save, load, colorOf };
  },
  template: `
    <div class="lines-editor">
      <div class="picture">
        <img :src="picture" alt="Изображение с камеры" draggable="false">
        <svg ref="svg" :viewBox="'0 0 ' + W + ' ' + H" @pointerdown.self="startNew" @pointermove="move"
             @pointerup="stop" @pointercancel="stop" data-test="lines-canvas">
          <g v-for="(l, i) in lines" :key="l.guid" :class="{selected: i === selected}" @pointerdown.stop="selected = i">
            <line :x1="l.a.x" :y1="l.a.y" :x2="l.b.x" :y2="l.b.y" :stroke="colorOf(l)" stroke-width="4"/>
            <text :x="(l.a.x + l.b.x) / 2 + 6" :y="(l.a.y + l.b.y) / 2 - 6">{{ l.name }}</text>
            <circle :cx="l.a.x" :cy="l.a.y" r="9" :fill="colorOf(l)" @pointerdown.stop="startEnd($event, i, 'a')"/>
            <circle :cx="l.b.x" :cy="l.b.y" r="9" fill="#fff" :stroke="colorOf(l)" stroke-width="3" @pointerdown.stop="startEnd($event, i, 'b')"/>
          </g>
        </svg>
      </div>
      <div class="lines-side">
        <p class="muted">Проведите мышью по изображению, чтобы добавить линию; перетащите конец, чтобы его сдвинуть.</p>
        <ul class="line-list">
          <li v-for="(l, i) in lines" :key="l.guid" :class="{selected: i === selected}" @click="selected = i">
            <span class="swatch" :style="{background: colorOf(l)}"></span>{{ l.name }}
            <span class="muted">{{ l.type === "pass" ? "проход мимо" : "вход/выход" }}</span>
          </li>
        </ul>
        <div v-if="current" class="line-form">
          <label>Название<input v-model="current.name" name="line-name"></label>
          <label>Тип<select v-model="current.type" name="line-type">
            <option value="gate">вход/выход (gate)</option><option value="pass">проход мимо (pass)</option>
          </select></label>
          <button class="danger" @click="remove">Удалить линию</button>
        </div>
        <p v-if="error" class="field-error" role="alert">{{ error }}</p>
        <div class="row"><button class="primary" @click="save" :disabled="!loaded">Сохранить линии</button>
          <button @click="load">Отменить изменения</button></div>
      </div>
    </div>`,
};
