#!/usr/bin/env node
// Dashboard app benchmark. Sizes: the built script and stylesheet, raw and gzip,
// against 213,508 and 69,170 bytes. Loads: headless Chromium, cold (cache off),
// median time to first contentful paint and to a focusable launcher input, with the
// app served by the program's HTTPS front end (bench/dashboard_serve_bench) and, as the
// anchor in the same run, by nginx with the same files and certificate; loads of the two
// alternate. Targets: at most 1.2x the anchor and 300 ms.
//
//   node bench/dashboard_app.mjs [loads]        (default 10)
// Environment: TARVION_BENCH_DIR (build directory, default build-bench), TARVION_JOBS.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const loads = Number(process.argv[2] ?? 10);
const buildDir = resolve(root, process.env.TARVION_BENCH_DIR ?? 'build-bench');
const jobs = process.env.TARVION_JOBS ?? '3';
const HOST = 'tarvion.localhost';
const SCRIPT_TARGET = 213508;
const STYLE_TARGET = 69170;

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'], ...opts });
const quiet = (cmd, args) => execFileSync(cmd, args, { stdio: 'ignore' });

// A configured build directory keeps its settings (only the benchmarks are switched on).
const configured = existsSync(join(buildDir, 'CMakeCache.txt'));
run('cmake', ['-S', root, '-B', buildDir, '-DTARVION_BENCH=ON',
  ...(configured ? [] : ['-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DTARVION_TESTS=OFF'])]);
run('cmake', ['--build', buildDir, '--target', 'dashboard_serve_bench', '-j', jobs]);
const dist = join(buildDir, 'dashboard', 'dist');

// Sizes.
const assets = readdirSync(join(dist, 'assets'));
let missed = false;
const verdict = (met) => {
  if (!met) missed = true;
  return met ? 'met' : 'MISSED';
};
const sized = (ext, target) => {
  const name = assets.find((n) => n.endsWith(ext));
  const bytes = readFileSync(join(dist, 'assets', name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  console.log(`${name}: ${bytes.length} bytes raw, ${gz} gzip; target at most ${target} `
    + `(${(bytes.length / target).toFixed(2)}x): ${verdict(bytes.length <= target)}`);
};
sized('.js', SCRIPT_TARGET);
sized('.css', STYLE_TARGET);

// One certificate for both servers.
const work = mkdtempSync(join(tmpdir(), 'tarvion-dashboard-bench-'));
const children = [];
const cleanup = () => {
  for (const child of children) child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
};
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));

quiet('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
  '-subj', `/CN=${HOST}`, '-addext', `subjectAltName=DNS:${HOST}`, '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem')]);
quiet('openssl', ['x509', '-in', join(work, 'cert.pem'), '-outform', 'DER', '-out', join(work, 'cert.der')]);
quiet('openssl', ['pkcs8', '-topk8', '-nocrypt', '-in', join(work, 'key.pem'), '-outform', 'DER', '-out', join(work, 'key.der')]);

const freePort = () => new Promise((ok) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => ok(port));
  });
});

async function waitForPort(port) {
  for (let i = 0; i < 200; i += 1) {
    const up = await new Promise((ok) => {
      const socket = createServer().listen(port, '127.0.0.1');
      socket.on('listening', () => socket.close(() => ok(false)));
      socket.on('error', () => ok(true));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

// The program's front end.
const daemonPort = await freePort();
children.push(spawn(join(buildDir, 'bench', 'dashboard_serve_bench'), [join(work, 'cert.der'), join(work, 'key.der'), String(daemonPort)], { stdio: 'ignore' }));

// nginx with the same files, the same canned API replies, HTTP/1.1, no compression.
const nginxPort = await freePort();
mkdirSync(join(work, 'nginx'));
const json = (path, body) => `location = ${path} { default_type application/json; return 200 '${body}'; }`;
writeFileSync(join(work, 'nginx', 'nginx.conf'), `
${process.getuid() === 0 ? 'user root;' : ''}
worker_processes 2;
daemon off;
pid ${work}/nginx/nginx.pid;
error_log ${work}/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path ${work}/nginx/body;
  proxy_temp_path ${work}/nginx/proxy;
  fastcgi_temp_path ${work}/nginx/fastcgi;
  uwsgi_temp_path ${work}/nginx/uwsgi;
  scgi_temp_path ${work}/nginx/scgi;
  server {
    listen 127.0.0.1:${nginxPort} ssl;
    server_name ${HOST};
    ssl_certificate ${work}/cert.pem;
    ssl_certificate_key ${work}/key.pem;
    root ${dist};
    ${json('/api/cached-domains', '[]')}
    ${json('/api/total-storage', '{"totalUsed":"0 B"}')}
    ${json('/api/helios/checkpoints', '{"checkpoints":[]}')}
    location / { try_files $uri /index.html; add_header Cache-Control no-cache; }
  }
}`);
children.push(spawn('nginx', ['-c', join(work, 'nginx', 'nginx.conf')], { stdio: 'ignore' }));
await Promise.all([waitForPort(daemonPort), waitForPort(nginxPort)]);

const require = createRequire(join(root, 'dashboard', 'package.json'));
const { default: puppeteer } = await import(require.resolve('puppeteer-core'));
const browser = await puppeteer.launch({
  executablePath: process.env.TARVION_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  userDataDir: join(work, 'chromium'),
  args: ['--no-sandbox', '--ignore-certificate-errors',
    `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${HOST}`],
});
const page = await browser.newPage();
await page.setCacheEnabled(false);

async function load(port) {
  await page.goto('about:blank');
  await page.goto(`https://${HOST}:${port}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => {
    const input = document.querySelector('input[aria-label="Dapp target"]');
    if (!input) return false;
    input.focus();
    if (document.activeElement !== input) return false;
    window.__launcherReady = window.__launcherReady ?? performance.now();
    return performance.getEntriesByName('first-contentful-paint').length > 0;
  }, { polling: 'raf' });
  return page.evaluate(() => ({
    fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
    launcher: window.__launcherReady,
  }));
}

const median = (values) => {
  const s = values.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

await load(daemonPort);
await load(nginxPort);
const results = { daemon: [], nginx: [] };
for (let i = 0; i < loads; i += 1) {
  results.daemon.push(await load(daemonPort));
  results.nginx.push(await load(nginxPort));
}
await browser.close();

for (const metric of ['fcp', 'launcher']) {
  const d = median(results.daemon.map((r) => r[metric]));
  const n = median(results.nginx.map((r) => r[metric]));
  const label = metric === 'fcp' ? 'first contentful paint' : 'launcher focusable';
  console.log(`${label}: program ${d.toFixed(1)} ms, nginx ${n.toFixed(1)} ms, ratio ${(d / n).toFixed(2)}x `
    + `(target at most 1.20x and 300 ms): ${verdict(d <= 1.2 * n && d <= 300)}`);
}
process.exit(missed ? 1 : 0);
