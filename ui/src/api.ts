// The JSON API on the page's own origin. Every read is a GET with Accept "application/json" and
// only the parameters that have a value. A 404 means there is nothing to show, a 400 is a search
// error, anything else is a failure of that path.

export type ApiFailure = "notfound" | "search" | "http" | "unreachable";

export class ApiError extends Error {
  constructor(
    readonly kind: ApiFailure,
    message: string,
    readonly status = 0,
  ) {
    super(message);
  }
}

export const UNREACHABLE = "the agent isn't answering";

// The API sits at "api/" beside the page, whatever path the page was served under.
export function apiUrl(path: string, params: Record<string, string | number | undefined | null> = {}): string {
  const base = new URL("api/", location.href.split("#")[0]);
  const url = new URL(path, base);
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== "") url.searchParams.set(name, String(value));
  }
  return url.toString();
}

async function call<T>(method: string, path: string, params: Record<string, string | number | undefined | null>,
                       signal?: AbortSignal): Promise<T> {
  let response: Response;
  try {
    response = await fetch(apiUrl(path, params), { method, headers: { Accept: "application/json" }, signal });
  } catch (e) {
    if (signal?.aborted) throw e;
    throw new ApiError("unreachable", UNREACHABLE);
  }
  if (response.ok) {
    try {
      return (await response.json()) as T;
    } catch {
      throw new ApiError("http", `quillbrook API ${path}: HTTP ${response.status}`, response.status);
    }
  }
  if (response.status === 404) throw new ApiError("notfound", "not found", 404);
  if (response.status === 400) {
    let message = "Invalid search";
    try {
      const body = await response.json();
      if (typeof body?.error === "string" && body.error) message = body.error;
    } catch {
      /* keep the generic text */
    }
    throw new ApiError("search", message, 400);
  }
  throw new ApiError("http", `quillbrook API ${path}: HTTP ${response.status}`, response.status);
}

export const getJson = <T>(path: string, params: Record<string, string | number | undefined | null> = {},
                           signal?: AbortSignal) => call<T>("GET", path, params, signal);
export const deleteJson = <T>(path: string) => call<T>("DELETE", path, {});

export const isAbort = (e: unknown) => e instanceof DOMException && e.name === "AbortError";
