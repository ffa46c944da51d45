// Writes the Parquet fixtures of platform/parquet/testdata with independent
// writers: parquet-wasm (Rust's arrow/parquet crates compiled to wasm) fed
// from apache-arrow tables, DuckDB (@duckdb/node-api) and hyparquet-writer.
//
// Every fixture holds rows made by the formulas below, so the tests can
// recompute the expected ids and values exactly; testdata/manifest.tsv
// lists each file with its row count, width and the expected outcome.
//
//   node generate.mjs [outdir]      (after `npm ci` in this folder)
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as arrow from 'apache-arrow';
import * as pw from 'parquet-wasm/node';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetWriteBuffer } from 'hyparquet-writer';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '../../platform/parquet/testdata'));
fs.mkdirSync(out, { recursive: true });

// The row formulas (mirrored in the C++ tests).
export function idOf(i) {
  if (i % 50 === 4) return '';
  if (i % 7 === 3) return `ид-${i}-é`;
  return `id-${i}`;
}
export function valueOf(i, j) {
  return Math.fround(((i * 37 + j * 11) % 997) / 16 - 31);
}
// Null pattern of the "nulls" fixtures.
const nullId = (i) => i % 13 === 12;
const nullList = (i) => i % 10 === 9;
const nullElem = (i, j) => j === 1 && i % 17 === 16;

function rowsOf(n, dim) {
  const ids = [], embs = [];
  for (let i = 0; i < n; i++) {
    ids.push(idOf(i));
    const e = new Float32Array(dim);
    for (let j = 0; j < dim; j++) e[j] = valueOf(i, j);
    embs.push(e);
  }
  return { ids, embs };
}

const manifest = [];
function record(name, rows, dim, expect, note) {
  manifest.push([name, rows, dim, expect, note].join('\t'));
}

// ---------------------------------------------------------------------------
// parquet-wasm + apache-arrow

function listVector(type, embs, nulls) {
  const b = arrow.makeBuilder({ type, nullValues: [null] });
  embs.forEach((e, i) => {
    if (nulls && nullList(i)) { b.append(null); return; }
    const vals = Array.from(e, (v, j) => (nulls && nullElem(i, j) ? null : v));
    b.append(vals);
  });
  return b.finish().toVector();
}

function stringVector(type, ids, nulls) {
  const b = arrow.makeBuilder({ type, nullValues: [null] });
  ids.forEach((s, i) => b.append(nulls && nullId(i) ? null : s));
  return b.finish().toVector();
}

function writeArrow(name, table, configure) {
  const wasmTable = pw.Table.fromIPCStream(arrow.tableToIPC(table, 'stream'));
  let props = new pw.WriterPropertiesBuilder();
  props = configure ? configure(props) : props;
  const bytes = pw.writeParquet(wasmTable, props.build());
  fs.writeFileSync(path.join(out, name), bytes);
}

const f32 = () => new arrow.Float32();
const item = (t) => new arrow.Field('item', t, true);
const fslType = (dim, t = f32()) => new arrow.FixedSizeList(dim, item(t));
const listType = (t = f32()) => new arrow.List(item(t));

function arrowTable({ n, dim, idType = new arrow.Utf8(), embType, nulls = false, extra = false, names = ['id', 'embedding'] }) {
  const { ids, embs } = rowsOf(n, dim);
  const cols = {};
  if (extra) {
    cols.n = arrow.vectorFromArray(Array.from({ length: n }, (_, i) => i), new arrow.Int32());
    cols.text = arrow.vectorFromArray(Array.from({ length: n }, (_, i) => `row ${i}`), new arrow.Utf8());
  }
  cols[names[0]] = stringVector(idType, ids, nulls);
  let emb;
  if (embType instanceof arrow.List && embType.children[0].type instanceof arrow.Float64) {
    emb = listVector(embType, embs.map((e) => Array.from(e)), nulls);
  } else if (embType instanceof arrow.List && embType.children[0].type instanceof arrow.Float16) {
    emb = listVector(embType, embs.map((e) => Array.from(e)), nulls);
  } else {
    emb = listVector(embType, embs, nulls);
  }
  cols[names[1]] = emb;
  return new arrow.Table(cols);
}

const C = pw.Compression;
const codecs = [
  ['uncompressed', C.UNCOMPRESSED],
  ['snappy', C.SNAPPY],
  ['gzip', C.GZIP],
  ['brotli', C.BROTLI],
  ['lz4', C.LZ4],
  ['lz4raw', C.LZ4_RAW],
  ['zstd', C.ZSTD],
];

