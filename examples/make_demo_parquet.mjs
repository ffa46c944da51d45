// Writes examples/embeddings.parquet: the records of examples/embeddings.jsonl
// as a Parquet file (id: string, embedding: list of float32, snappy), by
// DuckDB, an independent writer. Run by hand after make_demo.py, once the
// fixture tools are installed (npm ci in tools/parquet-fixtures):
//
//     node examples/make_demo_parquet.mjs
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tools = process.env.FIXTURE_TOOLS ?? path.join(here, '..', 'tools', 'parquet-fixtures');
const require = createRequire(path.join(tools, 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
const src = path.join(here, 'embeddings.jsonl').replaceAll("'", "''");
const dst = path.join(here, 'embeddings.parquet').replaceAll("'", "''");
await conn.run(
  `COPY (SELECT id::VARCHAR AS id, embedding::FLOAT[] AS embedding
         FROM read_json('${src}', format = 'newline_delimited'))
   TO '${dst}' (FORMAT parquet, COMPRESSION snappy)`);
const check = await conn.runAndReadAll(`SELECT count(*) AS n FROM read_parquet('${dst}')`);
console.log('rows written:', check.getRows()[0][0]);
