// One category of the app directory, a page of apps at a time.

import { useEffect, useState } from 'preact/hooks';
import { APP_DIRECTORY_NAME } from '../lib/constants.js';
import {
  categoryRecordPath, countPhrase, HIDDEN_SLUGS, pagePath, qualityText, qualityTone, readApps, readCategory, riskTone,
} from '../lib/directory.js';
import { humanize, slugHeading } from '../lib/routing.js';
import { useDirectoryRoot } from './HomeView.jsx';
import { AppIcon } from './AppIcon.jsx';
import { Badge, Skeleton } from './ui.jsx';

export function CategoryView({ slug, navigate, launch, getDirJson }) {
  if (HIDDEN_SLUGS.has(slug)) {
    return (
      <section class="brelt-panel flex flex-col gap-3">
        <BackButton navigate={navigate} />
        <p>Category not available.</p>
      </section>
    );
  }
  return <CategoryPages slug={slug} navigate={navigate} launch={launch} getDirJson={getDirJson} />;
}

function BackButton({ navigate }) {
  return (
    <button type="button" class="brelt-button-secondary self-start" onClick={() => navigate('/')}>Back to explore</button>
  );
}

function CategoryPages({ slug, navigate, launch, getDirJson }) {
  const rootState = useDirectoryRoot();
  const [record, setRecord] = useState(null);
  const [recordFailed, setRecordFailed] = useState(false);
  const [page, setPage] = useState(0);
  const [apps, setApps] = useState(null);
  const [loading, setLoading] = useState(false);
  const [pageFailed, setPageFailed] = useState(false);

  useEffect(() => {
    if (rootState.status !== 'ok') return undefined;
    const controller = new AbortController();
    getDirJson(rootState.root, categoryRecordPath(slug)).then(
      (reply) => !controller.signal.aborted && setRecord(readCategory(reply)),
      () => !controller.signal.aborted && setRecordFailed(true),
    );
    return () => controller.abort();
  }, [rootState, slug, getDirJson]);

  useEffect(() => {
    if (rootState.status !== 'ok' || record === null) return undefined;
    const controller = new AbortController();
    setLoading(true);
    setPageFailed(false);
    const source = { ...record, slug: record.slug ?? slug };
    getDirJson(rootState.root, pagePath(source, page)).then(
      (reply) => {
        if (controller.signal.aborted) return;
        setApps(readApps(reply));
        setLoading(false);
      },
      () => {
        if (controller.signal.aborted) return;
        setPageFailed(true);
        setLoading(false);
      },
    );
    return () => controller.abort();
  }, [rootState, record, page, slug, getDirJson]);

  const pageCount = record?.page_count ?? 0;
  const heading = record?.category ?? slugHeading(slug);
  let rows;
  if (rootState.status === 'error') rows = <p class="text-sm brelt-error-text">Failed to load {APP_DIRECTORY_NAME} index.</p>;
  else if (recordFailed) rows = <p class="text-sm brelt-error-text">Failed to load category.</p>;
  else if (pageFailed) rows = <p class="text-sm brelt-error-text">Failed to load category apps.</p>;
  else if (apps === null) rows = Array.from({ length: 5 }, (_, i) => <Skeleton key={i} class="h-16" />);
  else if (apps.length === 0) rows = <p class="brelt-muted text-sm">No apps in this category.</p>;
  else rows = apps.map((app, i) => <AppRow key={`${app.name}-${i}`} app={app} launch={launch} />);

  return (
    <section class="brelt-panel flex flex-col gap-4">
      <BackButton navigate={navigate} />
      <div class="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 class="text-2xl font-bold">{heading}</h1>
          <p class="brelt-muted text-sm">
            {record ? `${countPhrase(record.count)} indexed in this category.` : `Loading category apps from ${APP_DIRECTORY_NAME}.`}
          </p>
        </div>
        <div class="flex flex-wrap items-center gap-2">
          {record?.special && <Badge tone="info">Curated</Badge>}
          {pageCount > 0 && <Badge>Page {page + 1} of {pageCount}</Badge>}
          {pageCount > 1 && (
            <>
              <button type="button" class="brelt-button-secondary" disabled={page === 0 || loading} onClick={() => setPage((p) => p - 1)}>Previous</button>
              <button type="button" class="brelt-button-secondary" disabled={page >= pageCount - 1 || loading} onClick={() => setPage((p) => p + 1)}>Next</button>
            </>
          )}
        </div>
      </div>
      <div class="flex flex-col gap-2">{rows}</div>
    </section>
  );
}

function AppRow({ app, launch }) {
  const tone = qualityTone(app.quality_score);
  const title = app.title || app.name;
  // On a narrow screen the badges go under the texts, so the title keeps the row's
  // width and wraps onto a second line instead of being cut to a letter.
  return (
    <button
      type="button"
      class="brelt-subtle-panel flex w-full items-start gap-3 text-left sm:items-center"
      title={title === app.name ? app.name : `${title} (${app.name})`}
      onClick={() => launch(app.name)}
    >
      <AppIcon app={app} />
      <span class="flex min-w-0 flex-1 flex-col gap-2 sm:flex-row sm:items-center sm:justify-between sm:gap-3">
        <span class="flex min-w-0 flex-col gap-0.5">
          <span class="flex flex-wrap items-center gap-x-2 gap-y-1">
            <span class="line-clamp-2 font-medium break-words" data-app-title="">{title}</span>
            <Badge tone={tone}>{qualityText(app.quality_score)}</Badge>
          </span>
          <span class="brelt-muted truncate font-mono text-xs">{app.name}</span>
          <span class="brelt-muted line-clamp-2 text-sm sm:truncate">{app.summary || `Indexed app from ${APP_DIRECTORY_NAME}.`}</span>
        </span>
        <span class="flex shrink-0 flex-wrap items-center gap-1 sm:flex-col sm:items-end">
          {app.security_risk && <Badge tone={riskTone(app.security_risk)}>{humanize(app.security_risk)} risk</Badge>}
          {app.quality_tier && <Badge tone={tone}>{humanize(app.quality_tier)}</Badge>}
          {app.safe_to_list === false && <span class="text-xs brelt-warning-text">Review before opening</span>}
        </span>
      </span>
    </button>
  );
}
