// Messages at the top of the page: errors stay until closed, confirmations go by themselves.
import { reactive } from "vue";

const list = reactive([]);
let nextId = 1;

function push(kind, text, ms) {
  const id = nextId++;
  list.push({ id, kind, text });
  if (ms) setTimeout(() => close(id), ms);
}

function close(id) {
  const i = list.findIndex((n) => n.id === id);
  if (i >= 0) list.splice(i, 1);
}

export const notice = {
  error: (text) => push("error", text, 0),
  ok: (text) => push("ok", text, 3000),
};

export const Notices = {
  setup: () => ({ list, close }),
  template: `
    <div class="notices" aria-live="polite">
      <div v-for="n in list" :key="n.id" :class="['notice', n.kind]" role="alert">
        <span>{{ n.text }}</span><button class="link" @click="close(n.id)" aria-label="Закрыть">×</button>
      </div>
    </div>`,
};
