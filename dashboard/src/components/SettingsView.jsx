// Settings: endpoints, app behaviour and versions, saved automatically after edits.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AUTOSAVE_DELAY_MS, COPY_BADGE_MS, DEFAULT_CONSENSUS_RPC, DEFAULT_EXECUTION_RPC, SAVED_NOTICE_MS } from '../lib/constants.js';
import { getJson } from '../lib/api.js';
import { copyText } from '../lib/browser.js';
import {
  aboutTexts, addEntry, buildSave, formFromConfig, INTERVAL_FIELD, INTERVAL_MAX, interpretSave, MSG_LOAD_FAILED,
  MSG_SAVE_FAILED, MSG_SAVED, moveEntry, removeEntry, sameForm, setEntry,
} from '../lib/settings.js';
import { Badge } from './ui.jsx';

const DEFAULTS = { consensus: DEFAULT_CONSENSUS_RPC, execution: DEFAULT_EXECUTION_RPC };

async function postConfig(body, keepalive) {
  const reply = await fetch('/api/config', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
    keepalive,
  });
  let parsed = null;
  try {
    // A refused body is answered in plain text that names the field.
    if (reply.status === 200) parsed = await reply.json();
    else if (reply.status === 422) parsed = await reply.text();
  } catch {
    parsed = null;
  }
  return interpretSave(reply.status, parsed);
}

