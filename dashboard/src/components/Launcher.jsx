// The launcher input with its keyboard shortcut and the app-directory suggestions: an
// editable combobox with a list box (the WAI-ARIA combobox pattern), so assistive
// technology hears the highlighted row while the focus stays in the input.

import { useEffect, useRef, useState } from 'preact/hooks';
import { SEARCH_DELAY_MS } from '../lib/constants.js';
import { isLauncherShortcut, isTypingTarget } from '../lib/launcher.js';
import { MIN_QUERY, qualityText, searchApps } from '../lib/directory.js';
import { humanize } from '../lib/routing.js';
import { Spinner } from './ui.jsx';

const LIST_ID = 'launcher-suggestions';
const optionId = (i) => `launcher-suggestion-${i}`;

export function Launcher({ launch, error, clearError, root, getDirJson }) {
  const [value, setValue] = useState('');
  const [focused, setFocused] = useState(false);
  const [open, setOpen] = useState(true);
  const [suggestions, setSuggestions] = useState([]);
  const [searching, setSearching] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const inputRef = useRef(null);
  const formRef = useRef(null);

  useEffect(() => {
    const onKey = (event) => {
      const target = event.target;
      if (isTypingTarget(target?.tagName, target?.isContentEditable)) return;
      if (!isLauncherShortcut(event)) return;
      event.preventDefault();
      inputRef.current?.focus();
    };
    const onPress = (event) => {
      if (formRef.current && !formRef.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, []);

  const query = value.trim().toLowerCase();
  useEffect(() => {
    if (query.length < MIN_QUERY || !root) {
      setSuggestions([]);
      setHighlight(-1);
      return undefined;
    }
    let live = true;
    const timer = setTimeout(async () => {
      setSearching(true);
      try {
        const found = await searchApps(query, root, getDirJson);
        if (live) {
          setSuggestions(found);
          setHighlight(-1);
        }
      } catch (err) {
        console.warn('App directory search failed:', err);
        if (live) {
          setSuggestions([]);
          setHighlight(-1);
        }
      } finally {
        if (live) setSearching(false);
      }
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      setSearching(false);
    };
  }, [value, root, getDirJson]);

  const shown = open && focused && query.length >= MIN_QUERY && (suggestions.length > 0 || searching);

  const choose = (name) => {
    setValue(name);
    setOpen(false);
    setHighlight(-1);
    launch(name);
  };

  const onKeyDown = (event) => {
    if (event.key === 'Escape' && shown) {
      event.preventDefault();
      setOpen(false);
      setHighlight(-1);
      return;
    }
    if (!shown || suggestions.length === 0) return;
    const last = suggestions.length - 1;
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      setHighlight((h) => (h === -1 ? 0 : h >= last ? -1 : h + 1));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setHighlight((h) => (h === -1 ? last : h - 1));
    } else if (event.key === 'Enter' && highlight >= 0 && highlight <= last) {
      event.preventDefault();
      choose(suggestions[highlight].name);
    }
  };

  return (
    // Positioned with a z-index: the blurred panel is a stacking context of its own, and
    // this lifts it, suggestion list included, above the panels that follow it.
    <section class="brelt-panel relative z-20">
      <form
        ref={formRef}
        class="relative flex flex-col gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          launch(value);
        }}
      >
        <div class="flex gap-2">
          <div class="relative flex-1">
            <input
              ref={inputRef}
              class="brelt-input px-3 sm:px-4 can-hover:pr-12"
              type="text"
              value={value}
              placeholder="app.eth, app.wei, or web3://..."
              aria-label="Dapp target"
              role="combobox"
              aria-autocomplete="list"
              aria-expanded={shown ? 'true' : 'false'}
              aria-controls={LIST_ID}
              aria-activedescendant={shown && highlight >= 0 && highlight < suggestions.length ? optionId(highlight) : undefined}
              autocomplete="off"
              spellcheck={false}
              onInput={(event) => {
                setValue(event.currentTarget.value);
                setOpen(true);
                clearError();
              }}
              onKeyDown={onKeyDown}
              onFocus={() => setFocused(true)}
              onBlur={() => setFocused(false)}
            />
            <span class="pointer-events-none absolute top-1/2 right-3 hidden -translate-y-1/2 gap-1 can-hover:flex" aria-hidden="true">
              <kbd>/</kbd>
            </span>
          </div>
          <button type="submit" class="brelt-button-primary px-4 sm:px-5">Open</button>
        </div>
        {/* Always present (the input names it), hidden while closed. */}
        <ul
          id={LIST_ID}
          class="brelt-popover absolute top-14 right-0 left-0 z-10 flex flex-col gap-1 p-2"
          role="listbox"
          aria-label="App suggestions"
          hidden={!shown}
        >
          {shown && (suggestions.length === 0 && searching ? (
              <li class="brelt-muted flex items-center gap-2 px-3 py-2 text-sm" role="presentation"><Spinner /> Searching apps...</li>
            ) : (
              suggestions.map((s, i) => (
                <li
                  key={s.name}
                  id={optionId(i)}
                  role="option"
                  aria-selected={i === highlight}
                  class={`flex cursor-pointer items-center justify-between gap-3 rounded-xl px-3 py-2 ${i === highlight ? 'bg-indigo-500/15' : ''}`}
                  onMouseDown={(event) => event.preventDefault()}
                  onMouseEnter={() => setHighlight(i)}
                  onClick={() => choose(s.name)}
                >
                  <span class="flex min-w-0 flex-col">
                    <span class="truncate font-medium">{s.name}</span>
                    <span class="brelt-muted truncate text-xs">
                      {[s.category, s.risk ? `${humanize(s.risk)} risk` : ''].filter(Boolean).join(' • ')}
                    </span>
                  </span>
                  {s.quality !== null && <span class="brelt-muted text-xs">{qualityText(s.quality)}</span>}
                </li>
              ))
            ))}
        </ul>
        {error ? (
          <p class="text-sm brelt-error-text" role="alert">{error}</p>
        ) : (
          <p class="brelt-muted text-sm">Press <kbd>Enter</kbd> to open in new tab.</p>
        )}
      </form>
    </section>
  );
}
