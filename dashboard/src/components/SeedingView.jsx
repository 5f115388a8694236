// The seeding console: filterable list of cached sites, one site's detail with its
// snapshots, follow and removal, and the provider counts of the network.

import { useEffect, useRef, useState } from 'preact/hooks';
import { COUNT_POLL_MS, DELEGATED_ROUTING_BASE, IPFS_HOST, NODE_MARKER_CID } from '../lib/constants.js';
import { countProviders, postAction } from '../lib/api.js';
import {
  clearUrl, completeness, countText, dateText, filterSites, ipnsTarget, lastAccessedText, newestCid, seederCids,
  selectSite, siteBadges, sizeText, text, toggleUrl, versionsOf,
} from '../lib/seeding.js';
import { seedingPath } from '../lib/routing.js';
import { SummaryTiles } from './SeedingPanel.jsx';
import { Badge, LoadError, ProgressBar, Spinner, Tile, WarnBadge } from './ui.jsx';

const FILTERS = [['all', 'All'], ['following', 'Following'], ['partial', 'Partial']];

/// A link target that opens only as an http(s) page.
function safeHref(value) {
  const t = text(value);
  try {
    const url = new URL(t);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '#';
  } catch {
    return '#';
  }
}

function useMounted() {
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);
  return mounted;
}

/// Counts providers of `cids` now and every COUNT_POLL_MS; any failure clears all counts.
function useProviderCounts(cids, deps) {
  const [counts, setCounts] = useState({});
  useEffect(() => {
    const controller = new AbortController();
    const run = async () => {
      if (cids.length === 0) {
        setCounts({});
        return;
      }
      try {
        const values = await Promise.all(cids.map((cid) => countProviders(DELEGATED_ROUTING_BASE, cid, controller.signal)));
        if (!controller.signal.aborted) setCounts(Object.fromEntries(cids.map((cid, i) => [cid, values[i]])));
      } catch {
        if (!controller.signal.aborted) setCounts({});
      }
    };
    run();
    const timer = setInterval(run, COUNT_POLL_MS);
    return () => {
      controller.abort();
      clearInterval(timer);
    };
  }, deps);
  return counts;
}

function SiteBadges({ site, extra }) {
  return (
    <span class="flex flex-wrap items-center gap-1">
      {extra}
      {siteBadges(site).map((b) => (b.warn
        ? <WarnBadge key={b.id} tone={b.tone}>{b.label}</WarnBadge>
        : <Badge key={b.id} tone={b.tone}>{b.label}</Badge>))}
    </span>
  );
}

