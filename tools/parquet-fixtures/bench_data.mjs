// Writes the benchmark files of bench/parquet_bench.cpp: 100 000 rows of
// 768 Float32 values (uniform in [-1, 1), fixed seed) and Utf8 ids, once
// as FixedSizeList<Float32, 768> and once as List<Float32>, snappy, with
// parquet-wasm's default row groups and pages; then the first 80 000 rows
// of these as DuckDB writes them (FLOAT[768], snappy, one row group).
//
//   node bench_data.mjs [outdir]     (default: ../../build/bench-data)
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as arrow from 'apache-arrow';
import * as pw from 'parquet-wasm/node';
import { DuckDBInstance } from '@duckdb/node-api';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '../../build/bench-data'));
fs.mkdirSync(out, { recursive: true });

const ROWS = 100_000, DIM = 768, CHUNK = 10_000;

// xorshift32: reproducible values without a dependency.
let state = 0x9e3779b9;
function next() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 4294967296 * 2 - 1;
}

function batches(kind) {
  state = 0x9e3779b9;
  const out = [];
  const item = new arrow.Field('item', new arrow.Float32(), true);
  const listType = kind === 'fsl' ? new arrow.FixedSizeList(DIM, item) : new arrow.List(item);
  for (let start = 0; start < ROWS; start += CHUNK) {
    const n = Math.min(CHUNK, ROWS - start);
    const values = new Float32Array(n * DIM);
    for (let k = 0; k < values.length; k++) values[k] = next();
    const child = arrow.makeData({ type: new arrow.Float32(), length: values.length, data: values });
    const emb = kind === 'fsl'
      ? arrow.makeData({ type: listType, length: n, child })
      : arrow.makeData({ type: listType, length: n, child,
        valueOffsets: Int32Array.from({ length: n + 1 }, (_, i) => i * DIM) });
    const ids = arrow.vectorFromArray(Array.from({ length: n }, (_, i) => `doc-${start + i}`), new arrow.Utf8());
    out.push(new arrow.Table({ id: ids, embedding: arrow.makeVector(emb) }));
  }
  return out.reduce((a, b) => a.concat(b));
}

for (const kind of ['fsl', 'list']) {
  const file = path.join(out, `embeddings_${kind}_snappy.parquet`);
  const table = batches(kind);
  const wasmTable = pw.Table.fromIPCStream(arrow.tableToIPC(table, 'stream'));
  const props = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.SNAPPY).build();
  fs.writeFileSync(file, pw.writeParquet(wasmTable, props));
  console.log(`${file}: ${fs.statSync(file).size} bytes`);
}

const duck = await (await DuckDBInstance.create(':memory:')).connect();
await duck.run('SET threads=1');
const quoted = (f) => `'${f.replaceAll("'", "''")}'`;
const duckFile = path.join(out, 'embeddings_duckdb_snappy.parquet');
await duck.run(`COPY (SELECT id, embedding::FLOAT[768] AS embedding
  FROM read_parquet(${quoted(path.join(out, 'embeddings_fsl_snappy.parquet'))}) LIMIT 80000)
  TO ${quoted(duckFile)} (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 122880)`);
console.log(`${duckFile}: ${fs.statSync(duckFile).size} bytes`);
