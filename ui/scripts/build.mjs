// Builds the page into an output directory (default ui/dist):
// index.html and the two assets under the fixed names the shell embeds.
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.resolve(process.argv[2] ?? path.join(uiDir, 'dist'));

const SCRIPT_NAME = 'assets/index-B4GCOx6f.js';
const STYLE_NAME = 'assets/index-CeOrec96.css';

async function bundle(entry, options = {}) {
  const result = await build({
    entryPoints: [path.join(uiDir, entry)],
    bundle: true,
    minify: true,
    write: false,
    legalComments: 'none',
    target: ['es2022'],
    logLevel: 'warning',
    ...options,
  });
  if (result.outputFiles.length !== 1) throw new Error(`${entry}: expected one output file`);
  return result.outputFiles[0].contents;
}

const [script, style, html] = await Promise.all([
  bundle('src/main.jsx', {
    format: 'esm',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    define: { 'process.env.NODE_ENV': '"production"' },
  }),
  bundle('src/style.css', { loader: { '.css': 'css' } }),
  readFile(path.join(uiDir, 'index.html')),
]);

await mkdir(path.join(outDir, 'assets'), { recursive: true });
await Promise.all([
  writeFile(path.join(outDir, 'index.html'), html),
  writeFile(path.join(outDir, SCRIPT_NAME), script),
  writeFile(path.join(outDir, STYLE_NAME), style),
]);
