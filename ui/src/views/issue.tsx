// The page of one issue.
export const IssueView = (_: { fingerprint: string; in?: string; q?: string }) => <div class="page" />;