// Every codec, both list types, dictionary on and off, page v1 and v2.
codecs.forEach(([cname, codec], k) => {
  const dict = k % 2 === 1;
  const v2 = k % 3 === 2;
  for (const [lname, mk] of [['fsl', (d) => fslType(d)], ['list', () => listType()]]) {
    const name = `pw_${lname}_${cname}_${dict ? 'dict' : 'plain'}_${v2 ? 'v2' : 'v1'}.parquet`;
    const dim = 8;
    writeArrow(name, arrowTable({ n: 200, dim, embType: mk(dim) }), (p) =>
      p.setCompression(codec).setDictionaryEnabled(dict).setWriterVersion(v2 ? pw.WriterVersion.V2 : pw.WriterVersion.V1));
    record(name, 200, dim, 'ok', `${lname} ${cname}`);
  }
});

// Dictionary pages without compression (the fault-injection tests edit it).
writeArrow('pw_list_uncompressed_dict_v1.parquet', arrowTable({ n: 200, dim: 8, embType: listType() }), (p) =>
  p.setCompression(C.UNCOMPRESSED).setDictionaryEnabled(true));
record('pw_list_uncompressed_dict_v1.parquet', 200, 8, 'ok', 'list uncompressed, dictionary');

// Several row groups, many small pages, more than 1024 rows.
writeArrow('pw_fsl_multi_rowgroup.parquet', arrowTable({ n: 2600, dim: 4, embType: fslType(4) }), (p) =>
  p.setCompression(C.SNAPPY).setMaxRowGroupSize(1000).setDataPageSizeLimit(4096).setWriteBatchSize(128));
record('pw_fsl_multi_rowgroup.parquet', 2600, 4, 'ok', 'row groups of 1000, 4 KiB pages');
writeArrow('pw_list_multi_rowgroup_v2.parquet', arrowTable({ n: 2100, dim: 5, embType: listType() }), (p) =>
  p.setCompression(C.ZSTD).setMaxRowGroupSize(700).setDataPageSizeLimit(2048).setWriteBatchSize(100)
    .setWriterVersion(pw.WriterVersion.V2));
record('pw_list_multi_rowgroup_v2.parquet', 2100, 5, 'ok', 'row groups of 700, v2 pages');

// Many small pages in both columns, no dictionary, with the offset index
// that arrow-rs writes (the damage tests break single pages of it).
writeArrow('pw_fsl_small_pages.parquet', arrowTable({ n: 3000, dim: 4, embType: fslType(4) }), (p) =>
  p.setCompression(C.SNAPPY).setDictionaryEnabled(false).setDataPageSizeLimit(1024).setWriteBatchSize(64)
    .setMaxRowGroupSize(3000));
record('pw_fsl_small_pages.parquet', 3000, 4, 'ok', '1 KiB pages, no dictionary, offset index');

// Other value encodings: BYTE_STREAM_SPLIT floats, delta-encoded strings.
writeArrow('pw_list_bss_delta.parquet', arrowTable({ n: 300, dim: 6, embType: listType() }), (p) =>
  p.setCompression(C.SNAPPY).setDictionaryEnabled(false).setWriterVersion(pw.WriterVersion.V2)
    .setColumnEncoding('embedding.list.item', pw.Encoding.BYTE_STREAM_SPLIT)
    .setColumnEncoding('id', pw.Encoding.DELTA_BYTE_ARRAY));
record('pw_list_bss_delta.parquet', 300, 6, 'ok', 'BYTE_STREAM_SPLIT, DELTA_BYTE_ARRAY');
writeArrow('pw_fsl_bss_dlba.parquet', arrowTable({ n: 300, dim: 6, embType: fslType(6) }), (p) =>
  p.setCompression(C.UNCOMPRESSED).setDictionaryEnabled(false)
    .setColumnEncoding('embedding.list.item', pw.Encoding.BYTE_STREAM_SPLIT)
    .setColumnEncoding('id', pw.Encoding.DELTA_LENGTH_BYTE_ARRAY));
record('pw_fsl_bss_dlba.parquet', 300, 6, 'ok', 'BYTE_STREAM_SPLIT, DELTA_LENGTH_BYTE_ARRAY');

