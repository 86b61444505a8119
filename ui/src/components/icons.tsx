// Line icons, 16 px, drawn in the current text colour.
const PATHS: Record<string, string> = {
  http: "M2 8h12M8 2c2 2 2 10 0 12M8 2c-2 2-2 10 0 12M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2z",
  graphql: "M8 1.5l5.5 3.2v6.6L8 14.5l-5.5-3.2V4.7zM8 1.5L2.5 11.3h11z",
  tasks: "M3 4h10M3 8h10M3 12h6M12 11l1.5 1.5L16 10",
  websockets: "M2 6h9l-2-2M14 10H5l2 2",
  jobs: "M2 3h12v10H2zM4.5 6l2 2-2 2M8 10h3",
  rpc: "M3 5h4v6H3zM9 5h4v6H9zM7 8h2",
  services: "M2 3h5v4H2zM9 9h5v4H9zM4.5 7v4H9M11.5 9V5H7",
  calls: "M3 3h10v3H3zM3 10h10v3H3zM5 6v4M11 6v4",
  sql: "M3 4c0-1.7 10-1.7 10 0v8c0 1.7-10 1.7-10 0zM3 4c0 1.7 10 1.7 10 0M3 8c0 1.7 10 1.7 10 0",
  logs: "M3 3h10M3 6.5h10M3 10h7M3 13.5h9",
  mails: "M2 4h12v8H2zM2 4l6 5 6-5",
  errors: "M8 2l6.5 11.5h-13zM8 6.5v3.5M8 11.8v.2",
  issues: "M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2zM8 5v3.5M8 10.8v.2",
  traces: "M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.3 10.3L14 14",
  search: "M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.3 10.3L14 14",
  trash: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 9h5.6l.7-9",
  sun: "M8 5a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.4 1.4M11.6 11.6L13 13M3 13l1.4-1.4M11.6 4.4L13 3",
  moon: "M13 9.5A5.5 5.5 0 0 1 6.5 3a5.5 5.5 0 1 0 6.5 6.5z",
  auto: "M8 2a6 6 0 1 0 0 12V2z M8 2a6 6 0 0 1 0 12",
  refresh: "M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.5h-2.5",
  menu: "M2 4h12M2 8h12M2 12h12",
  close: "M4 4l8 8M12 4l-8 8",
  chevron: "M6 4l4 4-4 4",
  collapse: "M10 4L6 8l4 4M3 2v12",
  home: "M8 1.8l6 4.6V14H2V6.4z",
  clock: "M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2zM8 4.5V8l2.5 1.5",
  filter: "M2 3h12L9.5 8.5V13l-3 1V8.5z",
};

export function Icon({ name, size = 16 }: { name: string; size?: number }) {
  const d = PATHS[name] ?? PATHS.calls;
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" fill="none"
         stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">
      <path d={d} />
    </svg>
  );
}

export const sectionIcon = (section: string) =>
  section === "endpoints" ? "http" : section.startsWith("calls/") ? (section === "calls/sql" ? "sql" : "calls") : section;
