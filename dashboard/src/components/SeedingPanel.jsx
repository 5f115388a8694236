// Home view side panels: the seeding summary and the consensus checkpoints.

import { useEffect, useState } from 'preact/hooks';
import { EXPLORER_BASE } from '../lib/constants.js';
import { getJson } from '../lib/api.js';
import { completeness, dateText, fingerprint, recentlyCached, sizeText, summarize } from '../lib/seeding.js';
import { seedingPath } from '../lib/routing.js';
import { Badge, LoadError, ProgressBar, Tile } from './ui.jsx';

export function SummaryTiles({ seeding }) {
  // Until a load has succeeded there are no figures: a failed or running first load
  // shows a dash, never a count of 0.
  const summary = seeding.loaded ? summarize(seeding.sites) : { sites: '-', following: '-', partial: '-' };
  return (
    // As many columns as the space holds at full label width: the grid wraps, not the words.
    <div class="grid grid-cols-[repeat(auto-fit,minmax(8.5rem,1fr))] gap-2">
      <Tile label="Sites" value={summary.sites} unbroken />
      <Tile label="Following" value={summary.following} unbroken />
      <Tile label="Partial" value={summary.partial} unbroken />
      <Tile label="Storage" value={seeding.loaded ? seeding.storage : '-'} unbroken />
    </div>
  );
}

export function FollowBadge({ site }) {
  return site.auto_seeding === true ? <Badge tone="info">Following</Badge> : <Badge>Cached</Badge>;
}

export function SeedingPanel({ seeding, navigate }) {
  let body;
  if (seeding.error) body = <LoadError seeding={seeding} />;
  else if (seeding.sites.length === 0) {
    body = seeding.loading ? null : <p class="brelt-muted text-sm">No sites cached yet. Open a dapp to start building local coverage.</p>;
  } else {
    body = (
      <ul class="flex flex-col gap-2">
        {recentlyCached(seeding.sites).map((site) => {
          const c = completeness(site.local_size, site.full_size);
          return (
            <li key={site.domain}>
              <button type="button" class="brelt-subtle-panel flex w-full flex-col gap-2 text-left" onClick={() => navigate(seedingPath(site.domain))}>
                <span class="flex items-center justify-between gap-2">
                  <span class="truncate font-medium">{site.domain}</span>
                  <FollowBadge site={site} />
                </span>
                <span class="brelt-muted text-xs">{dateText(site.cached_at)}</span>
                <ProgressBar ratio={c.ratio} tone={c.tone} />
                <span class="brelt-muted flex justify-between text-xs">
                  <span>{c.label}</span>
                  <span>{sizeText(site.local_size)} stored of {sizeText(site.full_size)}</span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    );
  }
  return (
    <section class="brelt-panel flex flex-col gap-4" aria-labelledby="seeding-heading">
      <div class="flex items-start justify-between gap-2">
        <div>
          <h2 id="seeding-heading" class="font-semibold">Seeding</h2>
          <p class="brelt-muted text-sm">See what is fully stored, what is partial, and which domains follow the latest dapp versions.</p>
        </div>
        <button type="button" class="brelt-button-secondary" onClick={() => navigate('/seeding')}>Details</button>
      </div>
      <SummaryTiles seeding={seeding} />
      <div class="flex items-center justify-between">
        <h3 class="text-sm font-semibold">Recently cached</h3>
        {seeding.loading && <span class="brelt-muted text-xs">Updating...</span>}
      </div>
      {body}
    </section>
  );
}

export const explorerSlotUrl = (root) => `${EXPLORER_BASE}/slot/${encodeURIComponent(root)}`;

export const MSG_LIGHT_CLIENT_OFF = 'The light client is off, so no checkpoints are recorded. Enable Helios in Settings and restart Tarvion to see them.';

/// Whether the saved settings have the light client turned off (null until known).
function useLightClientOff(waiting) {
  const [off, setOff] = useState(null);
  useEffect(() => {
    if (!waiting || off !== null) return undefined;
    const controller = new AbortController();
    getJson('/api/config', controller.signal).then(
      (config) => !controller.signal.aborted && setOff(config?.helios_enabled === false),
      () => {},
    );
    return () => controller.abort();
  }, [waiting, off]);
  return off === true;
}

export function CheckpointPanel({ checkpoints }) {
  const waiting = !checkpoints.error && checkpoints.list.length === 0;
  const lightClientOff = useLightClientOff(waiting);
  let body;
  if (checkpoints.error) body = <p class="text-sm brelt-error-text">{checkpoints.error}</p>;
  else if (checkpoints.list.length === 0) {
    body = <p class="brelt-muted text-sm">{lightClientOff ? MSG_LIGHT_CLIENT_OFF : 'Waiting for checkpoints.'}</p>;
  }
  else {
    body = (
      <ul class="flex flex-col gap-2">
        {checkpoints.list.slice(0, 5).map((root, i) => (
          <li key={`${root}-${i}`}>
            <a
              class="brelt-subtle-panel flex items-center justify-between gap-2"
              href={explorerSlotUrl(root)}
              target="_blank"
              rel="noreferrer"
              title={root}
              aria-label={`Open checkpoint ${root} in explorer`}
            >
              <span class="text-2xl">{fingerprint(root)}</span>
              <span class="brelt-muted text-xs">Open explorer</span>
            </a>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <section class="brelt-panel flex flex-col gap-3" aria-labelledby="checkpoint-heading">
      <div>
        <h2 id="checkpoint-heading" class="font-semibold">Consensus checkpoints</h2>
        <p class="brelt-muted text-sm">Compare these checkpoints with a friend to ensure you see the same version of reality.</p>
      </div>
      {body}
    </section>
  );
}