// Nulls.
for (const [lname, mk] of [['fsl', (d) => fslType(d)], ['list', () => listType()]]) {
  const name = `pw_${lname}_nulls.parquet`;
  writeArrow(name, arrowTable({ n: 400, dim: 4, embType: mk(4), nulls: true }), (p) => p.setCompression(C.SNAPPY));
  record(name, 400, 4, `nulls-${lname}`, `${lname} with null ids, lists and values`);
}

// Extra columns around the two.
writeArrow('pw_extra_columns.parquet', arrowTable({ n: 100, dim: 3, embType: fslType(3), extra: true }));
record('pw_extra_columns.parquet', 100, 3, 'ok', 'columns n, text, id, embedding');

// Types the stream does not take.
writeArrow('pw_large_list.parquet', arrowTable({ n: 50, dim: 4, embType: new arrow.LargeList(item(f32())) }));
record('pw_large_list.parquet', 50, 4, 'drop', 'LargeList<Float32>');
writeArrow('pw_list_float64.parquet', arrowTable({ n: 50, dim: 4, embType: listType(new arrow.Float64()) }));
record('pw_list_float64.parquet', 50, 4, 'drop', 'List<Float64>');
writeArrow('pw_list_float16.parquet', arrowTable({ n: 50, dim: 4, embType: listType(new arrow.Float16()) }));
record('pw_list_float16.parquet', 50, 4, 'drop', 'List<Float16>');
writeArrow('pw_large_utf8.parquet', arrowTable({ n: 1100, dim: 2, idType: new arrow.LargeUtf8(), embType: fslType(2) }));
record('pw_large_utf8.parquet', 1100, 2, 'warn-id', 'LargeUtf8 ids');
try {
  writeArrow('pw_utf8_view.parquet', arrowTable({ n: 30, dim: 4, idType: new arrow.Utf8View(), embType: fslType(4) }));
  record('pw_utf8_view.parquet', 30, 4, 'warn-id', 'Utf8View ids');
} catch (e) {
  console.error(`skipping Utf8View: ${e}`);
}
writeArrow('pw_key_vector.parquet', arrowTable({ n: 10, dim: 4, embType: fslType(4), names: ['key', 'vector'] }));
record('pw_key_vector.parquet', 10, 4, 'missing', 'columns key, vector');
// Names that the missing-columns message must escape.
writeArrow('pw_odd_names.parquet', new arrow.Table({
  'a"b': arrow.vectorFromArray([1, 2], new arrow.Int32()),
  'c\\d': arrow.vectorFromArray(['x', 'y'], new arrow.Utf8()),
  id: arrow.vectorFromArray(['p', 'q'], new arrow.Utf8()),
}));

// ---------------------------------------------------------------------------
// DuckDB

const duck = await DuckDBInstance.create(':memory:');
const con = await duck.connect();
await con.run('SET threads=1');
const rowsSql = (n, dim, elem = 'FLOAT') => `
  SELECT i, CASE WHEN i % 50 = 4 THEN '' WHEN i % 7 = 3 THEN 'ид-' || i || '-é' ELSE 'id-' || i END AS id,
         list_transform(range(${dim}), j -> (((i * 37 + j * 11) % 997) / 16.0 - 31)::${elem}) AS embedding
  FROM range(${n}) t(i)`;
async function duckCopy(name, select, options) {
  const file = path.join(out, name).replaceAll("'", "''");
  await con.run(`COPY (${select}) TO '${file}' (FORMAT parquet, ${options})`);
}
await duckCopy('duck_array_zstd.parquet',
  `SELECT id, embedding::FLOAT[8] AS embedding FROM (${rowsSql(2500, 8)}) ORDER BY i`,
  "COMPRESSION zstd, ROW_GROUP_SIZE 1024");
record('duck_array_zstd.parquet', 2500, 8, 'ok', 'DuckDB FLOAT[8], zstd');
await duckCopy('duck_list_snappy_v2.parquet', `SELECT id, embedding FROM (${rowsSql(1200, 7)}) ORDER BY i`,
  "COMPRESSION snappy, PARQUET_VERSION v2, ROW_GROUP_SIZE 500");
record('duck_list_snappy_v2.parquet', 1200, 7, 'ok', 'DuckDB FLOAT[], snappy, v2');
await duckCopy('duck_list_nulls_gzip.parquet', `
  SELECT CASE WHEN i % 13 = 12 THEN NULL ELSE id END AS id,
         CASE WHEN i % 10 = 9 THEN NULL
              ELSE list_transform(range(4), j -> CASE WHEN j = 1 AND i % 17 = 16 THEN NULL ELSE embedding[j + 1] END)
         END AS embedding
  FROM (${rowsSql(400, 4)}) ORDER BY i`,
  "COMPRESSION gzip");
