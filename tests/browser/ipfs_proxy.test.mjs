// The IPFS proxies in the browser: the node's web UI, reached through its redirects,
// calls the node's API from https://ipfs.localhost, and a gateway subdomain serves a page.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { frontEndFromEnv, launchBrowser, openPage } from './browser.mjs';

let session;

before(async () => {
  session = await launchBrowser(frontEndFromEnv());
});

after(async () => {
  await session?.close();
});

test('the web UI calls /api/v0/version from https://ipfs.localhost', async () => {
  const { page, responses, errors } = await openPage(session.browser, 'https://ipfs.localhost/webui');
  assert.deepEqual(responses.slice(0, 2).map((r) => r.status), [307, 302]);
  assert.equal(new URL(page.url()).origin, 'https://ipfs.localhost');
  assert.equal(await page.title(), 'IPFS Web UI');
  const reply = await page.evaluate(async () => {
    const r = await fetch('/api/v0/version', { method: 'POST' });
    return { status: r.status, body: await r.json() };
  });
  assert.equal(reply.status, 200);
  assert.equal(reply.body.Version, process.env.TARVION_NODE_VERSION);
  assert.deepEqual(errors, []);
});

test('a gateway subdomain serves its page', async () => {
  const host = `${process.env.TARVION_GATEWAY_CID}.ipfs.localhost`;
  const { page, response } = await openPage(session.browser, `https://${host}/`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'gateway page');
});

test('content on the web-UI host moves to its own origin, where the API refuses it', async () => {
  const cid = process.env.TARVION_ATTACK_CID;
  const { page, responses } = await openPage(session.browser, `https://ipfs.localhost/ipfs/${cid}/`);
  assert.deepEqual(responses[0], { url: `https://ipfs.localhost/ipfs/${cid}/`, status: 301 });
  assert.equal(new URL(page.url()).origin, `https://${cid}.ipfs.localhost`);
  await page.waitForFunction(() => document.title === 'attack done', { timeout: 10000 });
  const results = await page.evaluate(() => window.results);
  assert.equal(Object.keys(results).length, 6, JSON.stringify(results));
  for (const [call, status] of Object.entries(results)) {
    // On its own origin the path names gateway content; the API's origin refuses it.
    if (call.endsWith('own origin')) assert.notEqual(status, 200, call);
    else assert.equal(status, 'refused', call);
  }
  // The web UI does not load inside another origin's frame.
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame);
  const title = await frame.evaluate(() => document.title).catch(() => null);
  assert.notEqual(title, 'IPFS Web UI');
});
