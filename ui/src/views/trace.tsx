// The page of one trace.
export const TraceView = (_: { id: string; from?: string; tab?: string; span?: string }) => <div class="page" />;
