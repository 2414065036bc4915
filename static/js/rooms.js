// Groups the counter list by room: named rooms in name order, then the counters without one.
export const NO_ROOM = "Без помещения";

export function byRoom(counters) {
  const rooms = new Map();
  for (const c of counters) {
    if (!rooms.has(c.room)) rooms.set(c.room, []);
    rooms.get(c.room).push(c);
  }
  const names = [...rooms.keys()].sort((a, b) => (a === "") - (b === "") || (a < b ? -1 : a > b ? 1 : 0));
  return names.map((name) => ({
    name,
    counters: rooms.get(name).sort((a, b) => a.name.localeCompare(b.name, "ru")),
  }));
}

// What is wrong with a counter, for the eye: "" when nothing.
export function counterTrouble(c) {
  if (c.disconnected) return "нет связи";
  if (!c.auth) return "учётные данные не приняты";
  return "";
}
