// The year of bench/bench_data.h (the same crossings: counter, line, kind and count from the
// same hash of the index) rolled up by hour in DuckDB on one thread: the yardstick the report
// benchmarks compare their crossings per second with.
//   cd bench/duckdb && npm install && node rollup.mjs [crossings] [rounds]   (5000000, 3)
import { DuckDBInstance } from '@duckdb/node-api';

const n = Number(process.argv[2] ?? 5000000);
const rounds = Number(process.argv[3] ?? 3);
const counters = 20, rooms = 4, lines = 4;
const yearStart = 1672520400;  // 2023-01-01 00:00 in Moscow
const yearSeconds = 365 * 86400;

const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const db = await instance.connect();
// h = i * 0x9E3779B97F4A7C15 modulo 2^64, as the C++ data set computes it.
await db.run(`
  CREATE TABLE crossings AS
  WITH hashed AS (
    SELECT i, ((i::UHUGEINT * 11400714819323198485::UHUGEINT) % 18446744073709551616::UHUGEINT)::UBIGINT AS h
    FROM range(${n}) t(i))
  SELECT 'SN-' || (100000 + (h >> 33) % ${counters}) AS counter_id,
         ${yearStart} + (i * ${yearSeconds}) // ${n} AS time_in,
         'Линия ' || ((h >> 45) % ${lines} + 1) AS line_name,
         CASE WHEN (h >> 45) % ${lines} = 3 THEN 'pass' ELSE 'gate' END AS type,
         CASE WHEN (h >> 45) % ${lines} = 3 THEN 1 WHEN (h >> 40) % 2 = 1 THEN 1 ELSE -1 END AS count
  FROM hashed ORDER BY time_in, i`);

// Entries, exits and passers-by per hour over the year, by counter and line and for all
// together (Moscow keeps one offset all year, so its hours are whole hours of Unix time).
const sums = `
  sum(CASE WHEN type = 'gate' AND count > 0 THEN count ELSE 0 END) AS enters,
  sum(CASE WHEN type = 'gate' AND count < 0 THEN -count ELSE 0 END) AS exits,
  sum(CASE WHEN type = 'pass' THEN count ELSE 0 END) AS passed`;
const rollups = {
  'by counter, line and hour': `SELECT counter_id, line_name, time_in // 3600 AS hour, ${sums}
                                FROM crossings GROUP BY ALL`,
  'by hour': `SELECT time_in // 3600 AS hour, ${sums} FROM crossings GROUP BY ALL`,
};

for (const [name, sql] of Object.entries(rollups)) {
  let best = Infinity, groups = 0;
  for (let r = 0; r < rounds; ++r) {
    const start = process.cpuUsage();
    const result = await db.runAndReadAll(sql);
    const used = process.cpuUsage(start);
    best = Math.min(best, (used.user + used.system) / 1e6);
    groups = result.currentRowCount;
  }
  console.log(`duckdb roll-up ${name}: ${n} crossings, ${groups} groups, best of ${rounds}: ` +
              `${best.toFixed(3)} s CPU, ${(n / best / 1e6).toFixed(2)} M crossings/s (one thread)`);
}
