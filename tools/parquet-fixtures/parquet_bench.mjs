// Runs bench/parquet_bench and DuckDB (one thread) over the same benchmark
// files, one after the other, and prints both sets of figures.
//
//   node parquet_bench.mjs [path/to/parquet_bench] [datadir]
// defaults: ../../build/bench/parquet_bench and ../../build/bench-data
// (make the files first with bench_data.mjs).
import * as fs from 'node:fs';
import * as path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { DuckDBInstance } from '@duckdb/node-api';

const here = path.dirname(fileURLToPath(import.meta.url));
const bench = path.resolve(process.argv[2] ?? path.join(here, '../../build/bench/parquet_bench'));
const dir = path.resolve(process.argv[3] ?? path.join(here, '../../build/bench-data'));
const DIM = 768, RUNS = 9;
const ROWS = { fsl: 100_000, list: 100_000, duckdb: 80_000 };

console.log(`== ${path.basename(bench)}`);
console.log(execFileSync(bench, ['--benchmark_filter=StreamParquetScan', '--benchmark_repetitions=3',
  '--benchmark_report_aggregates_only=true'], {
  env: { ...process.env, QMG_PARQUET_BENCH_DIR: dir }, encoding: 'utf8',
}));

const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
await con.run('SET threads=1');
console.log('== DuckDB, one thread: SELECT sum(len(embedding)) FROM read_parquet(...)');
for (const kind of ['fsl', 'list', 'duckdb']) {
  const file = path.join(dir, `embeddings_${kind}_snappy.parquet`);
  if (!fs.existsSync(file)) throw new Error(`missing ${file}`);
  const sql = `SELECT sum(len(embedding)) AS n FROM read_parquet('${file.replaceAll("'", "''")}')`;
  await con.run(sql);  // warm-up, like the first iteration of the C++ side
  let best = Infinity, total = 0;
  for (let r = 0; r < RUNS; r++) {
    const t0 = process.hrtime.bigint();
    const reader = await con.runAndReadAll(sql);
    const t = Number(process.hrtime.bigint() - t0) / 1e9;
    const n = Number(reader.getRows()[0][0]);
    if (n !== ROWS[kind] * DIM) throw new Error(`unexpected sum ${n}`);
    best = Math.min(best, t);
    total += t;
  }
  const mean = total / RUNS;
  console.log(`${kind.padEnd(6)} mean ${(mean * 1e3).toFixed(0)} ms  best ${(best * 1e3).toFixed(0)} ms  ` +
    `rows/s=${(ROWS[kind] / mean / 1e3).toFixed(1)}k  MB/s=${(ROWS[kind] * DIM * 4 / mean / 1e6).toFixed(1)}`);
}
