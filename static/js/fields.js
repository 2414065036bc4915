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