export function SeedingView({ site: siteName, seeding, navigate, remember }) {
  const mounted = useMounted();
  const [filterText, setFilterText] = useState('');
  const [mode, setMode] = useState('all');
  const [busy, setBusy] = useState({});
  const [actionError, setActionError] = useState('');

  const filtered = filterSites(seeding.sites, filterText, mode);
  const selection = selectSite(filtered, seeding.sites, siteName, !seeding.loading);
  const selected = selection.site;

  const nodeCounts = useProviderCounts([NODE_MARKER_CID], []);
  const cids = seederCids(seeding.sites, selected);
  const seeders = useProviderCounts(cids, [seeding.sites, selected?.domain ?? '']);

  const act = async (key, url, failure, after) => {
    setActionError('');
    setBusy((b) => ({ ...b, [key]: true }));
    try {
      await postAction(url);
      if (!mounted.current) return;
      seeding.reload();
      after?.();
    } catch {
      if (mounted.current) setActionError(failure);
    } finally {
      if (mounted.current) setBusy((b) => ({ ...b, [key]: false }));
    }
  };

  const actions = {
    toggle: (s) => act('toggle', toggleUrl(s.domain, s.auto_seeding === true), 'Failed to update latest tracking.'),
    removeSite: (s) => act('remove', clearUrl(s.domain), 'Failed to remove seeded site.', () => {
      if (siteName !== null && siteName === s.domain) navigate('/seeding');
    }),
    removeSnapshot: (s, v) => act(`snapshot:${v.timestamp}`, clearUrl(s.domain, v.timestamp), 'Failed to remove cached snapshot.'),
  };

  const nodes = nodeCounts[NODE_MARKER_CID];
  return (
    <section class="flex flex-col gap-6">
      <div class="brelt-panel flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 class="text-2xl font-bold">Seeding</h1>
          <p class="brelt-muted text-sm">Track what is fully cached, what is still partial, and which domains automatically follow the latest dapp versions.</p>
        </div>
        <div class="brelt-subtle-panel text-center">
          <span class="block text-2xl font-bold" data-testid="node-count">{countText(nodes)}</span>
          <span class="brelt-muted text-xs">tarvion nodes</span>
        </div>
      </div>
      <SummaryTiles seeding={seeding} />
      {seeding.error && <LoadError seeding={seeding} />}
      {actionError && <p class="text-sm brelt-error-text" role="alert">{actionError}</p>}
      {/* A failed first load has no list to show: the failure above stands alone. */}
      {!(seeding.error && seeding.sites.length === 0) && (
      <div class="grid gap-6 lg:grid-cols-[minmax(0,1fr)_minmax(0,1.4fr)]">
        <div class="brelt-panel flex min-w-0 flex-col gap-3">
          <label class="flex flex-col gap-1 text-sm">
            <span class="font-medium">Search domains</span>
            <input
              class="brelt-input"
              type="search"
              value={filterText}
              placeholder="Filter by domain"
              aria-label="Search seeded domains"
              onInput={(event) => setFilterText(event.currentTarget.value)}
            />
          </label>
          <div class="flex gap-2">
            {FILTERS.map(([id, label]) => (
              <button key={id} type="button" class={id === mode ? 'brelt-button-primary' : 'brelt-button-secondary'} aria-pressed={id === mode} onClick={() => setMode(id)}>
                {label}
              </button>
            ))}
          </div>
          {seeding.loading ? (
            <p class="brelt-muted flex items-center gap-2 text-sm"><Spinner /> Loading seeding data...</p>
          ) : filtered.length === 0 ? (
            <p class="brelt-muted text-sm">No domains match the current view.</p>
          ) : (
            <ul class="flex flex-col gap-2">
              {filtered.map((s) => (
                <SiteRow key={s.domain} site={s} selected={selected?.domain === s.domain} seeders={seeders} navigate={navigate} />
              ))}
            </ul>
          )}
        </div>
        <div class="brelt-panel min-w-0">
          {selected ? (
            <SiteDetail site={selected} preview={selection.preview} busy={busy} actions={actions} seeders={seeders} remember={remember} />
          ) : selection.missing ? (
            <div>
              <h2 class="text-lg font-semibold">Site not found</h2>
              <p class="brelt-muted text-sm">The selected domain is no longer present in local storage.</p>
            </div>
          ) : seeding.loading ? null : (
            <div>
              <h2 class="text-lg font-semibold">Nothing seeded yet</h2>
              <p class="brelt-muted text-sm">Open a .eth or .wei domain from the launcher to begin filling the local cache.</p>
            </div>
          )}
        </div>
      </div>
      )}
    </section>
  );
}

function SiteRow({ site, selected, seeders, navigate }) {
  const c = completeness(site.local_size, site.full_size);
  return (
    <li>
      <button
        type="button"
        class={`brelt-subtle-panel flex w-full flex-col gap-2 text-left ${selected ? 'ring-2 ring-indigo-400/70' : ''}`}
        aria-current={selected ? 'true' : undefined}
        onClick={() => navigate(seedingPath(site.domain))}
      >
        <span class="flex flex-wrap items-center justify-between gap-2">
          <span class="min-w-0 max-w-full truncate font-medium" title={site.domain}>{site.domain}</span>
          <SiteBadges site={site} />
        </span>
        <span class="brelt-muted text-xs">{lastAccessedText(site.last_accessed_at)}</span>
        <span class="brelt-muted flex justify-between text-xs">
          <span>{c.detail}</span>
          <span>{c.label}</span>
        </span>
        <ProgressBar ratio={c.ratio} tone={c.tone} />
        <span class="brelt-muted flex justify-between text-xs">
          <span>{countText(seeders[newestCid(site)])} seeders</span>
          <span>{versionsOf(site).length} snapshots</span>
        </span>
      </button>
    </li>
  );
}

