// The search box of a section: chips for the filters its page knows, free text in the input, and
// suggestions of keys and values for the word being typed.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { joinOperator, joinQuery, knowsKey, localTimeText, splitQuery, takeChips, type Token } from "../query";
import { ISSUE_KINDS, TRACE_KINDS, quoteValue } from "../sections";
import { useShared } from "../state";
import type { Values } from "../types";
import { count } from "../format";
import { Icon } from "./icons";

const FIXED: Record<string, string[]> = {
  has: [...ISSUE_KINDS.map(([k]) => k), "issues", "logs", "mail"],
  method: ["GET", "POST", "PUT", "PATCH", "DELETE"],
  kind: [...TRACE_KINDS, ...ISSUE_KINDS.map(([k]) => k)],
  level: ["debug", "info", "warning", "error", "critical"],
  status: ["200", "302", "400", "404", "500"],
  duration: ["100ms", "500ms", "1s"],
  since: ["5m", "15m", "1h", "1d"],
  until: ["5m", "15m", "1h", "1d"],
};
const FROM_VALUES = ["route", "logger", "db", "task", "queue"] as const;

export function suggestValues(key: string, values: Values | null): string[] {
  if ((FROM_VALUES as readonly string[]).includes(key)) {
    const list = values?.[key];
    return Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : [];
  }
  return FIXED[key] ?? [];
}

interface Suggestion {
  label: string;
  help?: string;
  insert: string; // replaces the last word
}

const LAST_FILTER = /^([a-z][a-z0-9_.]*)(>=|<=|!=|:|>|<)(.*)$/;

export interface SearchBoxProps {
  page: string; // the search schema's page whose keys become chips
  query: string;
  onQuery: (query: string) => void;
  example: string;
  error?: string | null;
  shown?: number | null;
  label?: string;
}

