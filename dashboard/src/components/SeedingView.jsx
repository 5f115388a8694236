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

/// What a removal takes away, for the question before it and the report after it.
function removalText(site, version) {
  if (version) return `the snapshot of ${dateText(version.cached_at)} (${sizeText(version.local_size)} stored)`;
  const count = versionsOf(site).length;
  return `${count} ${count === 1 ? 'snapshot' : 'snapshots'} (${sizeText(site.local_size)} stored)`;
}

export function SeedingView({ site: siteName, seeding, navigate, remember }) {
  const mounted = useMounted();
  const [filterText, setFilterText] = useState('');
  const [mode, setMode] = useState('all');
  const [busy, setBusy] = useState({});
  const [actionError, setActionError] = useState('');
  // The removal waiting for its confirmation: { site, version? }; and the last one done.
  const [confirming, setConfirming] = useState(null);
  const [removed, setRemoved] = useState('');
  const detailRef = useRef(null);
  const reportRef = useRef(null);
  const reveal = useRef(false);

  const filtered = filterSites(seeding.sites, filterText, mode);
  // After a site is removed the list stays as it is, no other site is previewed in its place.
  const selection = removed && siteName === null
    ? { site: null, preview: false, missing: false }
    : selectSite(filtered, seeding.sites, siteName, !seeding.loading);
  const selected = selection.site;

  // A site tapped in the list: its detail comes into view (below the list on a narrow
  // screen, beside it on a wide one) and takes the focus for assistive technology.
  const revealDetail = () => {
    const detail = detailRef.current;
    if (!detail) return;
    const r = detail.getBoundingClientRect();
    if (r.top < 0 || r.top > window.innerHeight * 0.6) detail.scrollIntoView({ block: 'start' });
    detail.querySelector('h2')?.focus({ preventScroll: true });
  };
  useEffect(() => {
    if (!reveal.current) return;
    reveal.current = false;
    revealDetail();
  }, [siteName]);
  // Opened on a named site (from the home panel, a link, a reload): once the list is
  // there, that site's detail is what comes into view.
  const arrived = useRef(false);
  useEffect(() => {
    if (arrived.current || seeding.loading) return;
    arrived.current = true;
    if (siteName !== null) revealDetail();
  }, [seeding.loading]);

  const select = (domain) => {
    setRemoved('');
    setConfirming(null);
    if (domain === siteName) {
      revealDetail();
      return;
    }
    reveal.current = true;
    navigate(seedingPath(domain), { keepScroll: true });
  };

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
    ask: (s, v) => {
      setRemoved('');
      setConfirming({ site: s.domain, version: v?.timestamp });
    },
    cancel: () => setConfirming(null),
    removeSite: (s) => {
      const what = removalText(s);
      setConfirming(null);
      return act('remove', clearUrl(s.domain), 'Failed to remove seeded site.', () => {
        setRemoved(`Removed ${s.domain} with ${what}.`);
        if (siteName !== null) navigate('/seeding', { replace: true, keepScroll: true });
        requestAnimationFrame(() => reportRef.current?.scrollIntoView({ block: 'nearest' }));
      });
    },
    removeSnapshot: (s, v) => {
      const what = removalText(s, v);
      setConfirming(null);
      return act(`snapshot:${v.timestamp}`, clearUrl(s.domain, v.timestamp), 'Failed to remove cached snapshot.', () => {
        setRemoved(`Removed ${what} from ${s.domain}.`);
      });
    },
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
      <p ref={reportRef} class="text-sm empty:hidden" role="status" data-removal-report="">{removed}</p>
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
                <SiteRow key={s.domain} site={s} selected={selected?.domain === s.domain} seeders={seeders} select={select} />
              ))}
            </ul>
          )}
        </div>
        <div ref={detailRef} class="brelt-panel min-w-0 scroll-mt-3" data-site-detail="">
          {selected ? (
            <SiteDetail
              site={selected} preview={selection.preview} busy={busy} actions={actions} seeders={seeders} remember={remember}
              confirming={confirming?.site === selected.domain ? confirming : null}
            />
          ) : removed ? (
            <div>
              <h2 class="text-lg font-semibold">No site selected</h2>
              <p class="brelt-muted text-sm">Choose a site in the list to see its snapshots.</p>
            </div>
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

function SiteRow({ site, selected, seeders, select }) {
  const c = completeness(site.local_size, site.full_size);
  return (
    <li>
      <button
        type="button"
        class={`brelt-subtle-panel flex w-full flex-col gap-2 text-left ${selected ? 'ring-2 ring-indigo-400/70' : ''}`}
        aria-current={selected ? 'true' : undefined}
        onClick={() => select(site.domain)}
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

/// The question before a removal: what goes, from which site, and the two answers.
function ConfirmRemoval({ site, version, onConfirm, onCancel }) {
  const cancelRef = useRef(null);
  useEffect(() => cancelRef.current?.focus(), []);
  const question = version
    ? `Remove ${removalText(site, version)} from ${site.domain}?`
    : `Remove ${site.domain} and ${removalText(site)} from this machine?`;
  return (
    <div class="flex flex-col gap-2 rounded-2xl border border-rose-500/40 bg-rose-500/10 p-3" role="alertdialog" aria-label="Confirm removal" aria-describedby="removal-question">
      <p id="removal-question" class="text-sm font-medium">{question}</p>
      <div class="flex flex-wrap gap-2">
        <button type="button" class="brelt-button-danger" onClick={onConfirm}>{version ? 'Remove snapshot' : `Remove ${site.domain}`}</button>
        <button type="button" ref={cancelRef} class="brelt-button-secondary" onClick={onCancel}>Cancel</button>
      </div>
    </div>
  );
}

function SiteDetail({ site, preview, busy, actions, seeders, remember, confirming }) {
  const c = completeness(site.local_size, site.full_size);
  const versions = versionsOf(site);
  const ipns = ipnsTarget(site);
  return (
    <div class="flex flex-col gap-4">
      <SiteBadges site={site} extra={<>{preview && <Badge tone="info">Preview</Badge>}<Badge tone={c.tone}>{c.label}</Badge></>} />
      <h2 class="text-xl font-bold break-all outline-none" tabIndex={-1}>{site.domain}</h2>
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
        <Tile label="Snapshots" value={versions.length} unbroken />
        <Tile label="Last cached" value={dateText(site.cached_at)} />
        <Tile label="Last accessed" value={dateText(site.last_accessed_at)} />
        <Tile label="Stored" value={sizeText(site.local_size)} unbroken />
        <Tile label="Content size" value={sizeText(site.full_size)} unbroken />
      </div>
      <div class="flex gap-2">
        <button type="button" class="brelt-button-secondary" disabled={busy.toggle} onClick={() => actions.toggle(site)}>
          {busy.toggle ? 'Updating...' : site.auto_seeding === true ? 'Stop following' : 'Follow'}
        </button>
        <button type="button" class="brelt-button-secondary" disabled={busy.remove} aria-expanded={confirming && confirming.version === undefined ? 'true' : 'false'} onClick={() => actions.ask(site)}>
          {busy.remove ? 'Removing...' : 'Remove site'}
        </button>
      </div>
      {confirming && confirming.version === undefined && (
        <ConfirmRemoval site={site} onConfirm={() => actions.removeSite(site)} onCancel={actions.cancel} />
      )}
      <div class="flex flex-col gap-3">
        <div>
          <h3 class="font-semibold">Snapshots</h3>
          <p class="brelt-muted text-sm">Each cached version is available as its own stored snapshot.</p>
        </div>
        {versions.length === 0 ? (
          <p class="brelt-muted text-sm">No stored snapshots yet.</p>
        ) : (
          versions.map((v, i) => (
            <Snapshot
              key={`${text(v.cid)}-${String(v.timestamp)}`} site={site} version={v} latest={i === 0} busy={busy} actions={actions} seeders={seeders}
              confirming={confirming && confirming.version === v.timestamp}
            />
          ))
        )}
      </div>
    </div>
  );
}

function Snapshot({ site, version, latest, busy, actions, seeders, confirming }) {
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
        <button type="button" class="brelt-button-secondary" disabled={busy[key]} aria-expanded={confirming ? 'true' : 'false'} onClick={() => actions.ask(site, version)}>
          {busy[key] ? 'Removing...' : 'Remove'}
        </button>
      </div>
      {confirming && <ConfirmRemoval site={site} version={version} onConfirm={() => actions.removeSnapshot(site, version)} onCancel={actions.cancel} />}
      <div class="flex justify-between text-xs"><span>Coverage</span><span>{c.detail}</span></div>
      <ProgressBar ratio={c.ratio} tone={c.tone} small />
      {/* As many tiles per row as fit whole: a size text never breaks inside. */}
      <div class="grid grid-cols-[repeat(auto-fit,minmax(6.5rem,1fr))] gap-2">
        <Tile label="Stored" value={sizeText(version.local_size)} unbroken />
        <Tile label="Total" value={sizeText(version.full_size)} unbroken />
        <Tile label="Seeders" value={countText(seeders[cid])} unbroken />
      </div>
    </article>
  );
}
