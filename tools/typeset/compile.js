// Compiles one document with the typesetting engine and writes it as PDF.
//
// Run by platform/typeset (never through a shell):
//
//   node compile.js MAIN-NAME MAIN-LENGTH [FILE-NAME FILE-LENGTH]...
//
// Standard input holds the bytes of the main source followed by the bytes
// of each file, in the order of the arguments. The names are paths below
// the document's root ("main.typ", "logo.png"). The document sees exactly
// these files: its root is an empty private folder, so any other path is a
// not-found diagnostic, and the engine uses only its own embedded standard
// fonts (system fonts are hidden from it).
//
// Exit status and output:
//   0  standard output holds the PDF bytes;
//   2  compilation failed: standard output holds the rendered diagnostics;
//   3  PDF export failed: standard output holds the rendered diagnostics;
//   4  the engine package is not installed (message on standard error);
//   1  any other failure (message on standard error).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

// The PDF writer leaves the creation date out when the export timestamp
// falls before year 0, which a PDF date cannot express; the compiler's
// default is the current time. One second before 0000-01-01T00:00:00Z.
const NO_CREATION_DATE = -62167219201;

// A failure that ends the helper with its own exit status and message.
class HelperFailure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function fail(status, message) {
  throw new HelperFailure(status, message);
}

function writeAll(fd, buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    offset += fs.writeSync(fd, buffer, offset, buffer.length - offset);
  }
}

function parseArguments(argv) {
  if (argv.length < 2 || argv.length % 2 !== 0) {
    fail(1, 'usage: compile.js MAIN-NAME MAIN-LENGTH [FILE-NAME FILE-LENGTH]...');
  }
  const entries = [];
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const length = Number(argv[i + 1]);
    const parts = name.split('/');
    if (name === '' || name.startsWith('/') || parts.some((p) => p === '' || p === '.' || p === '..')) {
      fail(1, `invalid document path: ${JSON.stringify(name)}`);
    }
    if (!Number.isSafeInteger(length) || length < 0) {
      fail(1, `invalid length for ${name}: ${JSON.stringify(argv[i + 1])}`);
    }
    entries.push({ name, length });
  }
  return entries;
}

function readInput(entries) {
  const input = fs.readFileSync(0);
  const expected = entries.reduce((sum, e) => sum + e.length, 0);
  if (input.length !== expected) {
    fail(1, `standard input holds ${input.length} bytes, the arguments announce ${expected}`);
  }
  let offset = 0;
  for (const e of entries) {
    e.bytes = input.subarray(offset, offset + e.length);
    offset += e.length;
  }
  return entries;
}

// One diagnostic as "Diagnostic { severity: Error, path: "main.typ",
// range: 31:13-31:15, message: "..." }", lines and columns counted from 1;
// the private root is taken out of every path so that paths read as the
// document names them.
function renderDiagnostics(list, root) {
  const strip = (text) => String(text ?? '').split(root + '/').join('').split(root).join('');
  const quote = (text) => JSON.stringify(strip(text));
  const severity = (s) => (s === 1 ? 'Error' : s === 2 ? 'Warning' : s === 3 ? 'Information' : s === 4 ? 'Hint' : String(s));
  const position = (p) => `${p.line + 1}:${p.character + 1}`;
  const items = list.map((d) => {
    const fields = [`severity: ${severity(d.severity)}`];
    if (d.package) fields.push(`package: ${quote(d.package)}`);
    fields.push(`path: ${quote(d.path)}`);
    if (d.range && d.range.start && d.range.end) {
      fields.push(`range: ${position(d.range.start)}-${position(d.range.end)}`);
    }
    fields.push(`message: ${quote(d.message)}`);
    return `Diagnostic { ${fields.join(', ')} }`;
  });
  return `[${items.join(', ')}]`;
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

function main() {
  const entries = readInput(parseArguments(process.argv.slice(2)));

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qmg-typeset-'));
  try {
    const root = path.join(scratch, 'root');
    const noFonts = path.join(scratch, 'fonts');
    const fontConfig = path.join(scratch, 'fonts.conf');
    fs.mkdirSync(root, { mode: 0o700 });
    fs.mkdirSync(noFonts, { mode: 0o700 });
    // The engine reads the system's font configuration; this one names a
    // single empty folder, so only the embedded fonts remain.
    fs.writeFileSync(fontConfig, `<?xml version="1.0"?>\n<fontconfig><dir>${noFonts}</dir></fontconfig>\n`);
    process.env.FONTCONFIG_FILE = fontConfig;
    // No package cache or data folder of the user's is consulted either.
    process.env.XDG_CACHE_HOME = scratch;
    process.env.XDG_DATA_HOME = scratch;

    let engine;
    try {
      engine = require('@myriaddreamin/typst-ts-node-compiler');
    } catch (error) {
      fail(4, `the typesetting engine package is not installed in ${__dirname} ` +
        `(run \`npm ci\` there; scripts/setup.sh does it): ${errorText(error)}`);
    }

    const compiler = engine.NodeCompiler.create({ workspace: root });
    for (const e of entries) {
      compiler.mapShadow(path.join(root, e.name), Buffer.from(e.bytes));
    }
    const result = compiler.compile({ mainFilePath: path.join(root, entries[0].name) });
    const error = result.takeError();
    if (error) {
      let list;
      try {
        list = compiler.fetchDiagnostics(error);
      } catch (_) {
        list = error.shortDiagnostics;
      }
      writeAll(1, Buffer.from(renderDiagnostics(list, root)));
      process.exitCode = 2;
      return;
    }
    const document = result.result;
    if (!document) {
      writeAll(1, Buffer.from('[]'));
      process.exitCode = 2;
      return;
    }

    let pdf;
    try {
      pdf = compiler.pdf(document, { creationTimestamp: NO_CREATION_DATE });
    } catch (exportError) {
      writeAll(1, Buffer.from(`[Diagnostic { severity: Error, message: ${JSON.stringify(errorText(exportError))} }]`));
      process.exitCode = 3;
      return;
    }
    writeAll(1, pdf);
    process.exitCode = 0;
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

try {
  main();
} catch (error) {
  const failure = error instanceof HelperFailure
    ? error
    : new HelperFailure(1, `typesetting helper failed: ${error && error.stack ? error.stack : String(error)}`);
  try {
    fs.writeSync(2, failure.message + '\n');
  } catch (_) {
    // Nothing more can be said.
  }
  process.exitCode = failure.status;
}