export function SearchBox({ page, query, onQuery, example, error, shown, label = "Search" }: SearchBoxProps) {
  const { schema, values } = useShared();
  const keys = useMemo(() => Object.keys(schema?.[page] ?? {}), [schema, page]);
  const split = useMemo(() => splitQuery(query, keys), [query, keys]);
  const typeOf = (key: string) => {
    const known = keys.find((k) => knowsKey([k], key));
    return known === undefined ? undefined : schema?.[page]?.[known]?.type;
  };
  // Chips and typed text are the box's own while the user types; a query from outside resets them.
  const [chips, setChips] = useState(split.chips);
  const [text, setText] = useState(split.text);
  const [focused, setFocused] = useState(false);
  // The highlighted suggestion and the word it was chosen for (a new word has none), also in a ref:
  // keys pressed faster than the box renders (ArrowDown, then Enter at once) must see the highlight
  // the previous key set, not the last render's.
  const [highlight, setHighlightState] = useState({ word: "", index: -1 });
  const highlightNow = useRef(highlight);
  const setHighlight = (next: { word: string; index: number }) => {
    highlightNow.current = next;
    setHighlightState(next);
  };
  const emitted = useRef(query);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<number | undefined>(undefined);

  // A query changed from outside (a filter button, the fragment) replaces the typed text.
  useEffect(() => {
    if (query !== emitted.current) {
      emitted.current = query;
      setChips(split.chips);
      setText(split.text);
    }
  }, [query, split]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const emit = (next: Token[], free: string, now: boolean) => {
    clearTimeout(timer.current);
    setChips(next);
    const q = joinQuery(next, free);
    const send = () => {
      emitted.current = q;
      if (q !== query) onQuery(q);
    };
    if (now) send();
    else timer.current = window.setTimeout(send, 300);
  };

  // Turns the typed filters of known keys into chips; the rest stays as typed.
  const chipTyped = (value: string): [Token[], string] => {
    const taken = takeChips(value, keys);
    return [[...chips, ...taken.chips], taken.text];
  };

  const lastWord = /(\S*)$/.exec(text)?.[1] ?? "";
  const suggestions: Suggestion[] = useMemo(() => {
    if (!focused || !lastWord || !schema) return [];
    const m = LAST_FILTER.exec(lastWord);
    if (m && knowsKey(keys, m[1])) {
      const typed = m[3].replace(/^"/, "").toLowerCase();
      return suggestValues(m[1], values)
        .filter((v) => v.toLowerCase().startsWith(typed) && v.toLowerCase() !== typed)
        .slice(0, 8)
        .map((v) => ({ label: `${m[1]}${m[2]}${v}`, insert: `${m[1]}${m[2]}${quoteValue(v)} ` }));
    }
    if (!/^[a-z][a-z0-9_.]*$/.test(lastWord)) return [];
    return keys
      .filter((k) => k.startsWith(lastWord) && !k.endsWith(".*"))
      .slice(0, 8)
      .map((k) => ({ label: `${k}:`, help: schema[page]?.[k]?.help, insert: `${k}:` }));
  }, [focused, lastWord, keys, values, schema, page]);
  const highlighted = (h: { word: string; index: number }) =>
    h.word === lastWord && h.index < suggestions.length ? h.index : -1;
  const active = highlighted(highlight);

  const take = (s: Suggestion) => {
    const value = text.slice(0, text.length - lastWord.length) + s.insert;
    if (s.insert.endsWith(" ")) {
      const [next, free] = chipTyped(value);
      const kept = next.length === chips.length || !free ? free : free + " ";
      setText(kept);
      emit(next, kept, true);
    } else {
      setText(value);
    }
    input.current?.focus();
  };

  const removeChip = (i: number) => {
    emit(chips.filter((_, j) => j !== i), text, true);
  };

  const placeholder = chips.length ? "Add text or filters…" : `Search or type a filter, e.g. ${example}`;
  const listId = `suggest-${page}`;
  return (
    <div class="search">
      <div class={`search-box ${error ? "has-error" : ""}`} onClick={() => input.current?.focus()}>
        <Icon name="search" />
        {chips.map((c, i) => (
          <span class="chip" key={`${i}-${c.raw}`} title={c.raw}>
            <span class="chip-key">{c.key}</span>
            <span class="chip-op">{c.op}</span>
            <span class="chip-value">{c.key === "since" || c.key === "until" ? localTimeText(c.value) : c.value}</span>
            <button type="button" class="chip-remove" aria-label={`Remove ${c.raw}`} title={`Remove ${c.raw}`}
                    onClick={(e) => { e.stopPropagation(); removeChip(i); }}>×</button>
          </span>
        ))}
        <input
          ref={input}
          data-search-box=""
          type="text"
          aria-label={label}
          role="combobox"
          aria-expanded={suggestions.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          spellcheck={false}
          autocomplete="off"
          placeholder={placeholder}
          value={text}
          onFocus={() => setFocused(true)}
          onBlur={() => setTimeout(() => setFocused(false), 150)}
          onInput={(e) => {
            const target = e.target as HTMLInputElement;
            setHighlight({ word: "", index: -1 });  // a highlight holds only until the next keystroke of text
            let value = target.value;
            // An operator right after an inserted "key:" joins the key, while typing at the end.
            if (target.selectionStart === value.length) {
              const joined = joinOperator(value, typeOf);
              if (joined !== value) target.value = value = joined;
            }
            const [next, free] = /\s$/.test(value) ? chipTyped(value) : [chips, value];
            if (next.length !== chips.length) {
              // A blank ended a filter: it became a chip, and the rest of the text stays.
              const kept = free ? free + " " : "";
              setText(kept);
              target.value = kept;
              emit(next, free, true);
            } else {
              setText(value);
              emit(chips, value, false);
            }
          }}
          onKeyDown={(e) => {
            const target = e.target as HTMLInputElement;
            const now = highlighted(highlightNow.current);
            if (e.key === "ArrowDown" && suggestions.length) {
              setHighlight({ word: lastWord, index: (now + 1) % suggestions.length });
            } else if (e.key === "ArrowUp" && suggestions.length) {
              setHighlight({ word: lastWord, index: now <= 0 ? suggestions.length - 1 : now - 1 });
            } else if ((e.key === "Enter" && now >= 0) || (e.key === "Tab" && suggestions.length && !e.shiftKey)) {
              take(suggestions[Math.max(0, now)]);
            } else if (e.key === "Enter") {
              const [next, free] = chipTyped(target.value);
              setText(free);
              emit(next, free, true);
            } else if (e.key === "Backspace" && target.value === "" && target.selectionStart === 0 && chips.length) {
              removeChip(chips.length - 1);
            } else if (e.key === "Escape") {
              if (!target.value) return;
              setText("");
              emit(chips, "", true);
            } else {
              return;
            }
            e.preventDefault();
          }}
        />
        {(chips.length > 0 || text) && (
          <button type="button" class="clear-query" onClick={(e) => { e.stopPropagation(); setText(""); emit([], "", true); }}>
            Clear
          </button>
        )}
        {suggestions.length > 0 && (
          <ul class="suggestions" id={listId} role="listbox">
            {suggestions.map((s, i) => (
              <li key={s.label} role="option" aria-selected={i === active} class={i === active ? "active" : ""}
                  onMouseDown={(e) => { e.preventDefault(); take(s); }}>
                <span class="mono">{s.label}</span>
                {s.help && <span class="muted">{s.help}</span>}
              </li>
            ))}
          </ul>
        )}
      </div>
      <div class="search-foot">
        {error ? <p class="search-error" role="alert">{error}</p> : <span />}
        {shown != null && <span class="muted shown">{count(shown)} shown</span>}
      </div>
    </div>
  );
}
