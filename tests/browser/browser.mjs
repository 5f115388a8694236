// Headless Chromium for tests against the HTTPS front end: a throw-away profile whose
// NSS database trusts only the test certificate authority, and host rules that send
// the named hosts to the front end on loopback and every other name nowhere.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const CHROMIUM = process.env.TARVION_CHROMIUM ?? '/usr/bin/chromium';

/// What the driving test hands over: the front end's loopback port, the PEM file of
/// the certificate authority it serves under, and the host patterns it answers.
export function frontEndFromEnv() {
  const port = Number(process.env.TARVION_FRONT_END_PORT);
  const caPem = process.env.TARVION_TEST_CA;
  if (!port || !caPem) throw new Error('TARVION_FRONT_END_PORT and TARVION_TEST_CA name the front end under test');
  const hosts = (process.env.TARVION_FRONT_END_HOSTS ?? '*.eth,*.wei,*.localhost').split(',').filter(Boolean);
  return { port, caPem, hosts };
}

/// Starts the browser. `hosts` are host-resolver patterns ("site.eth", "*.eth") mapped
/// to 127.0.0.1:`port`; the certificate authority in `caPem` is the only one trusted
/// beyond the system's. Call close() on the result: it also removes the profile.
export async function launchBrowser({ caPem, port, hosts, args = [] }) {
  const home = mkdtempSync(join(tmpdir(), 'tarvion-chromium-'));
  const nssdb = join(home, '.pki', 'nssdb');
  mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${nssdb}`, '-n', 'tarvion-test-ca', '-t', 'C,,', '-i', caPem]);
  const to = `127.0.0.1:${port}`;
  const rules = [...hosts.map((h) => `MAP ${h} ${to}`), 'MAP * ~NOTFOUND', 'EXCLUDE 127.0.0.1'].join(', ');
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: join(home, 'profile'),
      env: { ...process.env, HOME: home },
      args: ['--no-sandbox', '--no-first-run', '--disable-features=HttpsUpgrades', `--host-resolver-rules=${rules}`, ...args],
    });
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const close = async () => {
    await browser.close();
    rmSync(home, { recursive: true, force: true });
  };
  return { browser, close };
}

/// Opens `url` in a new tab and collects what the tab loaded: every response (url,
/// status) and every failed request (url, error text), plus script errors.
export async function openPage(browser, url, { waitUntil = 'load', timeout = 10000 } = {}) {
  const page = await browser.newPage();
  const responses = [];
  const failures = [];
  const errors = [];
  page.on('response', (r) => responses.push({ url: r.url(), status: r.status() }));
  page.on('requestfailed', (r) => failures.push({ url: r.url(), error: r.failure()?.errorText }));
  page.on('pageerror', (err) => errors.push(err));
  const response = await page.goto(url, { waitUntil, timeout });
  return { page, response, responses, failures, errors };
}
