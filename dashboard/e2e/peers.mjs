// Loopback peers for the browser tests: the dashboard's files with canned API
// replies over HTTP, and one HTTPS server standing in for the app directory's site
// host, its gateway host and the delegated-routing endpoint (told apart by Host).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

/// The dashboard's build output with the SPA fallback, and `api` routes:
/// 'METHOD /path' -> (url, body) => { status, json } or { status, text } (plain text).
export async function startDashboard(dist, api) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: url.search, body, headers: req.headers });
      const route = api[`${req.method} ${url.pathname}`];
      if (route) {
        const { status = 200, json, text } = route(url, body);
        res.writeHead(status, { 'content-type': text === undefined ? 'application/json' : 'text/plain' });
        res.end(text === undefined ? JSON.stringify(json) : text);
        return;
      }
      if (url.pathname.startsWith('/api/')) {
        res.writeHead(404);
        res.end('Not found');
        return;
      }
      const file = normalize(join(dist, url.pathname));
      const found = file.startsWith(dist) && existsSync(file) && statSync(file).isFile();
      const path = found ? file : join(dist, 'index.html');
      res.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'cache-control': 'no-cache' });
      res.end(readFileSync(path));
    });
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, requests, close: () => server.close() };
}

function selfSignedCertificate() {
  const dir = mkdtempSync(join(tmpdir(), 'tarvion-dashboard-tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=dashboard-test', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  return { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) };
}

/// hosts: host name -> (pathname) => { status, headers, json } | undefined. CORS as the daemon's hosts answer.
export async function startRemoteHosts(hosts) {
  const requests = [];
  const server = createTlsServer(selfSignedCertificate(), (req, res) => {
    const host = String(req.headers.host ?? '').replace(/:\d+$/, '');
    const url = new URL(req.url, `https://${host}`);
    requests.push({ host, path: url.pathname });
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-expose-headers': 'ETag, X-Ipfs-Path, X-Ipfs-Roots',
    };
    const handler = hosts[host] ?? Object.entries(hosts).find(([name]) => name.startsWith('*.') && host.endsWith(name.slice(1)))?.[1];
    const answer = handler?.(url.pathname);
    if (!answer) {
      res.writeHead(404, cors);
      res.end('Not found');
      return;
    }
    res.writeHead(answer.status ?? 200, { ...cors, 'content-type': 'application/json', ...(answer.headers ?? {}) });
    res.end(answer.json === undefined ? '' : JSON.stringify(answer.json));
  });
  const port = await listen(server);
  return { port, requests, close: () => server.close() };
}

/// Chromium on a throw-away profile whose only reachable names are the app directory's
/// hosts and the delegated-routing endpoint, all sent to `remotePort` on loopback; every
/// other name fails, so nothing leaves this machine. close() also removes the profile.
export async function launchChromium(remotePort, { headless = true, args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tarvion-dashboard-chromium-'));
  const to = `127.0.0.1:${remotePort}`;
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.TARVION_CHROMIUM ?? '/usr/bin/chromium',
      headless,
      userDataDir: profile,
      args: [
        '--no-sandbox',
        '--ignore-certificate-errors',
        `--host-resolver-rules=MAP apps.tarvion.eth ${to}, MAP *.ipfs.localhost ${to}, MAP delegated-ipfs.dev ${to}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
        ...args,
      ],
    });
  } catch (err) {
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  const close = async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

/// The app directory published under `cid` (its root found by a weak etag), with `files`
/// by path on the gateway host, and a delegated-routing endpoint that knows `providers`.
export function startDirectoryHosts(cid, files, providers = []) {
  return startRemoteHosts({
    'apps.tarvion.eth': (path) => (path === '/' ? { headers: { etag: `W/"${cid}"` } } : undefined),
    [`${cid}.ipfs.localhost`]: (path) => (files[path] ? { json: files[path] } : undefined),
    'delegated-ipfs.dev': () => ({ json: { Providers: providers } }),
  });
}