function SiteDetail({ site, preview, busy, actions, seeders, remember }) {
  const c = completeness(site.local_size, site.full_size);
  const versions = versionsOf(site);
  const ipns = ipnsTarget(site);
  return (
    <div class="flex flex-col gap-4">
      <SiteBadges site={site} extra={<>{preview && <Badge tone="info">Preview</Badge>}<Badge tone={c.tone}>{c.label}</Badge></>} />
      <h2 class="text-xl font-bold break-all">{site.domain}</h2>
      <p class="brelt-muted text-sm">{sizeText(site.local_size)} stored locally of {sizeText(site.full_size)} total content.</p>
      <a class="brelt-button-primary self-start" href={`https://${site.domain}`} target="_blank" rel="noreferrer" onClick={() => remember(site.domain)}>
        Open dapp
      </a>
      {site.contenthash_resolution === 'ccip-read' && (
        <div class="rounded-2xl border border-amber-500/40 bg-amber-500/10 p-3 text-sm" role="note">
          <h3 class="font-semibold">CCIP-read contenthash</h3>
          <p>
            This ENS record resolved through offchain CCIP-read gateway instead of direct onchain <code class="font-mono">contenthash()</code> storage.
            <br />
            Resolver callback still verified final answer on Ethereum, but operator can update returned contenthash offchain without another direct contenthash write. Snapshot list shows pinned results from each visit.
          </p>
        </div>
      )}
      {ipns !== '' && (
        <div class="rounded-2xl border border-amber-500/40 bg-amber-500/10 p-3 text-sm" role="note">
          <h3 class="font-semibold">IPNS contenthash</h3>
          <p>
            This ENS record resolves through IPNS name: <code class="font-mono break-all">{ipns}</code>.
            <br />
            App developer can change site content at will without another onchain transaction. Snapshot list shows pinned results from each visit.
          </p>
        </div>
      )}
      <div class="flex flex-col gap-2">
        <div class="flex justify-between text-sm"><span class="font-medium">Coverage</span><span>{c.detail}</span></div>
        <ProgressBar ratio={c.ratio} tone={c.tone} />
      </div>
      <div class="grid grid-cols-2 gap-2 sm:grid-cols-3">
        <Tile label="Snapshots" value={versions.length} />
        <Tile label="Last cached" value={dateText(site.cached_at)} />
        <Tile label="Last accessed" value={dateText(site.last_accessed_at)} />
        <Tile label="Stored" value={sizeText(site.local_size)} />
        <Tile label="Content size" value={sizeText(site.full_size)} />
      </div>
      <div class="flex gap-2">
        <button type="button" class="brelt-button-secondary" disabled={busy.toggle} onClick={() => actions.toggle(site)}>
          {busy.toggle ? 'Updating...' : site.auto_seeding === true ? 'Stop following' : 'Follow'}
        </button>
        <button type="button" class="brelt-button-secondary" disabled={busy.remove} onClick={() => actions.removeSite(site)}>
          {busy.remove ? 'Removing...' : 'Remove site'}
        </button>
      </div>
      <div class="flex flex-col gap-3">
        <div>
          <h3 class="font-semibold">Snapshots</h3>
          <p class="brelt-muted text-sm">Each cached version is available as its own stored snapshot.</p>
        </div>
        {versions.length === 0 ? (
          <p class="brelt-muted text-sm">No stored snapshots yet.</p>
        ) : (
          versions.map((v, i) => (
            <Snapshot key={`${text(v.cid)}-${String(v.timestamp)}`} site={site} version={v} latest={i === 0} busy={busy} actions={actions} seeders={seeders} />
          ))
        )}
      </div>
    </div>
  );
}

function Snapshot({ site, version, latest, busy, actions, seeders }) {
  const c = completeness(version.local_size, version.full_size);
  const cid = text(version.cid);
  const cachedAt = text(version.cached_at);
  const accessed = text(version.last_accessed_at);
  const key = `snapshot:${version.timestamp}`;
  return (
    <article class="brelt-subtle-panel flex flex-col gap-2" data-snapshot={String(version.timestamp)}>
      <div class="flex flex-wrap items-center gap-1">
        {latest && <Badge tone="info">Latest</Badge>}
        <Badge tone={c.tone}>{c.label}</Badge>
      </div>
      <h4 class="font-semibold">{dateText(cachedAt)}</h4>
      {accessed !== '' && accessed !== cachedAt && <p class="brelt-muted text-xs">Last accessed {dateText(accessed)}</p>}
      <code class="font-mono text-xs break-all">{cid}</code>
      <div class="flex flex-wrap gap-2 text-sm">
        <a class="brelt-button-secondary" href={safeHref(version.visit_url)} target="_blank" rel="noreferrer">Open snapshot</a>
        <a class="brelt-button-secondary" href={`https://${IPFS_HOST}/webui/#/ipfs/${cid}`} target="_blank" rel="noreferrer">Inspect</a>
        <button type="button" class="brelt-button-secondary" disabled={busy[key]} onClick={() => actions.removeSnapshot(site, version)}>
          {busy[key] ? 'Removing...' : 'Remove'}
        </button>
      </div>
      <div class="flex justify-between text-xs"><span>Coverage</span><span>{c.detail}</span></div>
      <ProgressBar ratio={c.ratio} tone={c.tone} small />
      <div class="grid grid-cols-3 gap-2">
        <Tile label="Stored" value={sizeText(version.local_size)} />
        <Tile label="Total" value={sizeText(version.full_size)} />
        <Tile label="Seeders" value={countText(seeders[cid])} />
      </div>
    </article>
  );
}
