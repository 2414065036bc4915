// A one-field form that runs an action and shows the server's refusal next to the field.
import { ref, watch } from "vue";

export const ActionField = {
  props: { label: String, value: { type: String, default: "" }, button: String, action: Function,
           list: String, placeholder: String, name: String },
  setup(props) {
    const text = ref(props.value);
    const error = ref("");
    const busy = ref(false);
    watch(() => props.value, (v) => { text.value = v; });
    async function submit() {
      error.value = "";
      busy.value = true;
      try { await props.action(text.value); } catch (err) { error.value = err.message; } finally { busy.value = false; }
    }
    return { text, error, busy, submit };
  },
  template: `
    <form class="action-field" @submit.prevent="submit">
      <label>{{ label }}
        <span class="row"><input v-model="text" :list="list" :placeholder="placeholder" :name="name" :aria-invalid="!!error">
        <button :disabled="busy">{{ button }}</button></span>
      </label>
      <span v-if="error" class="field-error" role="alert">{{ error }}</span>
    </form>`,
};

// A value the server shows only once (a display link, an API token): read-only, with a copy
// button and the warning that it cannot be shown again.
export const OnceField = {
  props: { label: String, value: String, note: String },
  setup(props) {
    const input = ref(null);
    const copied = ref(false);
    async function copy() {
      try {
        await navigator.clipboard.writeText(props.value);
      } catch {
        // No clipboard API outside a secure context (plain HTTP on a LAN address).
        input.value.select();
        document.execCommand("copy");
      }
      copied.value = true;
    }
    return { input, copied, copy };
  },
  template: `
    <div class="once" role="status">
      <label>{{ label }}
        <span class="row"><input ref="input" :value="value" readonly @focus="$event.target.select()" data-test="once-value">
        <button type="button" @click="copy">{{ copied ? "Скопировано" : "Копировать" }}</button></span>
      </label>
      <p class="once-note">{{ note }}</p>
    </div>`,
};