export function SettingsView() {
  const [form, setForm] = useState(null);
  const [about, setAbout] = useState(null);
  const [notice, setNotice] = useState(null);
  const [fields, setFields] = useState([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [copyBadge, setCopyBadge] = useState('');
  const saved = useRef(null);
  const pending = useRef(null);
  const mounted = useRef(true);
  const noticeTimer = useRef(null);
  const copyTimer = useRef(null);
  const formRef = useRef(null);
  formRef.current = form;

  const showNotice = (value, ms) => {
    clearTimeout(noticeTimer.current);
    setNotice(value);
    if (ms) noticeTimer.current = setTimeout(() => mounted.current && setNotice(null), ms);
  };

  const save = async (snapshot, keepalive = false) => {
    const plan = buildSave(snapshot);
    if (plan.error) {
      if (mounted.current) {
        showNotice({ tone: 'error', text: plan.error });
        setFields(plan.fields);
      }
      return;
    }
    if (mounted.current) {
      showNotice(null);
      setFields([]);
    }
    let result;
    try {
      result = await postConfig(plan.body, keepalive);
    } catch {
      result = { saved: false, error: MSG_SAVE_FAILED };
    }
    if (!mounted.current) return;
    if (result.saved) {
      saved.current = snapshot;
      showNotice({ tone: 'success', text: MSG_SAVED }, SAVED_NOTICE_MS);
    } else {
      showNotice({ tone: 'error', text: result.error });
      setFields(result.fields ?? []);
    }
  };

  /// Sends a change still waiting for its delay at once (leaving the view or the page).
  const flush = () => {
    if (pending.current === null) return;
    clearTimeout(pending.current);
    pending.current = null;
    const snapshot = formRef.current;
    if (snapshot && !buildSave(snapshot).error) save(snapshot, true);
  };

  useEffect(() => {
    const controller = new AbortController();
    getJson('/api/config', controller.signal).then(
      (config) => {
        if (controller.signal.aborted) return;
        const loaded = formFromConfig(config, DEFAULTS);
        saved.current = loaded;
        setForm(loaded);
      },
      () => {
        if (controller.signal.aborted) return;
        setForm(formFromConfig({}, DEFAULTS));
        setLoadFailed(true);
        showNotice({ tone: 'error', text: MSG_LOAD_FAILED });
      },
    );
    getJson('/api/about', controller.signal).then(
      (reply) => !controller.signal.aborted && setAbout(reply && typeof reply === 'object' ? reply : false),
      () => !controller.signal.aborted && setAbout(false),
    );
    const onHide = () => flush();
    window.addEventListener('pagehide', onHide);
    return () => {
      window.removeEventListener('pagehide', onHide);
      mounted.current = false;
      flush();
      controller.abort();
      clearTimeout(noticeTimer.current);
      clearTimeout(copyTimer.current);
    };
  }, []);

  useEffect(() => {
    if (form === null || saved.current === null) return undefined;
    clearTimeout(pending.current);
    pending.current = null;
    if (sameForm(form, saved.current)) {
      setFields([]);
      return undefined;
    }
    pending.current = setTimeout(() => {
      pending.current = null;
      save(form);
    }, AUTOSAVE_DELAY_MS);
    return undefined;
  }, [form]);

  const update = (changes) => setForm((f) => ({ ...f, ...changes }));
  const endpoint = `${window.location.origin}/rpc`;

  const copy = async () => {
    let label = 'Copied';
    try {
      await copyText(endpoint);
    } catch {
      label = 'Copy failed';
    }
    if (!mounted.current) return;
    clearTimeout(copyTimer.current);
    setCopyBadge(label);
    copyTimer.current = setTimeout(() => mounted.current && setCopyBadge(''), COPY_BADGE_MS);
  };

  const versions = aboutTexts(about);
  const f = form;
  return (
    <section class="brelt-panel flex flex-col gap-6">
      <div>
        <h1 class="text-2xl font-bold">Settings</h1>
        <p class="brelt-muted text-sm">Network endpoints live here so the main UI can stay focused on opening dapps and managing seeding.</p>
      </div>
      {/* The notice's slot under the heading keeps the room of a two-line notice, so
          nothing moves when one comes or goes. While a notice shows, the slot sticks to
          the window's top as an opaque band across the panel (a notice about a lower
          field is seen there too) and the page's scroll padding keeps every control that
          is scrolled or tabbed to below the band, never under it. */}
      <div
        class={`-mx-4 -my-3 flex min-h-[4.5rem] items-center justify-end px-4 py-2 sm:-mx-5 sm:px-5 ${notice ? 'brelt-notice-band sticky top-0 z-20' : ''}`}
        aria-live="polite"
        data-notice-slot=""
      >
        {notice && (
          <div class="brelt-notice" role="status" data-tone={notice.tone}>
            {notice.text}
          </div>
        )}
      </div>
      {f && (
        <fieldset class="contents" disabled={loadFailed}>
          <div class="flex flex-col gap-4">
            <div>
              <h2 class="text-lg font-semibold">RPC Behaviour</h2>
              <p class="brelt-muted text-sm">Configure how Tarvion exposes local JSON-RPC and which upstream endpoints it uses.</p>
            </div>
            <div class="brelt-subtle-panel flex flex-col gap-2">
              <div class="flex items-center justify-between gap-2">
                <h3 class="font-semibold">Local RPC</h3>
                <Badge tone="info">JSON-RPC</Badge>
              </div>
              <p class="brelt-muted text-sm">
                {f.helios_enabled
                  ? 'Tarvion exposes a local JSON-RPC endpoint backed by Helios. Requests stay on this machine and use your configured consensus and execution fallbacks.'
                  : 'Tarvion exposes a local JSON-RPC endpoint that forwards directly to your first configured execution RPC while Helios is disabled.'}
              </p>
              <LocalEndpoint endpoint={endpoint} copy={copy} copyBadge={copyBadge} />
            </div>
            <Switch
              label="Enable Helios"
              hint="Disable if you want Tarvion to forward directly to your first execution RPC. Requires app restart to take effect."
              checked={f.helios_enabled}
              onChange={(v) => update({ helios_enabled: v })}
            />
            <EndpointList
              id="consensus_rpcs"
              marks={fields}
              title="Consensus RPCs"
              hint="Used by Helios for beacon consensus. Only required when Helios is enabled. Tarvion will automatically fall back to next one if top fails."
              list={f.consensus_rpcs}
              onChange={(list) => update({ consensus_rpcs: list })}
            />
            <EndpointList
              id="execution_rpcs"
              marks={fields}
              title="Execution RPCs"
              hint="Used for EVM execution calls. Tarvion will automatically fall back to next one if top fails."
              list={f.execution_rpcs}
              onChange={(list) => update({ execution_rpcs: list })}
            />
          </div>
          <div class="flex flex-col gap-4">
            <h2 class="text-lg font-semibold">App Behavior</h2>
            <IntervalField
              value={f.following_check_interval_mins}
              mark={fields.find((m) => m.list === INTERVAL_FIELD)}
              onChange={(value) => update({ following_check_interval_mins: value })}
            />
            <Switch label="Tray gas price" checked={f.show_tray_gas_price} onChange={(v) => update({ show_tray_gas_price: v })} />
            <Switch label="Start on login" checked={f.start_on_login} onChange={(v) => update({ start_on_login: v })} />
          </div>
        </fieldset>
      )}
      <div class="flex flex-col gap-3">
        <div class="flex flex-wrap items-center justify-between gap-2">
          <div>
            <h2 class="text-lg font-semibold">About Tarvion</h2>
            <p class="brelt-muted text-sm">Build and runtime versions for Tarvion and local stack.</p>
          </div>
          {versions.failed && <Badge tone="warning">Version info unavailable.</Badge>}
        </div>
        <div class="grid gap-2 sm:grid-cols-3">
          <AboutCard name="Tarvion" version={versions.tarvion} line="Desktop app" />
          <AboutCard name="Helios" version={versions.helios} line="Ethereum light client" />
          <AboutCard name="Kubo" version={versions.kubo} line={versions.mode} />
        </div>
      </div>
    </section>
  );
}

function LocalEndpoint({ endpoint, copy, copyBadge }) {
  const inputRef = useRef(null);
  const overflowing = useOverflowing(inputRef, endpoint);
  return (
    <div class="flex flex-col gap-1">
      <div class="flex flex-wrap items-center gap-2 sm:flex-nowrap">
        <input ref={inputRef} class="brelt-input min-w-0 basis-full font-mono sm:basis-0 sm:flex-1" type="text" readOnly value={endpoint} aria-label="Local RPC endpoint" />
        <button type="button" class="brelt-button-secondary whitespace-nowrap" onClick={copy}>Copy endpoint</button>
        {copyBadge && <Badge tone={copyBadge === 'Copied' ? 'success' : 'error'}>{copyBadge}</Badge>}
      </div>
      {overflowing && <p class="brelt-muted font-mono text-xs break-all" aria-hidden="true" data-full-url="">{endpoint}</p>}
    </div>
  );
}

function IntervalField({ value, mark, onChange }) {
  return (
    <div class="brelt-subtle-panel flex flex-col gap-2">
      <label class="flex items-center justify-between gap-4">
        <span>
          <span class="block font-semibold">Follow checks</span>
          <span class="brelt-muted text-sm">How often to check followed apps for updates, 0 disables</span>
        </span>
        <span class="flex items-center gap-2">
          <input
            class={`brelt-input w-28 ${mark ? 'ring-2 ring-rose-500' : ''}`}
            type="number"
            min="0"
            max={String(INTERVAL_MAX)}
            step="1"
            inputMode="numeric"
            value={value}
            aria-label="Follow checks"
            aria-invalid={mark ? 'true' : undefined}
            aria-describedby={mark ? 'interval-message' : undefined}
            onInput={(event) => onChange(event.currentTarget.value)}
          />
          <span class="brelt-muted text-sm">minutes</span>
        </span>
      </label>
      {mark && <p id="interval-message" class="brelt-error-text text-sm">{mark.message}</p>}
    </div>
  );
}

function AboutCard({ name, version, line }) {
  return (
    <div class="brelt-subtle-panel flex flex-col gap-1" data-about={name}>
      <span class="font-semibold">{name}</span>
      <span class="font-mono text-sm">{version}</span>
      <span class="brelt-muted text-xs">{line}</span>
    </div>
  );
}

function Switch({ label, hint, checked, onChange }) {
  return (
    <label class="brelt-subtle-panel flex cursor-pointer items-center justify-between gap-4">
      <span>
        <span class="block font-semibold">{label}</span>
        {hint && <span class="brelt-muted text-sm">{hint}</span>}
      </span>
      <input
        type="checkbox"
        role="switch"
        class="h-5 w-9 shrink-0 cursor-pointer accent-indigo-500"
        checked={checked}
        aria-label={label}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
    </label>
  );
}

/// Whether the input's text is wider than the input, kept up to date on edits and resizes.
function useOverflowing(ref, value) {
  const [overflowing, setOverflowing] = useState(false);
  useLayoutEffect(() => {
    const measure = () => {
      const el = ref.current;
      if (el) setOverflowing(el.scrollWidth > el.clientWidth + 1);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [value]);
  return overflowing;
}

function EndpointRow({ id, title, list, i, value, mark, onChange }) {
  const inputRef = useRef(null);
  const overflowing = useOverflowing(inputRef, value);
  const messageId = `${id}-${i}-message`;
  return (
    <div class="flex flex-col gap-1">
      {/* On a narrow screen the URL takes the whole first line and the buttons the next. */}
      <div class="flex flex-wrap items-center gap-2 sm:flex-nowrap">
        <button type="button" class="brelt-icon-button shrink-0" disabled={i === 0} aria-label="Move up" onClick={() => onChange(moveEntry(list, i, -1))}>▲</button>
        <button type="button" class="brelt-icon-button shrink-0" disabled={i === list.length - 1} aria-label="Move down" onClick={() => onChange(moveEntry(list, i, 1))}>▼</button>
        <input
          ref={inputRef}
          class={`brelt-input order-first min-w-0 basis-full font-mono sm:order-none sm:basis-0 sm:flex-1 ${mark ? 'ring-2 ring-rose-500' : ''}`}
          type="url"
          placeholder="https://"
          required={i === 0}
          value={value}
          aria-label={`${title} ${i + 1}`}
          aria-invalid={mark ? 'true' : undefined}
          aria-describedby={mark ? messageId : undefined}
          onInput={(event) => onChange(setEntry(list, i, event.currentTarget.value))}
        />
        <button type="button" class="brelt-icon-button ml-auto shrink-0 sm:ml-0" aria-label="Remove endpoint" onClick={() => onChange(removeEntry(list, i))}>✕</button>
      </div>
      {/* A URL wider than its field is also shown whole, on a line of its own. */}
      {overflowing && <p class="brelt-muted font-mono text-xs break-all sm:pl-22" aria-hidden="true" data-full-url="">{value}</p>}
      {mark && <p id={messageId} class="brelt-error-text text-sm sm:pl-22">{mark.message}</p>}
    </div>
  );
}

function EndpointList({ id, marks, title, hint, list, onChange }) {
  return (
    <div class="brelt-subtle-panel flex flex-col gap-2" role="group" aria-label={title}>
      <div>
        <h3 class="font-semibold">{title}</h3>
        <p class="brelt-muted text-sm">{hint}</p>
      </div>
      {list.map((value, i) => (
        <EndpointRow
          key={i} id={id} title={title} list={list} i={i} value={value} onChange={onChange}
          mark={marks.find((m) => m.list === id && m.index === i)}
        />
      ))}
      <button type="button" class="brelt-button-secondary self-start" onClick={() => onChange(addEntry(list))}>+ Add fallback endpoint</button>
    </div>
  );
}