record('duck_list_nulls_gzip.parquet', 400, 4, 'nulls-list', 'DuckDB nulls, gzip');
await duckCopy('duck_list_double.parquet', `SELECT id, embedding FROM (${rowsSql(40, 4, 'DOUBLE')}) ORDER BY i`, "COMPRESSION uncompressed");
record('duck_list_double.parquet', 40, 4, 'drop', 'DuckDB DOUBLE[]');
// One row group whose list column DuckDB writes as a single page of 16.9
// million entries; read by its own test (not in the manifest): ids r0.., all
// 768 values of row i equal to i % 7.
await duckCopy('duckdb_big_page.parquet', `
  SELECT 'r' || i::VARCHAR AS id, list_transform(range(768), x -> ((i % 7)::FLOAT)) AS embedding
  FROM range(22000) t(i)`, "COMPRESSION zstd, ROW_GROUP_SIZE 122880");
// Values that are not finite, read by the scan command's own test (not in
// the manifest): rowsSql(60, 4) with value 2 of each row i % 10 = 5 a NaN,
// value 0 of each row i % 10 = 7 +inf and value 3 of each row i % 10 = 8
// -inf.
await duckCopy('duck_list_nonfinite.parquet', `
  SELECT id, list_transform(range(4), j -> CASE WHEN i % 10 = 5 AND j = 2 THEN 'nan'::FLOAT
                                                WHEN i % 10 = 7 AND j = 0 THEN 'inf'::FLOAT
                                                WHEN i % 10 = 8 AND j = 3 THEN '-inf'::FLOAT
                                                ELSE embedding[j + 1] END) AS embedding
  FROM (${rowsSql(60, 4)}) ORDER BY i`, "COMPRESSION snappy");
con.closeSync?.();

// ---------------------------------------------------------------------------
// hyparquet-writer: three-level lists, its own page layout and encodings.

// A file of rowsOf(n, dim): `id` text and a three-level `embedding` list;
// `rep` gives the repetition of id, list and element, `id` and `emb` extra
// column options, `options` the writer's.
function hypWrite(name, n, dim, { rep, id = {}, emb = {}, options = {} }, note) {
  const { ids, embs } = rowsOf(n, dim);
  const buf = parquetWriteBuffer({
    columnData: [
      { name: 'id', data: ids, ...id },
      { name: 'embedding', data: embs.map((e) => Array.from(e)), ...emb },
    ],
    schema: [
      { name: 'root', num_children: 2 },
      { name: 'id', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: rep[0] },
      { name: 'embedding', repetition_type: rep[1], converted_type: 'LIST', num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'element', type: 'FLOAT', repetition_type: rep[2] },
    ],
    ...options,
  });
  fs.writeFileSync(path.join(out, name), new Uint8Array(buf));
  record(name, n, dim, 'ok', note);
}

hypWrite('hyp_list_snappy.parquet', 1100, 6,
  { rep: ['REQUIRED', 'OPTIONAL', 'REQUIRED'], options: { rowGroupSize: 400 } },
  'hyparquet-writer three-level list');
hypWrite('hyp_list_dlba_uncompressed.parquet', 120, 3,
  { rep: ['OPTIONAL', 'REQUIRED', 'OPTIONAL'], id: { encoding: 'DELTA_LENGTH_BYTE_ARRAY' },
    options: { codec: 'UNCOMPRESSED' } },
  'hyparquet-writer, DELTA_LENGTH_BYTE_ARRAY ids');
// Small v2 pages and no offset index: a reader finds each page's rows in
// its header alone.
hypWrite('hyp_small_pages_no_index.parquet', 3000, 4,
  { rep: ['REQUIRED', 'REQUIRED', 'REQUIRED'], id: { offsetIndex: false }, emb: { offsetIndex: false },
    options: { rowGroupSize: 3000, pageSize: 1024 } },
  'hyparquet-writer, 1 KiB v2 pages, no offset index');

fs.writeFileSync(path.join(out, 'manifest.tsv'),
  '# file\trows\twidth\texpect\tnote\n' + manifest.join('\n') + '\n');
console.log(`wrote ${manifest.length} fixtures to ${out}`);
