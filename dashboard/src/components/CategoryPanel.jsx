// The home view's category cards from the app directory.

import { useEffect, useState } from 'preact/hooks';
import { APP_DIRECTORY_NAME } from '../lib/constants.js';
import {
  categoriesPath, countPhrase, moreCount, needsPreview, PREVIEW_APPS, previewPath, readApps, readCategories,
  scorePercent, SKELETON_CARDS, visibleCategories,
} from '../lib/directory.js';
import { categoryPath, humanize } from '../lib/routing.js';
import { AppIcon } from './AppIcon.jsx';
import { Badge, Skeleton } from './ui.jsx';

export function CategoryPanel({ rootState, getDirJson, navigate, launch }) {
  const [list, setList] = useState(null);
  const [listFailed, setListFailed] = useState(false);
  const [previews, setPreviews] = useState({});

  useEffect(() => {
    if (rootState.status !== 'ok') return undefined;
    const controller = new AbortController();
    const live = () => !controller.signal.aborted;
    const root = rootState.root;
    getDirJson(root, categoriesPath).then(
      (reply) => {
        if (!live()) return;
        const categories = readCategories(reply);
        setList(categories);
        for (const c of categories.filter(needsPreview)) {
          setPreviews((p) => ({ ...p, [c.slug]: { status: 'loading', apps: [] } }));
          getDirJson(root, previewPath(c.slug)).then(
            (page) => live() && setPreviews((p) => ({ ...p, [c.slug]: { status: 'ok', apps: readApps(page).slice(0, PREVIEW_APPS) } })),
            () => live() && setPreviews((p) => ({ ...p, [c.slug]: { status: 'failed', apps: [] } })),
          );
        }
      },
      () => live() && setListFailed(true),
    );
    return () => controller.abort();
  }, [rootState, getDirJson]);

  let body;
  if (rootState.status === 'error') {
    body = <p class="text-sm brelt-error-text">Failed to load {APP_DIRECTORY_NAME} index.</p>;
  } else if (listFailed) {
    body = <p class="text-sm brelt-error-text">Failed to load categories.</p>;
  } else if (list === null) {
    body = (
      <div class="grid gap-4 sm:grid-cols-2">
        {Array.from({ length: SKELETON_CARDS }, (_, i) => <Skeleton key={i} class="h-48" />)}
      </div>
    );
  } else {
    const shown = visibleCategories(list);
    body = shown.length === 0
      ? <p class="brelt-muted text-sm">No categories published yet.</p>
      : (
        <div class="grid gap-4 sm:grid-cols-2">
          {shown.map((c) => (
            <CategoryCard key={c.slug} category={c} preview={previews[c.slug]} navigate={navigate} launch={launch} />
          ))}
        </div>
      );
  }

  return (
    <section class="brelt-panel flex flex-col gap-4" aria-labelledby="explore-heading">
      <div>
        <h2 id="explore-heading" class="text-lg font-semibold">Explore by category</h2>
        <p class="brelt-muted text-sm">Browse <code>{APP_DIRECTORY_NAME}</code> index without leaving dashboard.</p>
      </div>
      {body}
    </section>
  );
}

function CategoryCard({ category, preview, navigate, launch }) {
  const open = () => navigate(categoryPath(category.slug));
  const apps = preview?.apps ?? [];
  const more = moreCount(category.count, apps.length);
  let rows;
  if (preview?.status === 'failed') rows = <p class="brelt-muted text-sm">Preview unavailable.</p>;
  else if (preview?.status === 'loading') rows = null;
  else if (apps.length === 0) rows = <p class="brelt-muted text-sm">No apps published for this category yet.</p>;
  else {
    rows = (
      <ul class="flex flex-col gap-1">
        {apps.map((app, i) => {
          const title = app.title || app.name;
          return (
            <li key={`${app.name}-${i}`}>
              <button
                type="button"
                class="flex w-full items-center gap-3 rounded-xl px-2 py-1.5 text-left hover:bg-indigo-500/10"
                title={title === app.name ? app.name : `${title} (${app.name})`}
                onClick={(event) => {
                  event.stopPropagation();
                  launch(app.name);
                }}
              >
                <AppIcon app={app} />
                <span class="flex min-w-0 flex-1 flex-col">
                  <span class="line-clamp-2 text-sm font-medium break-words" data-app-title="">{title}</span>
                  <span class="brelt-muted truncate font-mono text-xs">{app.name}</span>
                </span>
                {app.quality_score !== null && <span class="brelt-muted shrink-0 text-xs">{scorePercent(app.quality_score)}</span>}
              </button>
            </li>
          );
        })}
      </ul>
    );
  }
  // The card is a group, not a control: its heading is the button that opens the
  // category (a click anywhere else on the card does the same for a pointer), and each
  // preview row is a button of its own beside it, never inside it.
  return (
    <div class="brelt-subtle-panel flex cursor-pointer flex-col gap-3" data-category={category.slug} onClick={open}>
      <div class="flex items-start justify-between gap-2">
        <div>
          <h3 class="font-semibold">
            <button type="button" class="text-left hover:underline" onClick={(event) => {
              event.stopPropagation();
              open();
            }}>
              {category.category ?? humanize(category.slug)}
            </button>
          </h3>
          <p class="brelt-muted text-xs">{countPhrase(category.count)}</p>
        </div>
        {category.special && <Badge tone="info">Curated</Badge>}
      </div>
      {rows}
      <div class="brelt-muted flex justify-between text-xs">
        <span>{preview?.status === 'loading' ? 'Loading apps...' : 'Top apps in category'}</span>
        {more > 0 && <span>+{more} more</span>}
      </div>
    </div>
  );
}
