// What the user looks at stays where it is on screen while the page changes around it. Before each
// render the row of the view's lists that has the focus (when it is in the window), else, once the
// page is scrolled, the first row in the window, is noted with its place; after the render the page
// scrolls by as much as the row moved. So rows that a refresh adds at the head of a list, a row
// opened or closed above, or a block above the list that grows, push the page instead of the row.
// The browser's own scroll anchoring does not do this at the top of the page, and below it holds
// whatever element comes first in the window (the search box above a list), not the rows: it is
// off for a render whose row is held, until that render has been drawn (left on, it undid this
// scroll at the next frame), and holds the page where no row is in the window.
import { options } from "preact";

const ROWS = "main [data-row]";

let paused = 0; // places being restored: another piece sets the scroll position
let holding = 0; // renders whose row was held, not drawn yet
let restored: HTMLElement | null = null; // the element a restore has put back in its place

const browserAnchoring = () => {
  document.documentElement.style.overflowAnchor = paused || holding ? "none" : "";
};

// Stops holding places, the browser's anchoring too, until the returned function is called: while
// a list's place is restored, content that arrives above the rows would move the page away from it.
export function pauseHolding(): () => void {
  paused++;
  browserAnchoring();
  let done = false;
  return () => {
    if (done) return;
    done = true;
    paused--;
    if (!paused) restored = null;
    browserAnchoring();
  };
}

// While the holding is paused, the element that the restore has put back in its place (the row or
// link given the focus back) is still held through each render: a card read late above it would
// otherwise push it out of the window until the restore's next try.
export function holdRestored(el: HTMLElement) {
  if (paused) restored = el;
}

const inWindow = (r: DOMRect) => r.bottom > 0 && r.top < window.innerHeight;

// The first of the rows, in page order, whose bottom is below the window's top.
function firstInWindow(rows: NodeListOf<HTMLElement>): HTMLElement | null {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().bottom <= 0) lo = mid + 1;
    else hi = mid;
  }
  const row = rows[lo];
  return row && inWindow(row.getBoundingClientRect()) ? row : null;
}

function placeToHold(): { row: HTMLElement; top: number } | null {
  if (paused > 0) return restored?.isConnected ? { row: restored, top: restored.getBoundingClientRect().top } : null;
  const focused = document.activeElement?.closest<HTMLElement>(ROWS);
  if (focused) {
    const box = focused.getBoundingClientRect();
    if (inWindow(box)) return { row: focused, top: box.top };
  }
  if (window.scrollY <= 0) return null;
  const row = firstInWindow(document.querySelectorAll<HTMLElement>(ROWS));
  return row ? { row, top: row.getBoundingClientRect().top } : null;
}

function keepPlace(place: { row: HTMLElement; top: number } | null) {
  if (!place || !place.row.isConnected || (paused > 0 && place.row !== restored)) return;
  const moved = place.row.getBoundingClientRect().top - place.top;
  if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
}

// Every render of the console goes through Preact's render queue, which this wraps.
export function holdPlaces() {
  const next = options.debounceRendering ?? queueMicrotask;
  options.debounceRendering = (render) => next(() => {
    const place = placeToHold();
    if (!place) return render();
    holding++;
    browserAnchoring();
    try {
      render();
      keepPlace(place);
    } finally {
      requestAnimationFrame(() => requestAnimationFrame(() => {
        holding--;
        browserAnchoring();
      }));
    }
  });
}
