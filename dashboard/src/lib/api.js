// Requests to the daemon's JSON API and to the delegated-routing endpoint.

import { providerCount } from './seeding.js';

export class HttpError extends Error {
  constructor(url, status) {
    super(`${url}: status ${status}`);
    this.status = status;
  }
}

/// GET a JSON reply; a status outside 200..299 fails without reading the body.
export async function getJson(url, signal) {
  const reply = await fetch(url, { signal });
  if (!reply.ok) throw new HttpError(url, reply.status);
  return reply.json();
}

/// POST without a body; resolves when the status is in 200..299.
export async function postAction(url, signal) {
  const reply = await fetch(url, { method: 'POST', signal });
  if (!reply.ok) throw new HttpError(url, reply.status);
}

/// Number of providers the delegated-routing endpoint knows for `cid`; a 404 means none.
export async function countProviders(base, cid, signal) {
  const url = `${base}/routing/v1/providers/${encodeURIComponent(cid)}`;
  const reply = await fetch(url, { signal, headers: { accept: 'application/json' } });
  if (reply.status === 404) return 0;
  if (!reply.ok) throw new HttpError(url, reply.status);
  return providerCount(await reply.json());
}
