// Opens each trace with speedscope's own import code, in Debian's chromium
// driven headless by playwright-core (both installed by tools/install-packages
// test into this folder's node_modules), exports what speedscope made of it
// in speedscope's own file format, and holds that to the trace: every track
// a profile on the run's time axis, every span a frame opened and closed
// where the file puts it and in its order, and no warning from the import.
//
//   node tests/viewer/speedscope_check.mjs [--screenshot PNG [--view time|left|sandwich]] TRACE-OR-FOLDER...
//
// --screenshot keeps what speedscope shows of the first trace, its first
// track (as the README's picture was made), in the view named.
// Prints a line per trace and "N passed, N failed"; exits 1 on a failure,
// 77 (skipped, with the reason) where chromium or the packages are missing.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'package.json'));
const SKIP = 77;
const LOAD_MS = 60000;    // one trace's import and export, at most
const LAUNCH_MS = 60000;  // the browser's start

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

function chromiumPath() {
  if (process.env.LU_CHROMIUM) return process.env.LU_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

// The traces named, folders read for their .json files.
function traces(args) {
  const files = [];
  for (const arg of args) {
    if (fs.statSync(arg).isDirectory()) {
      for (const name of fs.readdirSync(arg).sort()) if (name.endsWith('.json')) files.push(path.join(arg, name));
    } else {
      files.push(arg);
    }
  }
  return files;
}

// What the file says each track holds: its spans' begins and ends in order.
// A span of no length has no weight, and speedscope's profiles keep none:
// the comparison leaves those out. A span that begins at the very time a
// span of its name ends (two barrier episodes with less than a cycle
// between them) is one frame to speedscope, which draws the two as one
// bar: the comparison takes them so.
function expected(trace) {
  const tracks = new Map();
  for (const e of trace.traceEvents) {
    if (e.ph !== 'B' && e.ph !== 'E') continue;
    if (!tracks.has(e.tid)) tracks.set(e.tid, []);
    const events = tracks.get(e.tid);
    const last = events[events.length - 1];
    if (e.ph === 'E' && last && last.type === 'O' && last.name === e.name && last.at === e.ts) events.pop();
    else if (e.ph === 'B' && last && last.type === 'C' && last.name === e.name && last.at === e.ts) events.pop();
    else events.push({ type: e.ph === 'B' ? 'O' : 'C', name: e.name, at: e.ts });
  }
  return tracks;
}

// Speedscope keeps times as sums of the weights between events, so they
// come back within a rounding of the file's; a track that does not start at
// the run's start comes back shifted by its first time.
function sameTime(a, b) {
  return Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));
}

// Where speedscope's profiles differ from the file's tracks.
function differences(trace, exported) {
  const want = expected(trace);
  const problems = [];
  const seen = new Set();
  for (const profile of exported.profiles) {
    const match = /tid (\d+)\)?$/.exec(profile.name);
    if (!match) {
      problems.push(`a profile named ${JSON.stringify(profile.name)} is no track's`);
      continue;
    }
    const tid = Number(match[1]);
    seen.add(tid);
    const got = profile.events.map((e) => ({ type: e.type, name: exported.shared.frames[e.frame].name, at: e.at }));
    const wanted = want.get(tid) || [];
    const n = Math.max(got.length, wanted.length);
    for (let k = 0; k < n; ++k) {
      const g = got[k], w = wanted[k];
      if (!g || !w || g.type !== w.type || g.name !== w.name || !sameTime(g.at, w.at)) {
        const show = (x) => (x ? `${x.type} ${JSON.stringify(x.name)} at ${x.at}` : 'nothing');
        problems.push(`track ${tid}, event ${k}: speedscope has ${show(g)} where the file has ${show(w)}`);
        break;
      }
    }
  }
  for (const tid of want.keys()) if (!seen.has(tid)) problems.push(`track ${tid} has no profile`);
  return problems;
}

async function main() {
  const args = process.argv.slice(2);
  let screenshot = null, view = 'time';
  for (const [flag, set] of [['--screenshot', (v) => (screenshot = v)], ['--view', (v) => (view = v)]]) {
    const at = args.indexOf(flag);
    if (at >= 0) set(args.splice(at, 2)[1]);
  }
  let playwright, release;
  try {
    playwright = require('playwright-core');
    release = path.join(path.dirname(require.resolve('speedscope/package.json')), 'dist', 'release');
  } catch {
    skip('playwright-core or speedscope is not installed in tests/viewer (tools/install-packages test installs them)');
  }
  const executable = chromiumPath();
  if (!executable) skip('chromium is not installed (tools/install-packages test installs it: apt-get install chromium)');
  const files = traces(args);
  if (files.length === 0) {
    console.log('speedscope_check: no traces given');
    process.exit(1);
  }
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
  let current = null;
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const file = url.pathname === '/trace.json' ? current : path.join(release, path.normalize(url.pathname));
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
      response.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const browser = await playwright.chromium.launch({
    executablePath: executable,
    headless: true,
    timeout: LAUNCH_MS,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  let passed = 0, failed = 0;
  try {
    for (const file of files) {
      current = path.resolve(file);
      const trace = JSON.parse(fs.readFileSync(current, 'utf8'));
      const page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1400, height: 700 } });
      const warnings = [];
      page.on('console', (m) => {
        // The renderer's own notes on its software GL are the browser's, not the import's.
        if ((m.type() === 'warning' || m.type() === 'error') && !/GL Driver Message/.test(m.text()))
          warnings.push(`${m.type()}: ${m.text()}`);
      });
      page.on('pageerror', (e) => warnings.push(`page error: ${e.message}`));
      let problems;
      try {
        await page.goto(`http://127.0.0.1:${port}/index.html#profileURL=${encodeURIComponent('/trace.json')}`,
                        { timeout: LOAD_MS });
        const exportButton = page.getByText('Export', { exact: false });
        await exportButton.waitFor({ timeout: LOAD_MS });
        const [download] = await Promise.all([page.waitForEvent('download', { timeout: LOAD_MS }), exportButton.click()]);
        const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
        problems = [...warnings, ...differences(trace, exported)];
        if (screenshot && file === files[0]) {
          const tab = { time: 'Time Order', left: 'Left Heavy', sandwich: 'Sandwich' }[view];
          await page.getByText(tab, { exact: false }).first().click();
          await page.waitForTimeout(1000);
          await page.screenshot({ path: screenshot, timeout: LOAD_MS });
        }
      } catch (error) {
        problems = [...warnings, `speedscope did not import and export it within ${LOAD_MS / 1000} s: ${error.message}`];
      }
      await page.close();
      if (problems.length === 0) {
        ++passed;
        console.log(`ok ${file}`);
      } else {
        ++failed;
        console.log(`FAIL ${file}:\n  ${problems.slice(0, 10).join('\n  ')}`);
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.log(`speedscope_check: ${error.stack || error}`);
  process.exit(1);
});
