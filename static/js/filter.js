// The report filter tree (rooms, their counters, their lines) with tri-state check boxes.
// A box is half-set when some but not all of what lies under it is chosen.
import { computed } from "vue";
import { NO_ROOM } from "app/rooms";

function setAll(node, check) {
  node.check = check;
  for (const child of node.items || []) setAll(child, check);
}

// true, false or null (some).
function state(node) {
  const items = node.items || [];
  if (!node.check) return false;
  if (!items.length) return true;
  const states = items.map(state);
  if (states.every((s) => s === true)) return true;
  if (states.every((s) => s === false)) return false;
  return null;
}

// After a child changed: a parent stays chosen while any of its children is.
function settle(parent) {
  if (parent.items?.length) parent.check = parent.items.some((c) => c.check);
}

const TriBox = {
  props: { node: Object, label: String, parents: Array },
  setup(props) {
    const s = computed(() => state(props.node));
    function toggle() {
      setAll(props.node, s.value !== true);
      for (const p of props.parents || []) settle(p);
    }
    return { s, toggle };
  },
  template: `<label class="tri"><input type="checkbox" :checked="s === true" :indeterminate.prop="s === null" @change="toggle">{{ label }}</label>`,
};

export const FilterTree = {
  components: { TriBox },
  props: { rooms: Array },
  setup: () => ({ NO_ROOM }),
  template: `
    <ul class="tree" data-test="filter">
      <li v-for="room in rooms" :key="room.name">
        <TriBox :node="room" :label="room.name || NO_ROOM"/>
        <ul>
          <li v-for="counter in room.items" :key="counter.serial">
            <TriBox :node="counter" :label="counter.name || counter.serial" :parents="[room]"/>
            <ul v-if="counter.items.length">
              <li v-for="line in counter.items" :key="line.name">
                <TriBox :node="line" :label="line.name + (line.type === 'pass' ? ' (мимо)' : '')" :parents="[counter, room]"/>
              </li>
            </ul>
          </li>
        </ul>
      </li>
    </ul>`,
};
