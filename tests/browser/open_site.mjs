// Opens one URL in a real browser exactly as a user's fresh profile would, with nothing
// added to it: the browser's own name resolution (the system's /etc/resolv.conf, or
// Chromium's built-in resolver reading it) and its own trust (Chromium: the NSS database
// under HOME; Firefox: its enterprise policy). Prints one JSON line:
//   {"loaded": true, "status": 200, "title": "...", "text": "..."}  or
//   {"loaded": false, "error": "net::ERR_CERT_AUTHORITY_INVALID ..."}
//
//   node open_site.mjs chromium URL PROFILE_DIR
//   node open_site.mjs firefox URL PROFILE_DIR
// HOME (and XDG_DATA_HOME) come from the environment. Firefox is Debian's firefox-esr,
// headless, driven over Marionette on 127.0.0.1:MARIONETTE_PORT (default 2828).

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [browserName, url, profile] = process.argv.slice(2);
const CHROMIUM = process.env.TARVION_CHROMIUM ?? '/usr/bin/chromium';
const FIREFOX = process.env.TARVION_FIREFOX ?? '/usr/bin/firefox-esr';
const MARIONETTE_PORT = Number(process.env.MARIONETTE_PORT ?? 2828);
const TIMEOUT_MS = 30000;

async function openInChromium() {
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    env: process.env,
    // The built-in resolver (AsyncDns) asks the name servers of /etc/resolv.conf itself,
    // HTTPS records first, as Chrome does on most desktops.
    args: ['--no-sandbox', '--no-first-run', '--enable-features=AsyncDns', '--disable-features=HttpsUpgrades'],
  });
  try {
    const page = await browser.newPage();
    try {
      const response = await page.goto(url, { waitUntil: 'load', timeout: TIMEOUT_MS });
      return {
        loaded: true,
        status: response.status(),
        title: await page.title(),
        text: await page.$eval('body', (el) => el.innerText),
      };
    } catch (err) {
      return { loaded: false, error: String(err.message ?? err) };
    }
  } finally {
    await browser.close();
  }
}

// Marionette frames are "<length>:<JSON>"; commands [0, id, name, params], replies
// [1, id, error, result].
class Marionette {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    this.frames = [];
    this.nextId = 1;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      for (;;) {
        const colon = this.buffer.indexOf(':');
        if (colon < 0) break;
        const length = Number(this.buffer.subarray(0, colon).toString());
        if (this.buffer.length < colon + 1 + length) break;
        const frame = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString());
        this.buffer = this.buffer.subarray(colon + 1 + length);
        const waiter = this.waiting.shift();
        if (waiter) waiter(frame);
        else this.frames.push(frame);
      }
    });
  }

  next() {
    if (this.frames.length) return Promise.resolve(this.frames.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async command(name, params = {}) {
    const id = this.nextId++;
    const body = JSON.stringify([0, id, name, params]);
    this.socket.write(`${Buffer.byteLength(body)}:${body}`);
    const [, replyId, error, result] = await this.next();
    if (replyId !== id) throw new Error(`marionette reply ${replyId} for command ${id}`);
    return { error, result };
  }
}

async function connectWithRetry(port, until) {
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => resolve(socket));
        socket.once('error', reject);
      });
    } catch (err) {
      if (Date.now() > until) throw err;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

async function openInFirefox() {
  mkdirSync(profile, { recursive: true });
  // Only what Marionette needs; nothing about trust or names.
  writeFileSync(join(profile, 'user.js'), `user_pref("marionette.port", ${MARIONETTE_PORT});\n`);
  const firefox = spawn(FIREFOX, ['--headless', '--marionette', '--no-remote', '--profile', profile], {
    env: { ...process.env, MOZ_HEADLESS: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  firefox.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => firefox.once('exit', resolve));
  try {
    const socket = await connectWithRetry(MARIONETTE_PORT, Date.now() + TIMEOUT_MS);
    const client = new Marionette(socket);
    await client.next();  // the greeting
    const session = await client.command('WebDriver:NewSession', { capabilities: { acceptInsecureCerts: false } });
    if (session.error) throw new Error(`new session: ${JSON.stringify(session.error)}`);
    await client.command('WebDriver:SetTimeouts', { pageLoad: TIMEOUT_MS });
    const navigated = await client.command('WebDriver:Navigate', { url });
    let outcome;
    if (navigated.error) {
      outcome = { loaded: false, error: `${navigated.error.error}: ${navigated.error.message}` };
    } else {
      const title = await client.command('WebDriver:GetTitle');
      const text = await client.command('WebDriver:ExecuteScript', {
        script: 'return document.body ? document.body.innerText : "";',
        args: [],
      });
      outcome = { loaded: true, title: title.result?.value ?? '', text: text.result?.value ?? '' };
    }
    await client.command('Marionette:Quit', { flags: ['eForceQuit'] }).catch(() => {});
    socket.destroy();
    return outcome;
  } catch (err) {
    return { loaded: false, error: `driver: ${err.message ?? err}; firefox: ${stderr.slice(-2000)}` };
  } finally {
    const timer = setTimeout(() => firefox.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

const outcome = browserName === 'firefox' ? await openInFirefox() : await openInChromium();
process.stdout.write(`${JSON.stringify(outcome)}\n`);
