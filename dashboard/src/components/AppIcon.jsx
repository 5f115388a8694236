import { useState } from 'preact/hooks';
import { IPFS_HOST } from '../lib/constants.js';
import { iconLetter, iconUrl } from '../lib/directory.js';

/// 40-pixel tile: the app's icon, or its first letter when there is none or it fails.
export function AppIcon({ app }) {
  const src = iconUrl(app, IPFS_HOST);
  const [failed, setFailed] = useState(false);
  return (
    <span class="flex h-10 w-10 shrink-0 items-center justify-center overflow-hidden rounded-xl bg-indigo-500/15 font-semibold">
      {src && !failed ? (
        <img src={src} alt="" class="h-10 w-10 object-cover" loading="lazy" onError={() => setFailed(true)} />
      ) : (
        <span data-letter="">{iconLetter(app)}</span>
      )}
    </span>
  );
}
