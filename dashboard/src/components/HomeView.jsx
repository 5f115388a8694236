// Home: launcher with suggestions, recently opened, app directory categories,
// seeding summary and checkpoints.

import { useEffect, useState } from 'preact/hooks';
import { APP_DIRECTORY_NAME, IPFS_HOST } from '../lib/constants.js';
import { lookupRoot } from '../lib/directory.js';
import { Launcher } from './Launcher.jsx';
import { CategoryPanel } from './CategoryPanel.jsx';
import { SeedingPanel, CheckpointPanel } from './SeedingPanel.jsx';

/// The directory root, looked up each time a view that needs it opens.
export function useDirectoryRoot(fetchFn = (url, init) => fetch(url, init)) {
  const [state, setState] = useState({ status: 'loading', root: null });
  useEffect(() => {
    const controller = new AbortController();
    lookupRoot(fetchFn, APP_DIRECTORY_NAME, IPFS_HOST, controller.signal).then(
      (root) => !controller.signal.aborted && setState({ status: 'ok', root }),
      () => !controller.signal.aborted && setState({ status: 'error', root: null }),
    );
    return () => controller.abort();
  }, []);
  return state;
}

export function HomeView({ navigate, launch, getDirJson, seeding, checkpoints, recent, clearRecent }) {
  const rootState = useDirectoryRoot();
  const [error, setError] = useState('');
  const launchHere = (input) => {
    const result = launch(input);
    setError(result.ok ? '' : result.error);
    return result;
  };
  return (
    <div class="grid gap-6 lg:grid-cols-[minmax(0,2fr)_minmax(0,1fr)]">
      <h1 class="sr-only">Explore dapps</h1>
      <div class="flex min-w-0 flex-col gap-6">
        <Launcher launch={launchHere} error={error} clearError={() => setError('')} root={rootState.root} getDirJson={getDirJson} />
        <RecentPanel recent={recent} launch={launchHere} clearRecent={clearRecent} />
        <CategoryPanel rootState={rootState} getDirJson={getDirJson} navigate={navigate} launch={launchHere} />
      </div>
      <aside class="flex min-w-0 flex-col gap-6">
        <SeedingPanel seeding={seeding} navigate={navigate} />
        <CheckpointPanel checkpoints={checkpoints} />
      </aside>
    </div>
  );
}

function RecentPanel({ recent, launch, clearRecent }) {
  return (
    <section class="brelt-panel flex flex-col gap-3" aria-labelledby="recent-heading">
      <div class="flex items-center justify-between gap-2">
        <div>
          <h2 id="recent-heading" class="font-semibold">Recently opened</h2>
          <p class="brelt-muted text-sm">Jump back in.</p>
        </div>
        {recent.length > 0 && (
          <button type="button" class="brelt-button-secondary" onClick={clearRecent}>Clear recent</button>
        )}
      </div>
      {recent.length === 0 ? (
        <p class="brelt-muted text-sm">No recent apps yet. Open app, then it shows here.</p>
      ) : (
        <div class="flex min-w-0 flex-wrap gap-2">
          {recent.map((entry) => (
            <button type="button" key={entry} class="brelt-chip-button" title={entry} onClick={() => launch(entry)}>{entry}</button>
          ))}
        </div>
      )}
    </section>
  );
}

