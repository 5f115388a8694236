// The application shell: routing, document title, theme, protocol handler, the
// shared seeding and checkpoint polls, the recent list and the views.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CHECKPOINT_POLL_MS, DASHBOARD_HOST, SEEDING_POLL_MS, THEME_DARK, THEME_LIGHT } from '../lib/constants.js';
import { documentTitle, parseRoute } from '../lib/routing.js';
import { pushRecent, resolveTarget } from '../lib/launcher.js';
import { normalizeSites } from '../lib/seeding.js';
import { createFetchCache } from '../lib/directory.js';
import { getJson } from '../lib/api.js';
import { loadRecent, openInNewTab, storeRecent } from '../lib/browser.js';
import { Header } from './Header.jsx';
import { HomeView } from './HomeView.jsx';
import { CategoryView } from './CategoryView.jsx';
import { SeedingView } from './SeedingView.jsx';
import { SettingsView } from './SettingsView.jsx';
import { NotFoundView } from './NotFoundView.jsx';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function usePrefersDark() {
  const query = useMemo(() => (typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null), []);
  const [dark, setDark] = useState(() => Boolean(query?.matches));
  useEffect(() => {
    if (!query) return undefined;
    const update = () => setDark(query.matches);
    query.addEventListener?.('change', update);
    return () => query.removeEventListener?.('change', update);
  }, [query]);
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-theme', dark ? THEME_DARK : THEME_LIGHT);
    root.style.colorScheme = dark ? 'dark' : 'light';
    let icon = document.querySelector('link[rel~="icon"]');
    if (!icon) {
      icon = document.createElement('link');
      icon.rel = 'icon';
      icon.type = 'image/svg+xml';
      document.head.appendChild(icon);
    }
    icon.href = dark ? '/icon-dark.svg' : '/icon.svg';
  }, [dark]);
  return dark;
}

/// Polls `load` now and every `interval` ms; only the newest reply is applied.
function usePoll(load, interval) {
  useEffect(() => {
    load();
    const timer = setInterval(load, interval);
    return () => clearInterval(timer);
  }, [load, interval]);
}

function useSeedingData() {
  // `loaded`: a load has succeeded, so the list and the storage text are figures.
  const [state, setState] = useState({ sites: [], storage: '-', loading: true, loaded: false, error: '' });
  const started = useRef(0);
  const applied = useRef(0);
  const load = useCallback(async () => {
    const id = ++started.current;
    let next;
    try {
      const [list, storage] = await Promise.all([getJson('/api/cached-domains'), getJson('/api/total-storage')]);
      const total = storage && typeof storage.totalUsed === 'string' && storage.totalUsed !== '' ? storage.totalUsed : '-';
      next = () => ({ sites: normalizeSites(list), storage: total, loading: false, loaded: true, error: '' });
    } catch {
      next = (s) => ({ ...s, loading: false, error: 'Failed to load seeding data.' });
    }
    if (id < applied.current) return;
    applied.current = id;
    setState(next);
  }, []);
  usePoll(load, SEEDING_POLL_MS);
  return { ...state, reload: load };
}

function useCheckpoints() {
  const [state, setState] = useState({ list: [], error: '' });
  const load = useCallback(async () => {
    try {
      const reply = await getJson('/api/helios/checkpoints');
      const list = Array.isArray(reply?.checkpoints) ? reply.checkpoints.filter((c) => typeof c === 'string') : [];
      setState({ list, error: '' });
    } catch {
      setState({ list: [], error: 'Failed to load checkpoints.' });
    }
  }, []);
  usePoll(load, CHECKPOINT_POLL_MS);
  return state;
}

const fetchFromNetwork = (url) => fetch(url);

export function App({ fetchDirectory = fetchFromNetwork }) {
  const [path, setPath] = useState(() => window.location.pathname);
  const route = useMemo(() => parseRoute(path), [path]);
  const dark = usePrefersDark();
  const seeding = useSeedingData();
  const checkpoints = useCheckpoints();
  const getDirJson = useMemo(() => createFetchCache(fetchDirectory), [fetchDirectory]);
  const [recent, setRecent] = useState(loadRecent);

  const navigate = useCallback((to, options = {}) => {
    if (!to || to === window.location.pathname) return;
    if (options.replace) window.history.replaceState(null, '', to);
    else window.history.pushState(null, '', to);
    setPath(window.location.pathname);
    // A view that shows the target itself (the seeding list's detail) keeps the scroll.
    if (!options.keepScroll) window.scrollTo(0, 0);
  }, []);

  useEffect(() => {
    const onPop = () => setPath(window.location.pathname);
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  useEffect(() => {
    document.title = documentTitle(route);
  }, [route]);

  useEffect(() => {
    if (window.location.protocol !== 'https:' || typeof navigator.registerProtocolHandler !== 'function') return;
    try {
      navigator.registerProtocolHandler('web+web3', `https://${DASHBOARD_HOST}/web3/%s`, 'Tarvion');
    } catch {
      // The browser may refuse; the launcher still opens web3 links.
    }
  }, []);

  const remember = useCallback((entry) => {
    setRecent((list) => {
      const next = pushRecent(list, entry);
      storeRecent(next);
      return next;
    });
  }, []);

  const clearRecent = useCallback(() => {
    storeRecent([]);
    setRecent([]);
  }, []);

  /// Opens a launcher target; returns the resolution so the caller can show its error.
  const launch = useCallback((input) => {
    const result = resolveTarget(input, DASHBOARD_HOST);
    if (result.ok) {
      remember(result.remembered);
      openInNewTab(result.target);
    }
    return result;
  }, [remember]);

  const common = { navigate, launch, getDirJson };
  let view;
  switch (route.view) {
    case 'home':
      view = <HomeView {...common} seeding={seeding} checkpoints={checkpoints} recent={recent} clearRecent={clearRecent} />;
      break;
    case 'category':
      view = <CategoryView key={route.slug} {...common} slug={route.slug} />;
      break;
    case 'seeding':
      view = <SeedingView {...common} site={route.site} seeding={seeding} remember={remember} />;
      break;
    case 'settings':
      view = <SettingsView />;
      break;
    default:
      view = <NotFoundView navigate={navigate} />;
  }

  return (
    <div class="brelt-shell">
      <Header route={route} dark={dark} navigate={navigate} siteCount={seeding.loaded ? seeding.sites.length : null} />
      <main>{view}</main>
    </div>
  );
}
