// Small presentational pieces shared by the views.

export function Badge({ tone = 'neutral', children, ...rest }) {
  return (
    <span class="brelt-badge" data-tone={tone} {...rest}>
      {children}
    </span>
  );
}

export function WarnBadge({ tone = 'warning', children }) {
  return (
    <Badge tone={tone}>
      <span aria-hidden="true">⚠</span>
      {children}
    </Badge>
  );
}

const BAR_COLOURS = {
  success: 'bg-emerald-500',
  info: 'bg-sky-500',
  warning: 'bg-amber-500',
  error: 'bg-rose-500',
  neutral: 'bg-slate-400',
};

export function ProgressBar({ ratio, tone, small = false }) {
  const width = `${Math.round(Math.min(1, Math.max(0, ratio)) * 1000) / 10}%`;
  return (
    <div class={`w-full overflow-hidden rounded-full bg-slate-500/15 ${small ? 'h-1' : 'h-2'}`} role="presentation">
      <div class={`h-full rounded-full ${BAR_COLOURS[tone] ?? BAR_COLOURS.neutral}`} style={{ width }} data-bar-width={width} />
    </div>
  );
}

export function Spinner() {
  return <span class="inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />;
}

/// `unbroken`: a figure with its unit ("526 B") that must never break across lines.
export function Tile({ label, value, unbroken = false }) {
  return (
    <div class="brelt-subtle-panel flex min-w-0 flex-col gap-1">
      <span class="brelt-muted text-xs uppercase tracking-wide">{label}</span>
      <span class={`text-lg font-semibold ${unbroken ? 'whitespace-nowrap' : 'break-words'}`} data-tile={label}>{value}</span>
    </div>
  );
}

export function Skeleton({ class: extra = '' }) {
  return <div class={`animate-pulse rounded-2xl bg-slate-500/15 ${extra}`} data-skeleton="" />;
}

/// The shell's load failure with a button that polls again at once.
export function LoadError({ seeding }) {
  return (
    <div class="flex flex-wrap items-center gap-3" role="alert">
      <p class="brelt-error-text text-sm">{seeding.error}</p>
      <button type="button" class="brelt-button-secondary" onClick={() => seeding.reload()}>Retry</button>
    </div>
  );
}
