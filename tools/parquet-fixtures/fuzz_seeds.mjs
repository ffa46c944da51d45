// Writes the seeds fuzz/corpus/parquet/rownum_*.parquet for the Parquet
// fuzz targets: files whose row i holds the id "r<i>-<h(i)>" (h: eight hex
// digits, see rowHash) and the embedding [4i + 0.25, 4i + 1.25, 4i + 2.25,
// 4i + 3.25], so that the stream target can tell, whatever bytes the
// fuzzer changes, that every pair it reads is one row of the file. Pages
// are gzip-coded: the gzip checksum makes changed values fail to decode
// rather than pass for the values of another row. Small pages, both list
// types, v1 and v2 pages, with and without offset indexes, several row
// groups.
//
//   node fuzz_seeds.mjs [outdir]      (after `npm ci` in this folder)
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as arrow from 'apache-arrow';
import * as pw from 'parquet-wasm/node';
import { DuckDBInstance } from '@duckdb/node-api';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '../../fuzz/corpus/parquet'));
fs.mkdirSync(out, { recursive: true });

// The check digits of row i's id (mirrored in fuzz/parquet_stream_fuzz.cpp).
export function rowHash(i) {
  let h = Math.imul(i, 2654435761) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 2246822519) >>> 0;
  h = (h ^ (h >>> 13)) >>> 0;
  return h;
}
const idOf = (i) => `r${i}-${rowHash(i).toString(16).padStart(8, '0')}`;
const valueOf = (i, j) => 4 * i + j + 0.25;

function table(n, fixed) {
  const item = new arrow.Field('item', new arrow.Float32(), true);
  const type = fixed ? new arrow.FixedSizeList(4, item) : new arrow.List(item);
  const ids = arrow.makeBuilder({ type: new arrow.Utf8(), nullValues: [null] });
  const embs = arrow.makeBuilder({ type, nullValues: [null] });
  for (let i = 0; i < n; i++) {
    ids.append(idOf(i));
    embs.append(Float32Array.from({ length: 4 }, (_, j) => valueOf(i, j)));
  }
  return new arrow.Table({ id: ids.finish().toVector(), embedding: embs.finish().toVector() });
}

function writeArrow(name, n, fixed, configure) {
  const wasmTable = pw.Table.fromIPCStream(arrow.tableToIPC(table(n, fixed), 'stream'));
  const props = configure(new pw.WriterPropertiesBuilder().setCompression(pw.Compression.GZIP)).build();
  fs.writeFileSync(path.join(out, name), pw.writeParquet(wasmTable, props));
}

// arrow-rs: offset indexes, 256-byte pages, v1 and v2, with and without
// dictionaries, two or three row groups.
writeArrow('rownum_pw_list_v1_index.parquet', 150, false, (p) =>
  p.setDictionaryEnabled(false).setDataPageSizeLimit(256).setWriteBatchSize(16).setMaxRowGroupSize(100));
writeArrow('rownum_pw_fsl_v2_index.parquet', 150, true, (p) =>
  p.setDictionaryEnabled(false).setDataPageSizeLimit(256).setWriteBatchSize(16).setMaxRowGroupSize(100)
    .setWriterVersion(pw.WriterVersion.V2));
writeArrow('rownum_pw_list_v2_dict.parquet', 120, false, (p) =>
  p.setDictionaryEnabled(true).setDataPageSizeLimit(256).setWriteBatchSize(16).setMaxRowGroupSize(50)
    .setWriterVersion(pw.WriterVersion.V2));
writeArrow('rownum_pw_fsl_v1_noindex.parquet', 120, true, (p) =>
  p.setDictionaryEnabled(false).setDataPageSizeLimit(256).setWriteBatchSize(16).setMaxRowGroupSize(100)
    .setStatisticsEnabled(pw.EnabledStatistics.None));

// DuckDB: its own page layout, v1 and v2 pages, no offset index.
const duck = await DuckDBInstance.create(':memory:');
const con = await duck.connect();
await con.run('SET threads=1');
async function duckCopy(name, n, fixed, options) {
  // The ids come from rowHash above.
  const ids = Array.from({ length: n }, (_, i) => `('${idOf(i)}', ${i})`).join(',');
  const file = path.join(out, name).replaceAll("'", "''");
  await con.run(`COPY (SELECT v.id, list_transform(range(4), j -> (4 * v.i + j + 0.25)::FLOAT)${fixed ? '::FLOAT[4]' : ''}
                 AS embedding FROM (VALUES ${ids}) v(id, i) ORDER BY v.i)
                 TO '${file}' (FORMAT parquet, COMPRESSION gzip, ${options})`);
}
await duckCopy('rownum_duck_list_v2.parquet', 200, false, 'PARQUET_VERSION v2, ROW_GROUP_SIZE 100');
await duckCopy('rownum_duck_array_v1.parquet', 200, true, 'ROW_GROUP_SIZE 100');
con.closeSync?.();
console.log(`wrote the rownum seeds to ${out}`);
