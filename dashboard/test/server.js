// A scripted stand-in for the daemon's API, the site and gateway hosts and the
// delegated-routing endpoint, for component tests under fake timers (plain reply
// objects, so no stream machinery depends on the faked timers).

import { vi } from 'vitest';
import { act } from '@testing-library/preact';

export function reply(body, { status = 200, headers = {} } = {}) {
  const h = new Headers(headers);
  return {
    ok: status >= 200 && status <= 299,
    status,
    headers: h,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : structuredClone(body)),
    text: async () => (typeof body === 'string' ? body : JSON.stringify(body)),
  };
}

/// routes: 'METHOD url-without-query' or 'url-without-query' -> body | reply | (url, init) => body | reply.
export function installServer(routes) {
  const calls = [];
  const fetchFn = vi.fn(async (url, init = {}) => {
    const method = init.method ?? 'GET';
    const full = String(url);
    const base = full.split('?')[0];
    calls.push({ url: full, method, init });
    let handler = routes[`${method} ${base}`] ?? routes[base];
    if (handler === undefined) return reply('"not found"', { status: 404 });
    if (typeof handler === 'function') handler = await handler(full, init);
    if (handler instanceof Error) throw handler;
    return handler && typeof handler === 'object' && 'ok' in handler && 'status' in handler ? handler : reply(handler);
  });
  vi.stubGlobal('fetch', fetchFn);
  const count = (pattern) => calls.filter((c) => (typeof pattern === 'string' ? c.url === pattern : pattern.test(c.url))).length;
  return { calls, fetchFn, count, routes };
}

/// Moves the fake clock by `ms`, then runs several rounds of settled promises, renders
/// and effects (an effect's fetch resolves outside the act that ran it).
export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let round = 0; round < 8; round += 1) {
    await act(async () => {
      for (let i = 0; i < 20; i += 1) await Promise.resolve();
    });
  }
}

export const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
export const ROOT = `https://${CID}.ipfs.localhost`;

export function baseRoutes(extra = {}) {
  return {
    '/api/cached-domains': [],
    '/api/total-storage': { totalUsed: '1.5 MB' },
    '/api/helios/checkpoints': { checkpoints: [] },
    'https://apps.tarvion.eth/': reply('', { headers: { 'x-ipfs-path': `/ipfs/${CID}/` } }),
    [`${ROOT}/names/by-category/index.json`]: { categories: [] },
    ...extra,
  };
}
